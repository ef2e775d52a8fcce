#include "tests/support/udp_peer.h"

#include <stdexcept>

#include "platform/event.h"

namespace cvpn::test {

UdpPeer::UdpPeer() : UdpPeer(0x7F000001) {}

UdpPeer::UdpPeer(uint32_t address_host) : address_(address_host) {
  std::error_code err;
  // Port 0 asks for any free port, which local_port then reads back.
  sock_ = platform::udp_open(0, address_host, err);
  if (sock_ == platform::kInvalidSocket) throw std::runtime_error("udp_open: " + err.message());
  port_ = platform::local_port(sock_);
}

UdpPeer::~UdpPeer() { platform::close_socket(sock_); }

void UdpPeer::send_to(uint16_t port, const uint8_t* data, size_t len) {
  platform::NetAddress to;
  to.port = port;
  to.addr[0] = 127;
  to.addr[3] = 1;
  std::error_code err;
  // Send errors are ignored.
  platform::udp_send_to(sock_, data, len, to, err);
}

void UdpPeer::send_to(uint16_t port, const std::vector<uint8_t>& data) {
  send_to(port, data.data(), data.size());
}

std::optional<std::vector<uint8_t>> UdpPeer::receive(int timeout_ms) {
  platform::Waitable w = platform::Waitable::socket(sock_);
  for (;;) {
    // Any result other than 0 ends the wait with nothing.
    if (platform::wait_any(std::span(&w, 1), timeout_ms) != 0) return std::nullopt;
    // 65536 bytes holds the largest UDP datagram.
    std::vector<uint8_t> buf(65536);
    platform::NetAddress from;
    std::error_code err;
    long n = platform::udp_recv_from(sock_, buf.data(), buf.size(), from, err);
    // A failed receive goes back to waiting with the full timeout.
    if (n < 0) continue;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

std::vector<std::vector<uint8_t>> UdpPeer::drain(int quiet_ms) {
  std::vector<std::vector<uint8_t>> all;
  while (auto d = receive(quiet_ms)) all.push_back(std::move(*d));
  return all;
}

uint16_t free_udp_port() {
  UdpPeer p;
  // The port is released when p is destroyed, so another socket can take it before the caller uses
  // it.
  return p.port();
}

}  // namespace cvpn::test
