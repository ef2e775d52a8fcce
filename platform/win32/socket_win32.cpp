/*
 * IPv4 UDP sockets over Winsock, plus name resolution and the host's own addresses. udp_open binds
 * a socket for exclusive use, makes it non-blocking with a read event, and records that event in a
 * map guarded by events_mu; socket_event reads the map for wait_any, and close_socket removes the
 * entry. Sends and receives convert NetAddress to and from sockaddr and map Winsock errors to
 * portable codes through wsa_error. The batch calls loop over single datagrams. start_sockets must
 * succeed before any socket call; udp_open and resolve_ipv4 call it themselves.
 */
#include <winsock2.h>
// Winsock 2 comes before the headers that build on it.
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/socket.h"
#include "platform/win32/socket_events.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {

namespace {

// The readiness event of every open socket.
std::mutex events_mu;
// A function-local static, built on first use; every caller reads or changes it only while holding
// events_mu.
std::map<SOCKET, WSAEVENT>& socket_events() {
  static std::map<SOCKET, WSAEVENT> events;
  return events;
}

// Winsock errors the callers tell apart get their portable codes; the rest stay system errors.
std::error_code wsa_error(int code) {
  switch (code) {
    case WSAEWOULDBLOCK:
      return std::make_error_code(std::errc::operation_would_block);
    case WSAECONNRESET:
      return std::make_error_code(std::errc::connection_reset);
    case WSAEADDRINUSE:
    case WSAEACCES:  // another socket holds the port exclusively
      return std::make_error_code(std::errc::address_in_use);
    case WSAEMSGSIZE:
      return std::make_error_code(std::errc::message_size);
    default:
      return win32_detail::system_error(static_cast<unsigned long>(code));
  }
}
std::error_code last_wsa_error() { return wsa_error(WSAGetLastError()); }

// Returns the length to hand to sendto. Zeroing first leaves the IPv6 flow label and scope at 0,
// and the port goes in network order; for IPv4 only the first 4 bytes of a.addr are used.
int to_sockaddr(const NetAddress& a, sockaddr_storage& ss) {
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

// A family other than AF_INET or AF_INET6 leaves a default NetAddress, port 0.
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

namespace win32_detail {

void* socket_event(intptr_t socket) {
  std::lock_guard lock(events_mu);
  auto it = socket_events().find(static_cast<SOCKET>(socket));
  return it == socket_events().end() ? nullptr : it->second;
}

// A zero time-out makes select a poll; Winsock ignores the first argument. An error (-1) also
// reads as not readable.
bool socket_readable(intptr_t socket) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(socket), &set);
  timeval zero{0, 0};
  return ::select(0, &set, nullptr, nullptr, &zero) > 0;
}

}  // namespace win32_detail

// Winsock 2.2, once per process; every later call only counts up.
bool start_sockets() {
  // The magic static runs WSAStartup once, safely across threads; a failure is remembered, and
  // later calls return false without trying again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// addr_host is in host order (htonl below), so 0x7F000001 binds 127.0.0.1. Each failure sets err,
// closes what was made and returns kInvalidSocket.
SocketHandle udp_open(uint16_t port, uint32_t addr_host, std::error_code& err) {
  if (!start_sockets()) {
    err = last_wsa_error();
    return kInvalidSocket;
  }
  // The socket handle is not inherited by child processes.
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = last_wsa_error();
    return kInvalidSocket;
  }
  // Exclusive use: no other socket may bind the same port beside this one and take its traffic.
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr_host);
  // err is read before closesocket so that it holds the bind error, not one from the cleanup.
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == SOCKET_ERROR) {
    err = last_wsa_error();
    ::closesocket(s);
    return kInvalidSocket;
  }
  // The readiness event; WSAEventSelect also makes the socket non-blocking.
  WSAEVENT ev = WSACreateEvent();
  // The error is captured before the event and socket are released, for the same reason as above.
  if (ev == WSA_INVALID_EVENT || WSAEventSelect(s, ev, FD_READ) == SOCKET_ERROR) {
    err = last_wsa_error();
    if (ev != WSA_INVALID_EVENT) WSACloseEvent(ev);
    ::closesocket(s);
    return kInvalidSocket;
  }
  {
    std::lock_guard lock(events_mu);
    // The event is recorded only after every step succeeded, so the map holds only fully set-up
    // sockets.
    socket_events()[s] = ev;
  }
  err.clear();
  return static_cast<SocketHandle>(s);
}

