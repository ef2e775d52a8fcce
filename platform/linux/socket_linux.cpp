#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/socket.h"

namespace cvpn::platform {

namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

socklen_t to_sockaddr(const NetAddress& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.addr, 16);
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(a.port);
  std::memcpy(&s4->sin_addr, a.addr, 4);
  return sizeof(sockaddr_in);
}

void from_sockaddr(const sockaddr_storage& ss, NetAddress& a) {
  a = NetAddress{};
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.v6 = true;
    a.port = ntohs(s6->sin6_port);
    std::memcpy(a.addr, &s6->sin6_addr, 16);
  } else if (ss.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    a.port = ntohs(s4->sin_port);
    std::memcpy(a.addr, &s4->sin_addr, 4);
  }
}
}  // namespace

bool start_sockets() { return true; }

SocketHandle udp_open(uint16_t port, uint32_t addr_host, std::error_code& err) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    err = last_error();
    return kInvalidSocket;
  }
  // No SO_REUSEADDR: on this system it would let another socket bind the same port and take
  // the traffic, where on Windows it only eases restarts.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr_host);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    err = last_error();
    ::close(s);
    return kInvalidSocket;
  }
  err.clear();
  return s;
}

std::error_code bind_to_device(SocketHandle s, const std::string& ifname) {
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                   static_cast<socklen_t>(ifname.size())) < 0)
    return last_error();
  return {};
}

std::error_code set_buffer_sizes(SocketHandle s, int bytes) {
  int fd = static_cast<int>(s);
  // As root the FORCE variants pass the system-wide cap; otherwise the cap applies.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0)
    return last_error();
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) < 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) < 0)
    return last_error();
  return {};
}

std::error_code enable_broadcast(SocketHandle s) {
  int one = 1;
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) return last_error();
  return {};
}

long udp_send_to(SocketHandle s, const void* data, size_t len, const NetAddress& to, std::error_code& err) {
  sockaddr_storage ss;
  socklen_t sl = to_sockaddr(to, ss);
  for (;;) {
    ssize_t n = ::sendto(static_cast<int>(s), data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl);
    if (n >= 0) {
      err.clear();
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    err = last_error();
    return -1;
  }
}

long udp_recv_from(SocketHandle s, void* buf, size_t cap, NetAddress& from, std::error_code& err) {
  sockaddr_storage ss{};
  for (;;) {
    socklen_t sl = sizeof ss;
    ssize_t n = ::recvfrom(static_cast<int>(s), buf, cap, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n >= 0) {
      from_sockaddr(ss, from);
      err.clear();
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED)
      err = std::make_error_code(std::errc::connection_reset);
    else if (errno == EWOULDBLOCK)
      err = std::make_error_code(std::errc::operation_would_block);
    else
      err = last_error();
    return -1;
  }
}

uint16_t local_port(SocketHandle s) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &sl) < 0) return 0;
  NetAddress a;
  from_sockaddr(ss, a);
  return a.port;
}

void close_socket(SocketHandle s) {
  if (s != kInvalidSocket) ::close(static_cast<int>(s));
}

bool resolve_ipv4(const std::string& host, uint8_t out[4]) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
    std::memcpy(out, &a, 4);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  std::memcpy(out, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
  ::freeaddrinfo(res);
  return true;
}

std::vector<uint32_t> local_ipv4_addresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    uint32_t a;
    std::memcpy(&a, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

std::string error_text(const std::error_code& err) { return err.message(); }

}  // namespace cvpn::platform
