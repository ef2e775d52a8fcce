/*
 * Bridges the engine and the platform socket layer: opens a bound UDP socket, logging any failure
 * and passing the error out, starts the socket library, and converts addresses between PeerSock
 * and NetAddress.
 */
#include "engine/udp.h"

#include <cstdio>
#include <cstring>

#include "engine/trace.h"

namespace cvpn {

SocketHandle open_udp_socket(uint16_t port, uint32_t addr_host, std::error_code* err_out) {
  std::error_code err;
  SocketHandle s = platform::udp_open(port, addr_host, err);
  if (s == kInvalidSocket) traceEvent(TRACE_ERROR, "Bind error [%s]\n", platform::error_text(err).c_str());
  if (err_out) *err_out = err;
  return s;
}

void start_sockets() {
  if (!platform::start_sockets()) std::printf("FATAL ERROR: unable to initialise the socket library.\n");
}

PeerSock to_peer_sock(const platform::NetAddress& a) {
  PeerSock s;
  s.family = a.v6 ? kAfInet6 : kAfInet;
  s.port = a.port;
  // Only 4 or 16 address bytes are copied, chosen by the IPv6 flag.
  std::memcpy(s.addr, a.addr, a.v6 ? 16 : 4);
  return s;
}

platform::NetAddress to_net_address(const PeerSock& s) {
  platform::NetAddress a;
  a.v6 = s.family == kAfInet6;
  a.port = s.port;
  std::memcpy(a.addr, s.addr, a.v6 ? 16 : 4);
  return a;
}

}  // namespace cvpn