std::error_code bind_to_device(SocketHandle s, const std::string& ifname) {
  // Windows ties a socket to an interface by index, and only for what it sends (IP_UNICAST_IF):
  // what it hears still comes from every interface.
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  // ifname is the interface alias; alias to LUID to index, and either conversion failing reads as
  // no_such_device.
  if (ConvertInterfaceAliasToLuid(win32_detail::widen(ifname).c_str(), &luid) != NO_ERROR ||
      ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR)
    return std::make_error_code(std::errc::no_such_device);
  // IP_UNICAST_IF takes the IPv4 index in network byte order, so index 12 is passed as htonl(12).
  DWORD network_order = htonl(index);
  if (::setsockopt(static_cast<SOCKET>(s), IPPROTO_IP, IP_UNICAST_IF,
                   reinterpret_cast<const char*>(&network_order), sizeof network_order) == SOCKET_ERROR)
    return last_wsa_error();
  return {};
}

std::error_code set_buffer_sizes(SocketHandle s, int bytes) {
  auto sock = static_cast<SOCKET>(s);
  const char* v = reinterpret_cast<const char*>(&bytes);
  // Both buffers get the same size; a failure on the receive side returns before the send side is
  // set.
  if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, v, sizeof bytes) == SOCKET_ERROR) return last_wsa_error();
  if (::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, v, sizeof bytes) == SOCKET_ERROR) return last_wsa_error();
  return {};
}

std::error_code enable_broadcast(SocketHandle s) {
  BOOL yes = TRUE;
  if (::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&yes),
                   sizeof yes) == SOCKET_ERROR)
    return last_wsa_error();
  return {};
}

// Returns the bytes sent, or -1 with err set; a would-block error is passed up for udp_send_batch
// to handle.
long udp_send_to(SocketHandle s, const void* data, size_t len, const NetAddress& to, std::error_code& err) {
  sockaddr_storage ss;
  int sl = to_sockaddr(to, ss);
  int n = ::sendto(static_cast<SOCKET>(s), static_cast<const char*>(data), static_cast<int>(len), 0,
                   reinterpret_cast<sockaddr*>(&ss), sl);
  if (n == SOCKET_ERROR) {
    err = last_wsa_error();
    return -1;
  }
  err.clear();
  return n;
}

long udp_recv_from(SocketHandle s, void* buf, size_t cap, NetAddress& from, std::error_code& err) {
  sockaddr_storage ss{};
  int sl = sizeof ss;
  int n = ::recvfrom(static_cast<SOCKET>(s), static_cast<char*>(buf), static_cast<int>(cap), 0,
                     reinterpret_cast<sockaddr*>(&ss), &sl);
  if (n == SOCKET_ERROR) {
    int code = WSAGetLastError();
    // The buffer holds the first cap bytes and the rest is dropped: a 1500-byte datagram with cap
    // 1024 returns 1024, so a result equal to cap may mean truncation.
    if (code == WSAEMSGSIZE) {  // truncated to cap, as on other systems
      from_sockaddr(ss, from);
      err.clear();
      return static_cast<long>(cap);
    }
    err = wsa_error(code);
    return -1;
  }
  from_sockaddr(ss, from);
  err.clear();
  return n;
}

// Windows has no coalescing receive that the engines can use: one datagram per slot.
bool udp_enable_receive_coalescing(SocketHandle) { return false; }

