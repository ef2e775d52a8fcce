#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

namespace {
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

// Datagrams per recvmmsg/sendmmsg call; larger batches gain little and cost stack.
constexpr size_t kBatchMax = 64;
// Segments and bytes of one segmented send (the kernel's limits, with room for headers).
constexpr size_t kGsoMaxSegments = 64;
constexpr size_t kGsoMaxBytes = 65000;
// How long a full send queue is waited for before the rest of a batch is given up.
constexpr int kSendQueueWaitMs = 20;

// Cleared for the whole process the first time the kernel refuses a segmented send (a device
// without checksum offload answers EIO): from then on every datagram goes on its own.
std::atomic<bool> g_segmented_sends{true};

std::error_code recv_error(int e) {
  if (e == ECONNREFUSED) return std::make_error_code(std::errc::connection_reset);
  if (e == EWOULDBLOCK || e == EAGAIN) return std::make_error_code(std::errc::operation_would_block);
  return std::error_code(e, std::generic_category());
}

bool same_peer(const NetAddress& a, const NetAddress& b) {
  return a.v6 == b.v6 && a.port == b.port && std::memcmp(a.addr, b.addr, a.v6 ? 16 : 4) == 0;
}

// The segment size the kernel reported for a coalesced buffer; 0 when there is none.
size_t coalesced_segment_size(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  return 0;
}

// One chunk of a batch send: up to kBatchMax system messages, each one datagram or a run of
// equal-sized datagrams sent segmented.
struct SendChunk {
  mmsghdr hdr[kBatchMax];
  iovec iov[kBatchMax];
  sockaddr_storage addr[kBatchMax];
  alignas(cmsghdr) char control[kBatchMax][CMSG_SPACE(sizeof(uint16_t))];
  size_t first[kBatchMax];  // index of the first datagram of each system message
  size_t count[kBatchMax];  // datagrams it carries
  size_t used = 0;
};

// Datagrams from msgs[i] on that can leave as one segmented send.
size_t segment_run(const UdpMessage* msgs, size_t i, size_t n) {
  if (!g_segmented_sends.load(std::memory_order_relaxed)) return 1;
  size_t seg = msgs[i].len, total = seg, j = i + 1;
  while (j < n && j - i < kGsoMaxSegments && msgs[j - 1].len == seg && msgs[j].len <= seg &&
         msgs[j].len > 0 && msgs[j].data == msgs[j - 1].data + msgs[j - 1].len &&
         total + msgs[j].len <= kGsoMaxBytes && same_peer(msgs[j].peer, msgs[i].peer)) {
    total += msgs[j].len;
    ++j;
  }
  return j - i;
}

// Fills chunk from msgs[i]; returns the index of the first datagram left for the next chunk.
size_t fill_chunk(SendChunk& c, const UdpMessage* msgs, size_t i, size_t n) {
  c.used = 0;
  while (i < n && c.used < kBatchMax) {
    size_t k = c.used++, run = segment_run(msgs, i, n);
    size_t bytes = 0;
    for (size_t j = i; j < i + run; ++j) bytes += msgs[j].len;
    c.iov[k] = {msgs[i].data, bytes};
    msghdr& h = c.hdr[k].msg_hdr;
    h = msghdr{};
    h.msg_name = &c.addr[k];
    h.msg_namelen = to_sockaddr(msgs[i].peer, c.addr[k]);
    h.msg_iov = &c.iov[k];
    h.msg_iovlen = 1;
    if (run > 1) {
      h.msg_control = c.control[k];
      h.msg_controllen = sizeof c.control[k];
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(msgs[i].len);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    c.first[k] = i;
    c.count[k] = run;
    i += run;
  }
  return i;
}

bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, kSendQueueWaitMs) > 0;
}
}  // namespace

bool udp_enable_receive_coalescing(SocketHandle s) {
  int one = 1;
  return ::setsockopt(static_cast<int>(s), SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

long udp_recv_batch(SocketHandle s, uint8_t* buf, size_t slot_bytes, size_t slots, UdpMessage* out,
                    size_t out_cap, std::error_code& err) {
  // A slot that may hold a coalesced burst can split into kMaxSegmentsPerBuffer entries.
  size_t per_slot = slot_bytes >= kCoalescedSlotBytes ? kMaxSegmentsPerBuffer : 1;
  size_t n = std::min({slots, kBatchMax, out_cap / per_slot});
  if (n == 0) {
    err = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  mmsghdr hdr[kBatchMax];
  iovec iov[kBatchMax];
  sockaddr_storage addr[kBatchMax];
  alignas(cmsghdr) char control[kBatchMax][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {buf + i * slot_bytes, slot_bytes};
    msghdr& h = hdr[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &addr[i];
    h.msg_namelen = sizeof addr[i];
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = control[i];
    h.msg_controllen = sizeof control[i];
  }
  int got;
  do got = ::recvmmsg(static_cast<int>(s), hdr, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    err = recv_error(errno);
    return -1;
  }
  size_t filled = 0;
  for (int i = 0; i < got; ++i) {
    NetAddress from;
    from_sockaddr(addr[i], from);
    uint8_t* data = buf + static_cast<size_t>(i) * slot_bytes;
    size_t len = std::min<size_t>(hdr[i].msg_len, slot_bytes);
    size_t seg = coalesced_segment_size(hdr[i].msg_hdr);
    if (seg == 0 || seg >= len) seg = len;
    if (len == 0) out[filled++] = {data, 0, from};
    // out has per_slot entries reserved for every slot, so the bound only guards a bad report.
    for (size_t off = 0; off < len && filled < out_cap; off += seg)
      out[filled++] = {data + off, std::min(seg, len - off), from};
  }
  err.clear();
  return static_cast<long>(filled);
}

long udp_send_batch(SocketHandle s, const UdpMessage* msgs, size_t n, std::error_code& err) {
  int fd = static_cast<int>(s);
  err.clear();
  long sent = 0;
  SendChunk chunk;
  size_t next = 0;
  while (next < n) {
    size_t after = fill_chunk(chunk, msgs, next, n);
    size_t k = 0;
    int waits = 0;
    while (k < chunk.used) {
      int r = ::sendmmsg(fd, chunk.hdr + k, static_cast<unsigned>(chunk.used - k), MSG_NOSIGNAL);
      if (r > 0) {
        for (int j = 0; j < r; ++j) sent += static_cast<long>(chunk.count[k + j]);
        k += static_cast<size_t>(r);
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if ((e == EAGAIN || e == EWOULDBLOCK) && waits++ < 3 && wait_writable(fd)) continue;
      if (e == EIO && chunk.count[k] > 1) {
        g_segmented_sends.store(false, std::memory_order_relaxed);
        // Segmented sends refused: this message and the rest of the batch go one by one.
        after = chunk.first[k];
        break;
      }
      err = std::error_code(e, std::generic_category());
      if (e == EAGAIN || e == EWOULDBLOCK) return sent;  // the queue stayed full: the rest is dropped
      ++k;                                               // this one failed; the others still go
    }
    next = after;
  }
  return sent;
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
