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

// One datagram of a batch: its bytes and the peer it goes to or came from.
struct UdpMessage {
  uint8_t* data = nullptr;
  size_t len = 0;
  NetAddress peer;
};

// Most datagrams one received buffer can split into when the system coalesces them.
inline constexpr size_t kMaxSegmentsPerBuffer = 64;
// A receive slot this large lets the system hand over a whole coalesced burst at once.
inline constexpr size_t kCoalescedSlotBytes = 65536;

// Asks the system to coalesce equal-sized datagrams of one sender on receive (used only with
// slots of kCoalescedSlotBytes). True when it will; false leaves one datagram per slot.
bool udp_enable_receive_coalescing(SocketHandle s);

// Receives what is queued, without blocking, into `slots` buffers of slot_bytes each laid out
// back to back from buf. Each datagram becomes one entry of out (data points into buf); a
// coalesced buffer is split into its datagrams, so fewer slots are used when out is short.
// Returns the entries filled (at least 1), or -1 with err set: operation_would_block when
// nothing is queued, connection_reset for an error the peer caused (as udp_recv_from).
// Datagrams longer than slot_bytes are cut to slot_bytes.
long udp_recv_batch(SocketHandle s, uint8_t* buf, size_t slot_bytes, size_t slots, UdpMessage* out,
                    size_t out_cap, std::error_code& err);

// Sends n datagrams with as few system calls as the system allows. Consecutive entries to one
// peer whose data lie back to back in memory and share one length (the last may be shorter)
// may leave as one segmented send; where the system refuses that, they go one by one from then
// on. Waits briefly when the send queue is full. A datagram that fails is skipped and the rest
// still go. Returns the datagrams sent, with err set to the last failure when fewer than n went.
long udp_send_batch(SocketHandle s, const UdpMessage* msgs, size_t n, std::error_code& err);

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