long udp_recv_batch(SocketHandle s, uint8_t* buf, size_t slot_bytes, size_t slots, UdpMessage* out,
                    size_t out_cap, std::error_code& err) {
  // Reads up to min(slots, out_cap) datagrams, the i-th at buf + i * slot_bytes. The first failure
  // ends the loop. If a datagram was already read, that error is discarded and the count is
  // returned: with 8 slots and 3 queued, the result is 3 with err clear. Only when nothing arrived
  // is the first error reported, with -1.
  size_t n = std::min(slots, out_cap), got = 0;
  std::error_code first;
  for (; got < n; ++got) {
    std::error_code e;
    long len = udp_recv_from(s, buf + got * slot_bytes, slot_bytes, out[got].peer, e);
    if (len < 0) {
      if (got == 0) first = e;
      break;
    }
    out[got].data = buf + got * slot_bytes;
    out[got].len = static_cast<size_t>(len);
  }
  if (got == 0) {
    err = first;
    return -1;
  }
  err.clear();
  return static_cast<long>(got);
}

long udp_send_batch(SocketHandle s, const UdpMessage* msgs, size_t n, std::error_code& err) {
  // 10000 microseconds is a 10 ms wait for room.
  constexpr long kFullQueueWaitUs = 10000;
  long sent = 0;
  err.clear();
  // A failed message does not stop the loop; err keeps the last failure and the result counts only
  // the messages sent, so a result below n means some were lost.
  for (size_t i = 0; i < n; ++i) {
    std::error_code e;
    long r = udp_send_to(s, msgs[i].data, msgs[i].len, msgs[i].peer, e);
    if (r < 0 && e == std::errc::operation_would_block) {
      // The send queue is full: wait briefly for room, then try once more.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(static_cast<SOCKET>(s), &set);
      timeval wait{0, kFullQueueWaitUs};
      ::select(0, nullptr, &set, nullptr, &wait);
      r = udp_send_to(s, msgs[i].data, msgs[i].len, msgs[i].peer, e);
    }
    if (r < 0)
      err = e;
    else
      ++sent;
  }
  return sent;
}

// Returns 0 when the name cannot be read.
uint16_t local_port(SocketHandle s) {
  sockaddr_storage ss{};
  int sl = sizeof ss;
  if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&ss), &sl) == SOCKET_ERROR) return 0;
  NetAddress a;
  from_sockaddr(ss, a);
  return a.port;
}

void close_socket(SocketHandle s) {
  if (s == kInvalidSocket) return;
  WSAEVENT ev = WSA_INVALID_EVENT;
  {
    // The entry leaves the map before closesocket, so socket_event cannot hand out an event that
    // is about to be closed.
    std::lock_guard lock(events_mu);
    auto it = socket_events().find(static_cast<SOCKET>(s));
    if (it != socket_events().end()) {
      ev = it->second;
      socket_events().erase(it);
    }
  }
  ::closesocket(static_cast<SOCKET>(s));
  if (ev != WSA_INVALID_EVENT) WSACloseEvent(ev);
}

bool resolve_ipv4(const std::string& host, uint8_t out[4]) {
  if (!start_sockets()) return false;
  in_addr a{};
  // A numeric address is taken without a lookup; otherwise getaddrinfo asks for IPv4 only and the
  // first result wins. out is written only on success, in network byte order.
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
  // The buffer starts at 16 KiB. On ERROR_BUFFER_OVERFLOW the call has set size to what it needs,
  // and the next try uses that size. After three tries, or on any other error, the result is
  // empty.
  ULONG size = 16 * 1024;
  std::string buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      uint32_t v;
      std::memcpy(&v, &reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, 4);
      out.push_back(v);
    }
  }
  return out;
}

// The text comes from the code's own category, the portable or the system one.
std::string error_text(const std::error_code& err) { return err.message(); }

}  // namespace cvpn::platform
