// A loopback UDP socket for tests that talk to a running engine.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/socket.h"

namespace cvpn::test {

class UdpPeer {
 public:
  UdpPeer();                                // bound to 127.0.0.1 on a free port
  explicit UdpPeer(uint32_t address_host);  // bound to that address (e.g. 127.0.0.5) on a free port
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return port_; }
  uint32_t address_host() const { return address_; }  // the address it is bound to
  platform::SocketHandle handle() const { return sock_; }
  void send_to(uint16_t port, const std::vector<uint8_t>& data);
  void send_to(uint16_t port, const uint8_t* data, size_t len);
  // The next datagram, or nothing after timeout_ms.
  std::optional<std::vector<uint8_t>> receive(int timeout_ms = 2000);
  // Every datagram that arrives within quiet_ms of the previous one.
  std::vector<std::vector<uint8_t>> drain(int quiet_ms = 200);

 private:
  platform::SocketHandle sock_;
  uint16_t port_;
  uint32_t address_;
};

// A port that was free a moment ago on 127.0.0.1.
uint16_t free_udp_port();

}  // namespace cvpn::test
