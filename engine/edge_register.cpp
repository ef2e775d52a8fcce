// The edge's registration with its supernode and the REGISTER exchange messages.
#include <algorithm>
#include <cstring>

#include "engine/edge.h"
#include "engine/random.h"
#include "engine/text.h"
#include "engine/trace.h"

namespace cvpn {

// Every message this file sends starts with this header: the default TTL, the given message type
// and the edge's community name.
CommonHeader edge_header(const EdgeState& eee, MsgType type) {
  CommonHeader h;
  h.ttl = kDefaultTtl;
  h.pc = type;
  h.community = eee.community_name;
  return h;
}

MacAddress adapter_mac(const EdgeState& eee) {
  MacAddress m;
  std::memcpy(m.data(), eee.device.mac, 6);
  return m;
}

// Returns the byte count from the platform send, or a negative value. A non-IPv4 destination
// returns -1 without sending anything. Failures are only logged, and no caller in this file checks
// the result, so a lost REGISTER_SUPER is resent only by the next update_supernode_reg timer.
long edge_sendto(SocketHandle sock, const uint8_t* data, size_t len, const PeerSock& dest) {
  if (dest.family != kAfInet) return -1;  // the edge sends over IPv4 only
  std::error_code err;
  long rc = platform::udp_send_to(sock, data, len, to_net_address(dest), err);
  if (rc < 0)
    traceEvent(TRACE_ERROR, "sendto failed (%d) %s", err.value(), err.message().c_str());
  else
    traceEvent(TRACE_DEBUG, "sendto sent=%d to ", static_cast<int>(rc));
  return rc;
}

void update_supernode_reg(EdgeState& eee, int64_t now, bool force) {
  // While an ack is awaited (sn_wait), a resend is due after a tenth of the lifetime. For example,
  // a lifetime of 60 gives a fast retry 6 s after the last request. Otherwise a request waits for
  // the smaller of the lifetime and kRefreshSeconds, unless force is set.
  if (eee.sn_wait && now > eee.last_register_req + eee.register_lifetime / 10) {
    traceEvent(TRACE_DEBUG, "update_supernode_reg: doing fast retry.");
  } else if (now < eee.last_register_req + std::min(eee.register_lifetime, kRefreshSeconds) && !force) {
    return;
  }
  // sup_attempts counts sends left for the current supernode. At zero, the next send rotates
  // round-robin to the next one and refills the count. For example, with sn_num 3, index 2 wraps
  // to 0.
  if (eee.sup_attempts == 0) {
    ++eee.sn_idx;
    if (eee.sn_idx >= eee.sn_num) eee.sn_idx = 0;
    traceEvent(TRACE_WARNING, "Supernode not responding - moving to %u of %u",
               static_cast<unsigned>(eee.sn_idx), static_cast<unsigned>(eee.sn_num));
    eee.sup_attempts = kRegisterAttempts;
  } else {
    --eee.sup_attempts;
  }
  // The address is parsed again so that eee.supernode follows an index change. With one supernode
  // and no re-resolution, it keeps the address it already has.
  if (eee.re_resolve_supernode_ip || eee.sn_num >= 2)
    parse_supernode_address(eee.supernode, eee.sn_ip_array[eee.sn_idx]);
  traceEvent(TRACE_DEBUG, "Registering with supernode (%s) (attempts left %u)", eee.sn_ip_array[eee.sn_idx],
             eee.sup_attempts);
  // sn_wait is set only after sending. accept_register_super_ack refuses acks while it is clear,
  // and last_register_req restarts both timers above.
  send_register_super(eee, eee.supernode);
  eee.sn_wait = 1;
  eee.last_register_req = now;
}

// Each send draws a new cookie and overwrites last_cookie. An ack to any earlier request then
// fails the cookie check and is dropped.
void send_register_super(EdgeState& eee, const PeerSock& supernode) {
  MsgRegisterSuper reg;
  for (auto& b : reg.cookie) b = random_cookie_byte();
  eee.last_cookie = reg.cookie;
  reg.edge_mac = adapter_mac(eee);
  uint8_t buf[kMaxHeaderBytes];
  size_t len = encode_REGISTER_SUPER(buf, 0, edge_header(eee, MSG_TYPE_REGISTER_SUPER), reg);
  char sb[64];
  traceEvent(TRACE_INFO, "send REGISTER_SUPER to %s", format_sock(supernode, sb));
  edge_sendto(eee.udp_sock, buf, len, supernode);
}

void send_register(EdgeState& eee, const PeerSock& peer, const Cookie& cookie) {
  MsgRegister reg;
  // The caller's cookie is sent as it stands, so the peer's REGISTER_ACK can echo it back.
  reg.cookie = cookie;
  reg.src_mac = adapter_mac(eee);
  uint8_t buf[kMaxHeaderBytes];
  size_t len = encode_REGISTER(buf, 0, edge_header(eee, MSG_TYPE_REGISTER), reg);
  char sb[64];
  traceEvent(TRACE_INFO, "send REGISTER %s", format_sock(peer, sb));
  edge_sendto(eee.udp_sock, buf, len, peer);
}

void send_register_ack(EdgeState& eee, const PeerSock& peer, const MsgRegister& reg) {
  MsgRegisterAck ack;
  // The ack echoes the request's cookie and is addressed to the requester's MAC, so the requester
  // can match it.
  ack.cookie = reg.cookie;
  ack.dst_mac = reg.src_mac;
  ack.src_mac = adapter_mac(eee);
  uint8_t buf[kMaxHeaderBytes];
  size_t len = encode_REGISTER_ACK(buf, 0, edge_header(eee, MSG_TYPE_REGISTER_ACK), ack);
  char sb[64];
  traceEvent(TRACE_INFO, "send REGISTER_ACK %s", format_sock(peer, sb));
  edge_sendto(eee.udp_sock, buf, len, peer);
}

void accept_register_super_ack(EdgeState& eee, const CommonHeader& hdr, Reader& body, const PeerSock& sender,
                               int64_t now) {
  if (!eee.sn_wait) {
    traceEvent(TRACE_WARNING, "Rx REGISTER_SUPER_ACK with no outstanding REGISTER_SUPER.");
    return;
  }
  MsgRegisterSuperAck ack;
  decode_REGISTER_SUPER_ACK(ack, hdr, body);
  // A family of 0 means the supernode sent no external address, so the packet's source address is
  // shown instead. This is used only in the log line.
  const PeerSock& reported = ack.sock.family != 0 ? ack.sock : sender;
  char mb[32], sb[64], rb[64];
  traceEvent(TRACE_NORMAL, "Rx REGISTER_SUPER_ACK myMAC=%s [%s] (external %s). Attempts %u",
             format_mac(ack.edge_mac, mb), format_sock(sender, sb), format_sock(reported, rb),
             eee.sup_attempts);
  // The cookie is checked after decoding and logging but before any state changes, so a stale ack
  // leaves the wait and the retry timers running.
  if (ack.cookie != eee.last_cookie) {
    traceEvent(TRACE_WARNING, "Rx REGISTER_SUPER_ACK with wrong or old cookie.");
    return;
  }
  if (ack.num_sn > 0)
    traceEvent(TRACE_NORMAL, "Rx REGISTER_SUPER_ACK backup supernode at %s", format_sock(ack.sn_bak, sb));
  // On success, waiting ends and the attempt budget is refilled, so the current supernode stays
  // selected.
  eee.last_sup = now;
  eee.sn_wait = 0;
  eee.sup_attempts = kRegisterAttempts;
  // The supernode's lifetime is clamped to the range kMinLifetime to kMaxLifetime. It then sets
  // both the refresh and fast-retry intervals in update_supernode_reg.
  unsigned lifetime = ack.lifetime;
  eee.register_lifetime = lifetime < kMinLifetime   ? kMinLifetime
                          : lifetime > kMaxLifetime ? kMaxLifetime
                                                    : lifetime;
}

}  // namespace cvpn
