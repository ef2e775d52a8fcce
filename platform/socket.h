// UDP sockets for the engines. Handles are opaque integers; kInvalidSocket marks "none".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace cvpn::platform {

using SocketHandle = intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// An IPv4 or IPv6 endpoint. IPv4 uses the first 4 bytes of addr, network order.
struct NetAddress {
  bool v6 = false;
  uint16_t port = 0;  // host order
  uint8_t addr[16] = {};
};

// Nothing to start on this system; kept so engines call it where another system needs it.
bool start_sockets();

// Opens a non-blocking IPv4 UDP socket bound to addr_host:port, without address reuse: a port
// another socket holds fails with std::errc::address_in_use, and once bound no other process
// can bind the same port beside it. On failure returns kInvalidSocket and sets err.
SocketHandle udp_open(uint16_t port, uint32_t addr_host, std::error_code& err);

// Binds the socket's traffic to one network interface (by name).
std::error_code bind_to_device(SocketHandle s, const std::string& ifname);
// Asks for receive and send buffers of this many bytes each (the system may cap them).
std::error_code set_buffer_sizes(SocketHandle s, int bytes);
// Allows sending to a broadcast address.
std::error_code enable_broadcast(SocketHandle s);

// Sends one datagram. Returns the bytes sent, or -1 with err set.
long udp_send_to(SocketHandle s, const void* data, size_t len, const NetAddress& to, std::error_code& err);

// Receives one datagram into buf (truncated to cap). Returns its length (0 for an empty
// datagram), or -1 with err set; std::errc::operation_would_block when nothing is queued.
// Errors the peer caused (ICMP port unreachable) come back as std::errc::connection_reset.
long udp_recv_from(SocketHandle s, void* buf, size_t cap, NetAddress& from, std::error_code& err);

// The port a socket is bound to (host order), 0 on error.
uint16_t local_port(SocketHandle s);

void close_socket(SocketHandle s);

// Resolves a host name or dotted address to an IPv4 address (network order bytes).
bool resolve_ipv4(const std::string& host, uint8_t out[4]);

// This machine's IPv4 interface addresses, each as its 4 bytes in network order copied into
// a uint32_t; empty when they cannot be read.
std::vector<uint32_t> local_ipv4_addresses();

// The system's text for an error.
std::string error_text(const std::error_code& err);

}  // namespace cvpn::platform
