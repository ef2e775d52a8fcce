// UDP socket helpers shared by the supernode, the edge and the DHCP server.
#pragma once

#include <cstdint>

#include "engine/wire.h"
#include "platform/socket.h"

namespace cvpn {

using platform::kInvalidSocket;
using platform::SocketHandle;

// Opens an IPv4 UDP socket (no address reuse) bound to addr_host:port; logs "Bind error"
// and returns kInvalidSocket on failure (the reason in *err when given).
SocketHandle open_udp_socket(uint16_t port, uint32_t addr_host, std::error_code* err = nullptr);

// Starts the socket library; prints a fatal line and carries on when it cannot.
void start_sockets();

PeerSock to_peer_sock(const platform::NetAddress& a);
platform::NetAddress to_net_address(const PeerSock& s);

}  // namespace cvpn
