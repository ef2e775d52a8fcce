/*
 * Sends one IPv4 ICMP echo request and waits for its matching reply. open prefers an unprivileged
 * ping socket. If that is refused, it uses a raw socket filtered to echo replies and picks an
 * identifier, since a raw socket sees every reply on the machine. echo builds a request with a new
 * sequence number and sends it. It then waits on the socket and an optional cancel event until the
 * deadline, skipping replies from another host or with another sequence number or, on raw sockets,
 * another identifier.
 */
#include <errno.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/event.h"
#include "platform/ping.h"

namespace cvpn::platform {

namespace {

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kIcmpHeader = 8;
// Largest payload echo accepts; a longer one is refused, not cut.
constexpr size_t kMaxData = 1024;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

uint16_t checksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  // Sums big-endian 16-bit words; an odd last byte counts as the high byte of a word padded with
  // zero.
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (len & 1) sum += uint32_t(p[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Raw sockets share every echo reply of the machine: each endpoint tags its requests.
uint16_t next_raw_id() {
  static std::atomic<uint16_t> serial{0};
  // The result wraps to 16 bits; successive endpoints in one process differ until the counter
  // wraps at 65536.
  return static_cast<uint16_t>(::getpid() * 31 + serial.fetch_add(1));
}

int open_socket(bool& raw) {
  raw = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return fd;
  // Ping sockets are refused outside net.ipv4.ping_group_range (also to root).
  fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return -1;
  raw = true;
  icmp_filter only_replies{};
  // Set bits name ICMP types the kernel drops, so every type but echo reply is dropped.
  only_replies.data = ~(1u << ICMP_ECHOREPLY);
  ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &only_replies, sizeof only_replies);
  return fd;
}

}  // namespace

std::error_code IcmpEcho::open(const uint8_t source[4], const std::string& ifname) {
  // Opening again first drops any earlier socket.
  close();
  bool raw = false;
  int fd = open_socket(raw);
  if (fd < 0) return last_error();
  if (!ifname.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                                      static_cast<socklen_t>(ifname.size())) < 0) {
    auto err = last_error();
    ::close(fd);
    return err;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, source, 4);
  // A zero source means any local address and skips the bind; EADDRNOTAVAIL is tolerated and
  // leaves the socket unbound.
  if (sa.sin_addr.s_addr != 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 &&
      errno != EADDRNOTAVAIL) {
    auto err = last_error();
    ::close(fd);
    return err;
  }
  fd_ = fd;
  raw_ = raw;
  // Ping sockets fill in their own identifier, so it stays 0 for them.
  id_ = raw ? next_raw_id() : 0;
  return {};
}

void IcmpEcho::close() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  fd_ = -1;
  raw_ = false;
}

std::error_code IcmpEcho::echo(const uint8_t target[4], const void* data, size_t len, int timeout_ms,
                               Event* cancel) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (len > kMaxData) return std::make_error_code(std::errc::invalid_argument);
  const int fd = static_cast<int>(fd_);

  uint8_t request[kIcmpHeader + kMaxData] = {};
  // seq_ persists across calls, giving each echo on this endpoint a fresh number that wraps at
  // 65536.
  const uint16_t seq = ++seq_;
  request[0] = kEchoRequest;
  request[4] = static_cast<uint8_t>(id_ >> 8);  // ping sockets put their own identifier here
  request[5] = static_cast<uint8_t>(id_);
  request[6] = static_cast<uint8_t>(seq >> 8);
  request[7] = static_cast<uint8_t>(seq);
  if (len) std::memcpy(request + kIcmpHeader, data, len);
  // The checksum field is still zero here, as the checksum requires.
  const uint16_t sum = checksum(request, kIcmpHeader + len);  // ping sockets recompute it
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, target, 4);
  while (::sendto(fd, request, kIcmpHeader + len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) <
         0) {
    if (errno != EINTR) return last_error();
  }

  using clock = std::chrono::steady_clock;
  // A negative timeout counts as 0, so only a reply already queued can be taken.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  // The cancel slot enters the wait only when an event is given, so index 1 from wait_any always
  // means cancel.
  Waitable items[2] = {Waitable::socket(fd_), Waitable::socket(-1)};
  size_t count = 1;
  if (cancel) items[count++] = Waitable::of(*cancel);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 0) left = 0;
    int w = wait_any(std::span<const Waitable>(items, count), static_cast<int>(left));
    if (w == kWaitTimeout) return std::make_error_code(std::errc::timed_out);
    if (w == kWaitFailed) return std::make_error_code(std::errc::io_error);
    if (w == 1) return std::make_error_code(std::errc::operation_canceled);

    // Leaves room for the largest IPv4 header, 60 bytes, ahead of the ICMP message on raw sockets.
    uint8_t reply[60 + kIcmpHeader + kMaxData];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // A wakeup with nothing to read goes back to waiting for the time left.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return last_error();  // an ICMP error for our request (host unreachable and the like)
    }
    const uint8_t* icmp = reply;
    size_t icmp_len = static_cast<size_t>(n);
    if (raw_) {  // raw sockets deliver the IP header too
      // IHL counts 32-bit words, e.g. 0x45 gives 20 bytes; a header under 20 bytes or longer than
      // the datagram is skipped.
      size_t ihl = icmp_len ? size_t(reply[0] & 0x0F) * 4 : 0;
      if (ihl < 20 || icmp_len < ihl) continue;
      icmp += ihl;
      icmp_len -= ihl;
    }
    if (icmp_len < kIcmpHeader || icmp[0] != kEchoReply) continue;
    if (std::memcmp(&from.sin_addr, target, 4) != 0) continue;
    if ((uint16_t(icmp[6]) << 8 | icmp[7]) != seq) continue;
    // Only raw sockets compare the identifier here.
    if (raw_ && (uint16_t(icmp[4]) << 8 | icmp[5]) != id_) continue;
    return {};
  }
}

}  // namespace cvpn::platform
