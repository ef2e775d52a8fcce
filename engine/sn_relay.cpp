// Datagrams on the supernode's main socket: registration and relaying.
#include <cstring>
#include <vector>

#include "engine/peer_records.h"
#include "engine/sn.h"
#include "engine/text.h"
#include "engine/trace.h"

namespace cvpn {

namespace {
uint64_t sock_key(const PeerSock& s) {
  uint32_t a;
  std::memcpy(&a, s.addr, 4);
  return uint64_t(a) << 16 | s.port;
}

// Token bucket per source socket so that REGISTER_SUPERs (which a third party can send with a
// forged source address) cannot turn the supernode into an amplifier of peer lists.
bool take_peer_list_token(SupernodeState& sss, const PeerSock& to, int64_t now) {
  if (sss.peer_list_budget.size() > 65536) sss.peer_list_budget.clear();
  auto [it, fresh] = sss.peer_list_budget.try_emplace(sock_key(to), kPeerListBurst, now);
  auto& [tokens, refilled] = it->second;
  if (!fresh && now > refilled) {
    int64_t t = tokens + (now - refilled);
    tokens = t > kPeerListBurst ? kPeerListBurst : static_cast<int>(t);
    refilled = now;
  }
  if (tokens <= 0) return false;
  --tokens;
  return true;
}

void fill_entry(PeerListEntry& e, const PeerRecord& r) {
  e = PeerListEntry{};
  e.mac = r.mac;
  e.name = make_community(r.community.c_str());
  e.last_seen = static_cast<uint64_t>(r.last_seen);
  parse_ipv4(r.remote_address.c_str(), e.remote_ip);
  if (r.lan_address.empty() || !parse_ipv4(r.lan_address.c_str(), e.lan_ip)) std::memset(e.lan_ip, 0xFF, 4);
}

// The edges of the requester's community, in messages of up to 14 entries.
void send_peer_list(SupernodeState& sss, const CommonHeader& req, const PeerSock& to) {
  std::vector<PeerRecord> records;
  collect_peer_records(records, sss.edges, &req.community);
  CommonHeader hdr;
  hdr.ttl = kDefaultTtl;
  hdr.pc = MSG_TYPE_PEER_LIST;
  hdr.community = req.community;
  uint8_t buf[kPacketBufferBytes];
  size_t idx = 0;
  PeerListEntry e;
  std::error_code err;
  for (size_t i = 0; i < records.size(); ++i) {
    if (idx == 0) idx = encode_common(buf, 0, hdr);
    fill_entry(e, records[i]);
    idx = encode_peer_list_entry(buf, idx, e);
    if (idx - kCommonHeaderBytes >= kPeerListBatchBytes || i + 1 == records.size()) {
      sendto_sock(sss, to, buf, idx, err);
      idx = 0;
    }
  }
}

// Re-encodes a message from an edge as relayed: flags gain from-supernode and socket-present,
// the socket becomes the sender's public one; the rest of the datagram follows unchanged.
template <class Msg, class Encode>
size_t rebuild(uint8_t* out, CommonHeader hdr, Msg msg, const PeerSock& sender, Encode encode,
               const uint8_t* rest, size_t rest_len) {
  hdr.flags |= FLAG_SOCKET | FLAG_FROM_SUPERNODE;
  msg.sock = sender;
  size_t idx = encode(out, 0, hdr, msg);
  if (idx + rest_len > kPacketBufferBytes + kMaxHeaderBytes)
    rest_len = kPacketBufferBytes + kMaxHeaderBytes - idx;
  std::memcpy(out + idx, rest, rest_len);
  return idx + rest_len;
}

void on_packet(SupernodeState& sss, const CommonHeader& hdr, Reader& r, const PeerSock& sender,
               const uint8_t* udp_buf, size_t udp_size, int64_t now) {
  sss.stats.last_fwd = now;
  MsgPacket pkt;
  decode_PACKET(pkt, hdr, r);
  bool multicast = is_multi_broadcast(pkt.dst_mac);
  char b1[32], b2[32];
  bool from_sn = hdr.flags & FLAG_FROM_SUPERNODE;
  traceEvent(TRACE_DEBUG, "Rx PACKET (%s) %s -> %s %s", multicast ? "multicast" : "unicast",
             format_mac(pkt.src_mac, b1), format_mac(pkt.dst_mac, b2), from_sn ? "from sn" : "local");
  const uint8_t* msg = udp_buf;
  size_t len = udp_size;
  uint8_t out[kPacketBufferBytes + kMaxHeaderBytes];
  if (from_sn) {
    traceEvent(TRACE_DEBUG, "Rx PACKET fwd unmodified");
  } else {
    len = rebuild(out, hdr, pkt, sender, encode_PACKET, udp_buf + r.index, r.remaining);
    msg = out;
  }
  if (multicast)
    try_broadcast(sss, hdr, pkt.src_mac, msg, len);
  else
    try_forward(sss, pkt.dst_mac, msg, len);
}

void on_register(SupernodeState& sss, const CommonHeader& hdr, Reader& r, const PeerSock& sender,
                 const uint8_t* udp_buf, size_t udp_size, int64_t now) {
  sss.stats.last_fwd = now;
  MsgRegister reg;
  decode_REGISTER(reg, hdr, r);
  if (is_multi_broadcast(reg.dst_mac)) {
    traceEvent(TRACE_ERROR, "Rx REGISTER with multicast destination");
    return;
  }
  char b1[32], b2[32];
  bool from_sn = hdr.flags & FLAG_FROM_SUPERNODE;
  traceEvent(TRACE_DEBUG, "Rx REGISTER %s -> %s %s", format_mac(reg.src_mac, b1), format_mac(reg.dst_mac, b2),
             from_sn ? "from sn" : "local");
  if (from_sn) {
    try_forward(sss, reg.dst_mac, udp_buf, udp_size);
    return;
  }
  uint8_t out[kPacketBufferBytes + kMaxHeaderBytes];
  size_t len = rebuild(out, hdr, reg, sender, encode_REGISTER, udp_buf + r.index, r.remaining);
  try_forward(sss, reg.dst_mac, out, len);
}

void on_register_super(SupernodeState& sss, const CommonHeader& hdr, Reader& r, const PeerSock& sender,
                       int64_t now) {
  sss.stats.last_reg_super = now;
  ++sss.stats.reg_super;
  MsgRegisterSuper reg;
  decode_REGISTER_SUPER(reg, hdr, r);

  CommonHeader ack_hdr;
  ack_hdr.ttl = kDefaultTtl;
  ack_hdr.pc = MSG_TYPE_REGISTER_SUPER_ACK;
  ack_hdr.flags = FLAG_SOCKET | FLAG_FROM_SUPERNODE;
  ack_hdr.community = hdr.community;
  MsgRegisterSuperAck ack;
  ack.cookie = reg.cookie;
  ack.edge_mac = reg.edge_mac;
  ack.lifetime = kRegistrationLifetime;
  ack.sock = sender;
  ack.num_sn = 0;

  char mb[32], sb[64];
  traceEvent(TRACE_DEBUG, "Rx REGISTER_SUPER for %s [%s]", format_mac(reg.edge_mac, mb),
             format_sock(sender, sb));
  update_edge(sss, reg.edge_mac, hdr.community, sender, now);

  uint8_t buf[kMaxHeaderBytes];
  size_t len = encode_REGISTER_SUPER_ACK(buf, 0, ack_hdr, ack);
  std::error_code err;
  sendto_sock(sss, sender, buf, len, err);
  traceEvent(TRACE_DEBUG, "Tx REGISTER_SUPER_ACK for %s [%s]", format_mac(reg.edge_mac, mb),
             format_sock(sender, sb));

  if (take_peer_list_token(sss, sender, now)) send_peer_list(sss, hdr, sender);
}
}  // namespace

void process_udp(SupernodeState& sss, const PeerSock& sender, const uint8_t* udp_buf, size_t udp_size,
                 int64_t now) {
  traceEvent(TRACE_DEBUG, "process_udp(%lu)", static_cast<unsigned long>(udp_size));
  Reader r{udp_buf, udp_size};
  CommonHeader hdr;
  if (decode_common(hdr, r) != 0) {
    traceEvent(TRACE_ERROR, "Failed to decode common section");
    return;
  }
  if (hdr.ttl == 0) {
    traceEvent(TRACE_WARNING, "Expired TTL");
    return;
  }
  --hdr.ttl;
  switch (hdr.pc) {
    case MSG_TYPE_PACKET:
      on_packet(sss, hdr, r, sender, udp_buf, udp_size, now);
      break;
    case MSG_TYPE_REGISTER:
      on_register(sss, hdr, r, sender, udp_buf, udp_size, now);
      break;
    case MSG_TYPE_REGISTER_ACK:
      traceEvent(TRACE_DEBUG, "Rx REGISTER_ACK (NOT IMPLEMENTED) SHould not be via supernode");
      break;
    case MSG_TYPE_REGISTER_SUPER:
      on_register_super(sss, hdr, r, sender, now);
      break;
    default:
      break;
  }
}

void update_edge(SupernodeState& sss, const MacAddress& mac, const CommunityName& community,
                 const PeerSock& sender, int64_t now) {
  char mb[32], sb[64];
  traceEvent(TRACE_DEBUG, "update_edge for %s [%s]", format_mac(mac, mb), format_sock(sender, sb));
  std::lock_guard lock(sss.list_mu);
  auto it = sss.by_mac.find(mac);
  PeerInfo* p;
  if (it == sss.by_mac.end()) {
    PeerInfo fresh;
    fresh.community = community;
    fresh.mac = mac;
    fresh.sock = sender;
    p = &sss.edges.push_front(fresh);
    sss.by_mac.emplace(mac, p);
    traceEvent(TRACE_INFO, "update_edge created   %s ==> %s", format_mac(mac, mb), format_sock(sender, sb));
  } else {
    p = it->second;
    if (p->community == community && p->sock == sender) {
      traceEvent(TRACE_DEBUG, "update_edge unchanged %s ==> %s", format_mac(mac, mb),
                 format_sock(sender, sb));
    } else {
      p->community = community;
      p->sock = sender;
      traceEvent(TRACE_INFO, "update_edge updated   %s ==> %s", format_mac(mac, mb), format_sock(sender, sb));
    }
  }
  p->last_seen = now;
}

size_t purge_edges(SupernodeState& sss, int64_t now) {
  std::lock_guard lock(sss.list_mu);
  size_t n = purge_stale_peers(sss.edges, now);
  if (n > 0) {
    sss.by_mac.clear();
    for (auto& p : sss.edges.peers) sss.by_mac.emplace(p.mac, &p);
  }
  if (now - sss.edges.last_purge == 0) {
    // Forget rate-limit state of sources that have been quiet for a while.
    std::erase_if(sss.peer_list_budget, [&](auto& kv) { return now - kv.second.second > 10; });
  }
  return n;
}

long sendto_sock(SupernodeState& sss, const PeerSock& sock, const uint8_t* msg, size_t len,
                 std::error_code& err) {
  if (sock.family != kAfInet) {
    err = std::make_error_code(std::errc::address_family_not_supported);
    return -1;
  }
  char sb[64];
  traceEvent(TRACE_DEBUG, "sendto_sock %lu to [%s]", static_cast<unsigned long>(len), format_sock(sock, sb));
  return platform::udp_send_to(sss.sock, msg, len, to_net_address(sock), err);
}

int try_forward(SupernodeState& sss, const MacAddress& dst, const uint8_t* msg, size_t len) {
  auto it = sss.by_mac.find(dst);
  if (it == sss.by_mac.end()) {
    traceEvent(TRACE_DEBUG, "try_forward unknown MAC");
    return 0;
  }
  const PeerInfo& p = *it->second;
  std::error_code err;
  long sent = sendto_sock(sss, p.sock, msg, len, err);
  char sb[64], mb[32];
  if (sent == static_cast<long>(len)) {
    ++sss.stats.fwd;
    traceEvent(TRACE_DEBUG, "unicast %lu to [%s] %s", static_cast<unsigned long>(len),
               format_sock(p.sock, sb), format_mac(p.mac, mb));
    return 0;
  }
  ++sss.stats.errors;
  traceEvent(TRACE_ERROR, "unicast %lu to [%s] %s FAILED (%d: %s)", static_cast<unsigned long>(len),
             format_sock(p.sock, sb), format_mac(p.mac, mb), err.value(), err.message().c_str());
  return -1;
}

int try_broadcast(SupernodeState& sss, const CommonHeader& hdr, const MacAddress& src, const uint8_t* msg,
                  size_t len) {
  traceEvent(TRACE_DEBUG, "try_broadcast");
  char sb[64], mb[32];
  for (const PeerInfo& p : sss.edges.peers) {
    if (p.community != hdr.community || p.mac == src) continue;
    std::error_code err;
    if (sendto_sock(sss, p.sock, msg, len, err) == static_cast<long>(len)) {
      ++sss.stats.broadcast;
      traceEvent(TRACE_DEBUG, "multicast %lu to [%s] %s", static_cast<unsigned long>(len),
                 format_sock(p.sock, sb), format_mac(p.mac, mb));
    } else {
      ++sss.stats.errors;
      traceEvent(TRACE_WARNING, "multicast %lu to [%s] %s failed %s", static_cast<unsigned long>(len),
                 format_sock(p.sock, sb), format_mac(p.mac, mb), err.message().c_str());
    }
  }
  return 0;
}

}  // namespace cvpn
