// ICMP echo ("ping"), the liveness probe of the DHCP server's lease check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace cvpn::platform {

class Event;

// One ICMP echo endpoint. Not thread-safe: one thread sends and waits at a time.
class IcmpEcho {
 public:
  IcmpEcho() = default;
  ~IcmpEcho() { close(); }
  IcmpEcho(const IcmpEcho&) = delete;
  IcmpEcho& operator=(const IcmpEcho&) = delete;

  // Opens an unprivileged ping socket, or a raw ICMP socket when the system refuses that
  // (the raw one needs root). source (network-order bytes): the address requests are sent
  // from; when it is not an address of this machine the system picks one. ifname, when not
  // empty: requests leave through that interface and replies are taken from it only.
  // Any earlier endpoint is closed first.
  std::error_code open(const uint8_t source[4], const std::string& ifname = "");
  // True when open succeeded and close has not been called since.
  bool is_open() const { return fd_ >= 0; }
  // True when the endpoint is a raw socket (the fallback).
  bool is_raw() const { return raw_; }

  // Sends one echo request carrying data (at most 1024 bytes) to target (network-order
  // bytes) and waits up to timeout_ms for its reply. No error when the reply came back;
  // std::errc::timed_out when none came; std::errc::operation_canceled when cancel was set
  // first (an auto-reset cancel event is consumed); the system's error when sending failed.
  std::error_code echo(const uint8_t target[4], const void* data, size_t len, int timeout_ms,
                       Event* cancel = nullptr);

  void close();

 private:
  intptr_t fd_ = -1;
  bool raw_ = false;
  uint16_t id_ = 0;   // raw sockets only; the kernel picks it for ping sockets
  uint16_t seq_ = 0;  // sequence number of the last request
};

}  // namespace cvpn::platform
