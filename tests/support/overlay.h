// Overlay messages and addresses as tests and benchmarks send them. Header-only, so benchmarks
// can use it without the test support library.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/wire.h"

namespace cvpn::test {

// 127.0.0.1:port as the engines carry a socket.
inline PeerSock loopback_sock(uint16_t port) {
  PeerSock s;
  s.family = kAfInet;
  s.port = port;
  s.addr[0] = 127;
  s.addr[3] = 1;
  return s;
}

// A common header of a test message: ttl 2 unless told otherwise.
inline CommonHeader header(MsgType type, const char* community = "lan", uint16_t flags = 0, uint8_t ttl = 2) {
  CommonHeader h;
  h.ttl = ttl;
  h.pc = type;
  h.flags = flags;
  h.community = make_community(community);
  return h;
}

// A REGISTER_SUPER from an edge with the given MAC in community, with cookie.
inline std::vector<uint8_t> register_super_datagram(const MacAddress& mac, const char* community,
                                                    const Cookie& cookie = {}) {
  CommonHeader h;
  h.ttl = kDefaultTtl;
  h.pc = MSG_TYPE_REGISTER_SUPER;
  h.community = make_community(community);
  MsgRegisterSuper reg;
  reg.cookie = cookie;
  reg.edge_mac = mac;
  uint8_t buf[kMaxHeaderBytes];
  return std::vector<uint8_t>(buf, buf + encode_REGISTER_SUPER(buf, 0, h, reg));
}

}  // namespace cvpn::test
