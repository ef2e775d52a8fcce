// Datagrams on the supernode's main socket: registration and relaying.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/peer_records.h"
#include "engine/sn.h"
#include "engine/text.h"
#include "engine/trace.h"

namespace cvpn {

namespace {
// Source address and port as one key, the address above the low 16 bits, so two ports on one
// address count separately toward the per-socket limit.
uint64_t sock_key(const PeerSock& s) { return uint64_t(address_key(s)) << 16 | s.port; }

// Created 100 and last seen 129 is not established; last seen 130 is.
bool established(const PeerInfo& p) { return p.last_seen - p.created >= kEstablishedSeconds; }

// Starts from a zeroed entry; a missing or unparsable LAN address goes out as all-ones bytes.
void fill_entry(PeerListEntry& e, const PeerRecord& r) {
  e = PeerListEntry{};
  e.mac = r.mac;
  e.name = make_community(r.community.c_str());
  e.last_seen = static_cast<uint64_t>(r.last_seen);
  parse_ipv4(r.remote_address.c_str(), e.remote_ip);
  if (r.lan_address.empty() || !parse_ipv4(r.lan_address.c_str(), e.lan_ip)) std::memset(e.lan_ip, 0xFF, 4);
}

// Removes a record and its index entries (caller holds list_mu).
void remove_edge(SupernodeState& sss, std::unordered_map<MacAddress, EdgeIndex, MacHash>::iterator it) {
  // The record is read for its community and socket before anything is erased, and it is erased
  // last because every index lookup here goes through it.
  EdgeIter rec = it->second.record;
  auto members = sss.communities.find(rec->community);
  if (members != sss.communities.end()) {
    members->second.erase(it->second.member);
    if (members->second.empty()) sss.communities.erase(members);
  }
  auto per_sock = sss.edges_per_sock.find(sock_key(rec->sock));
  // A socket's count is removed when it reaches zero, so edges_per_sock holds only sockets that
  // still have records.
  if (per_sock != sss.edges_per_sock.end() && --per_sock->second == 0) sss.edges_per_sock.erase(per_sock);
  sss.by_mac.erase(it);
  sss.edges.erase(rec);
}

// Makes room in a full table: the oldest record that is not established gives way.
bool evict_unestablished(SupernodeState& sss) {
  // Probation entries stay behind when a record is removed or becomes established, so stale ones
  // are skipped. These are a MAC no longer indexed, a record whose creation time differs (the MAC
  // was removed and made again), or an established one. Every entry is popped whether it is used
  // or not.
  while (!sss.probation.empty()) {
    auto [mac, created] = sss.probation.front();
    sss.probation.pop_front();
    auto it = sss.by_mac.find(mac);
    if (it == sss.by_mac.end() || it->second.record->created != created || established(*it->second.record))
      continue;
    remove_edge(sss, it);
    return true;
  }
  return false;
}

// Keeps the probation queue within a small multiple of the table: drops entries whose record
// is gone or established. Amortised constant time per registration.
void compact_probation(SupernodeState& sss) {
  // With max_edges 16384 the queue is compacted once it passes 32832 entries, using the same
  // staleness test as eviction.
  if (sss.probation.size() <= 2 * sss.max_edges + 64) return;
  std::erase_if(sss.probation, [&](const std::pair<MacAddress, int64_t>& e) {
    auto it = sss.by_mac.find(e.first);
    return it == sss.by_mac.end() || it->second.record->created != e.second ||
           established(*it->second.record);
  });
}

// Moves an edge's membership to another community, newest first.
void set_community(SupernodeState& sss, EdgeIndex& idx, const CommunityName& community) {
  // The old membership is unlinked while idx.member still points into the old list; the record's
  // community is changed only after that, so remove_edge later finds the new list.
  auto old = sss.communities.find(idx.record->community);
  if (old != sss.communities.end()) {
    old->second.erase(idx.member);
    if (old->second.empty()) sss.communities.erase(old);
  }
  idx.record->community = community;
  auto& members = sss.communities[community];
  members.push_front(idx.record);
  // The member entry is kept so a later erase from the community list takes constant time.
  idx.member = members.begin();
}

// The edges of the requester's community, in messages of up to 14 entries, within the
// destination address's byte budget. A list cut short by the budget resumes at the
// requester's next registration.
void send_peer_list(SupernodeState& sss, const CommonHeader& req, const PeerSock& to,
                    const MacAddress& requester, int64_t now) {
  // The smallest message is one header and one entry. With less than that left in either budget,
  // nothing is built. Address 0 is the single key of the total budget, whose table holds one
  // entry.
  const size_t smallest = kCommonHeaderBytes + kPeerListEntryBytes;
  if (sss.list_budget.available(address_key(to), now) < smallest ||
      sss.total_list_budget.available(0, now) < smallest) {
    if (sss.list_budget_log.hit(now)) {
      char sb[64];
      traceEvent(TRACE_WARNING, "Peer-list budget spent for %s: list held back (%llu more since)",
                 format_sock(to, sb), static_cast<unsigned long long>(sss.list_budget_log.suppressed()));
    }
    return;
  }
  // Copies only this community's records, newest first, so collect_peer_records never walks other
  // communities' edges.
  PeerList members;
  auto community = sss.communities.find(req.community);
  if (community != sss.communities.end())
    for (EdgeIter e : community->second) {  // newest first, as the members are kept
      members.peers.push_back(*e);
      ++members.count;
    }
  std::vector<PeerRecord> records;
  collect_peer_records(records, members, &req.community);
  if (records.empty()) return;

  auto self = sss.by_mac.find(requester);
  // The resume point lives in the requester's record; a cursor past the end, e.g. after members
  // left, restarts from 0.
  size_t i = self != sss.by_mac.end() ? self->second.record->list_cursor : 0;
  if (i >= records.size()) i = 0;
  CommonHeader hdr;
  hdr.ttl = kDefaultTtl;
  hdr.pc = MSG_TYPE_PEER_LIST;
  hdr.community = req.community;
  uint8_t buf[kPacketBufferBytes];
  PeerListEntry e;
  std::error_code err;
  while (i < records.size()) {
    size_t batch = std::min(kPeerListBatchEntries, records.size() - i);
    uint32_t bytes = static_cast<uint32_t>(kCommonHeaderBytes + batch * kPeerListEntryBytes);
    // Both budgets are checked before either is charged, so a message the total budget refuses
    // costs the address nothing. The loop stops at the first message that does not fit, and i then
    // marks where the next registration resumes.
    if (sss.list_budget.available(address_key(to), now) < bytes ||
        sss.total_list_budget.available(0, now) < bytes)
      break;
    sss.list_budget.take(address_key(to), bytes, now);
    sss.total_list_budget.take(0, bytes, now);
    size_t idx = encode_common(buf, 0, hdr);
    for (size_t k = 0; k < batch; ++k) {
      fill_entry(e, records[i + k]);
      idx = encode_peer_list_entry(buf, idx, e);
    }
    sendto_sock(sss, to, buf, idx, err);
    i += batch;
  }
  if (self != sss.by_mac.end()) {
    std::lock_guard lock(sss.list_mu);  // the record is shared with the status walk
    // A full pass stores 0; a cut-short one stores the first unsent index, e.g. 28 of 30 records
    // sent stores 28.
    self->second.record->list_cursor = i >= records.size() ? 0 : static_cast<uint32_t>(i);
  }
}

// Re-encodes a message from an edge as relayed: flags gain from-supernode and socket-present,
// the socket becomes the sender's public one; the rest of the datagram follows unchanged.
template <class Msg, class Encode>
size_t rebuild(uint8_t* out, CommonHeader hdr, Msg msg, const PeerSock& sender, Encode encode,
               const uint8_t* rest, size_t rest_len) {
  // hdr and msg are copies, so the caller's decoded values keep the received flags and socket; hdr
  // already carries the TTL lowered in process_udp.
  hdr.flags |= FLAG_SOCKET | FLAG_FROM_SUPERNODE;
  msg.sock = sender;
  size_t idx = encode(out, 0, hdr, msg);
  // The tail is cut to what is left of out, so the copy never runs past the buffer whatever the
  // encoded header length.
  if (idx + rest_len > kPacketBufferBytes + kMaxHeaderBytes)
    rest_len = kPacketBufferBytes + kMaxHeaderBytes - idx;
  std::memcpy(out + idx, rest, rest_len);
  return idx + rest_len;
}

void on_packet(SupernodeState& sss, const CommonHeader& hdr, Reader& r, const PeerSock& sender,
               const uint8_t* udp_buf, size_t udp_size, int64_t now) {
  // last_fwd is stamped on every PACKET, even one that reaches no edge.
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
  // A message a supernode already relayed goes on byte for byte. One straight from an edge is
  // rebuilt so that the receiver learns the sender's public socket.
  if (from_sn) {
    traceEvent(TRACE_DEBUG, "Rx PACKET fwd unmodified");
  } else {
    len = rebuild(out, hdr, pkt, sender, encode_PACKET, udp_buf + r.index, r.remaining);
    msg = out;
  }
  // Multicast and broadcast go to the other members of the header's community; unicast goes to the
  // registered MAC found by try_forward.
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
  // A REGISTER names a single destination, so a multicast one is refused before any relaying.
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
  // Counted in reg_super before this check. A sender at our own socket gets no record, ACK or
  // list, all of which would be sent back here.
  if (is_own_socket(sss, sender)) {
    if (sss.own_sock_log.hit(now)) traceEvent(TRACE_WARNING, "REGISTER_SUPER from our own socket ignored");
    return;
  }

  CommonHeader ack_hdr;
  ack_hdr.ttl = kDefaultTtl;
  ack_hdr.pc = MSG_TYPE_REGISTER_SUPER_ACK;
  ack_hdr.flags = FLAG_SOCKET | FLAG_FROM_SUPERNODE;
  ack_hdr.community = hdr.community;
  MsgRegisterSuperAck ack;
  ack.cookie = reg.cookie;
  ack.edge_mac = reg.edge_mac;
  ack.lifetime = kRegistrationLifetime;
  // The ACK echoes the edge's cookie and MAC and tells the edge the public socket the supernode
  // saw; no other supernodes are listed.
  ack.sock = sender;
  ack.num_sn = 0;

  char mb[32], sb[64];
  traceEvent(TRACE_DEBUG, "Rx REGISTER_SUPER for %s [%s]", format_mac(reg.edge_mac, mb),
             format_sock(sender, sb));
  // A registration refused by a bound gets neither ACK nor peer list; update_edge has already
  // logged why.
  if (!update_edge(sss, reg.edge_mac, hdr.community, sender, now)) return;

  uint8_t buf[kMaxHeaderBytes];
  size_t len = encode_REGISTER_SUPER_ACK(buf, 0, ack_hdr, ack);
  std::error_code err;
  sendto_sock(sss, sender, buf, len, err);
  traceEvent(TRACE_DEBUG, "Tx REGISTER_SUPER_ACK for %s [%s]", format_mac(reg.edge_mac, mb),
             format_sock(sender, sb));

  // Sent after the ACK; within the relay loop both wait in the same send queue.
  send_peer_list(sss, hdr, sender, reg.edge_mac, now);
}
}  // namespace

void process_udp(SupernodeState& sss, const PeerSock& sender, const uint8_t* udp_buf, size_t udp_size,
                 int64_t now) {
  traceEvent(TRACE_DEBUG, "process_udp(%lu)", static_cast<unsigned long>(udp_size));
  Reader r{udp_buf, udp_size};
  CommonHeader hdr;
  // Decode failures and expired TTLs share malformed_log, so a flood of either shows at most once
  // a minute with a count.
  if (decode_common(hdr, r) != 0) {
    if (sss.malformed_log.hit(now))
      traceEvent(TRACE_ERROR, "Failed to decode common section (%llu more since)",
                 static_cast<unsigned long long>(sss.malformed_log.suppressed()));
    return;
  }
  if (hdr.ttl == 0) {
    if (sss.malformed_log.hit(now))
      traceEvent(TRACE_WARNING, "Expired TTL (%llu more since)",
                 static_cast<unsigned long long>(sss.malformed_log.suppressed()));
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
    // Any other message type is dropped without a reply or log.
    default:
      break;
  }
}

bool update_edge(SupernodeState& sss, const MacAddress& mac, const CommunityName& community,
                 const PeerSock& sender, int64_t now) {
  char mb[32], sb[64];
  traceEvent(TRACE_DEBUG, "update_edge for %s [%s]", format_mac(mac, mb), format_sock(sender, sb));
  // The whole update runs under list_mu because it changes the edge list that snapshots copy.
  std::lock_guard lock(sss.list_mu);
  auto it = sss.by_mac.find(mac);
  // A move is a new MAC or a known MAC from a different socket, and only moves are charged against
  // the per-socket limit. With a limit of 4 and four MACs already on one socket, a fifth MAC from
  // there is refused, while the four refresh freely.
  bool moves = it == sss.by_mac.end() || !(it->second.record->sock == sender);
  if (moves) {
    auto per_sock = sss.edges_per_sock.find(sock_key(sender));
    if (per_sock != sss.edges_per_sock.end() && per_sock->second >= sss.max_edges_per_sock) {
      if (sss.sock_full_log.hit(now))
        traceEvent(TRACE_WARNING, "%s holds %u edges already: %s not registered (%llu more since)",
                   format_sock(sender, sb), sss.max_edges_per_sock, format_mac(mac, mb),
                   static_cast<unsigned long long>(sss.sock_full_log.suppressed()));
      return false;
    }
  }
  if (it == sss.by_mac.end()) {
    // At the limit, the oldest unestablished record makes room. When every record is established
    // the newcomer is refused, so a flood of new MACs cannot displace edges that keep registering.
    if (sss.edges.count >= sss.max_edges && !evict_unestablished(sss)) {
      if (sss.edges_full_log.hit(now))
        traceEvent(TRACE_WARNING,
                   "Edge table full (%u, all established): %s not registered (%llu more since)",
                   static_cast<unsigned>(sss.max_edges), format_mac(mac, mb),
                   static_cast<unsigned long long>(sss.edges_full_log.suppressed()));
      return false;
    }
    PeerInfo fresh;
    fresh.mac = mac;
    fresh.sock = sender;
    fresh.created = now;
    sss.edges.push_front(fresh);
    // The new record sits at begin(); std::list keeps that iterator valid until this record is
    // erased, which the indexes rely on.
    EdgeIndex idx{sss.edges.peers.begin(), {}};
    auto& members = sss.communities[community];
    members.push_front(idx.record);
    idx.member = members.begin();
    idx.record->community = community;
    it = sss.by_mac.emplace(mac, idx).first;
    ++sss.edges_per_sock[sock_key(sender)];
    // The creation time stored with the MAC later tells this record apart from one re-made under
    // the same MAC.
    sss.probation.emplace_back(mac, now);
    compact_probation(sss);
    // Logged on the registration that fills the table, through the same once-a-minute gate as
    // refusals.
    if (sss.edges.count == sss.max_edges && sss.edges_full_log.hit(now))
      traceEvent(TRACE_WARNING, "Edge table full (%u): new edges replace the newest unestablished ones",
                 static_cast<unsigned>(sss.max_edges));
    traceEvent(TRACE_INFO, "update_edge created   %s ==> %s", format_mac(mac, mb), format_sock(sender, sb));
  } else {
    PeerInfo& p = *it->second.record;
    if (p.community == community && p.sock == sender) {
      traceEvent(TRACE_DEBUG, "update_edge unchanged %s ==> %s", format_mac(mac, mb),
                 format_sock(sender, sb));
    } else {
      if (p.community != community) set_community(sss, it->second, community);
      // A socket change moves one count from the old key to the new one, removing the old entry
      // when it reaches zero, e.g. 1 to 0 on the old socket and 0 to 1 on the new.
      if (moves) {
        auto old = sss.edges_per_sock.find(sock_key(p.sock));
        if (old != sss.edges_per_sock.end() && --old->second == 0) sss.edges_per_sock.erase(old);
        ++sss.edges_per_sock[sock_key(sender)];
        p.sock = sender;
      }
      traceEvent(TRACE_INFO, "update_edge updated   %s ==> %s", format_mac(mac, mb), format_sock(sender, sb));
    }
  }
  // Every accepted registration refreshes last_seen, which drives purging and the established
  // test.
  it->second.record->last_seen = now;
  return true;
}

size_t purge_edges(SupernodeState& sss, int64_t now) {
  // Own addresses are re-read once per purge interval, checked before the purge's own interval
  // test.
  if (sss.own_addresses_read == 0 || now - sss.own_addresses_read >= kPurgeIntervalSeconds)
    read_own_addresses(sss, now);
  if (sss.edges.last_purge != 0 && now - sss.edges.last_purge < kPurgeIntervalSeconds) return 0;
  std::lock_guard lock(sss.list_mu);
  sss.edges.last_purge = now;
  traceEvent(TRACE_INFO, "Purging old registrations");
  size_t n = 0;
  // next is taken before remove_edge erases the current element, since erasing invalidates only
  // that iterator. With now 5000, last_seen 3799 is removed and 3800 kept.
  for (auto it = sss.by_mac.begin(); it != sss.by_mac.end();) {
    auto next = std::next(it);
    if (it->second.record->last_seen < now - kRegistrationTimeoutSeconds) {
      remove_edge(sss, it);
      ++n;
    }
    it = next;
  }
  traceEvent(TRACE_INFO, "Remove %ld registrations", static_cast<long>(n));
  // Purged records leave probation entries behind; compaction drops them once the queue has grown
  // large.
  compact_probation(sss);
  return n;
}

void read_own_addresses(SupernodeState& sss, int64_t now) {
  sss.own_addresses_read = now;
  sss.own_addresses.clear();
  for (uint32_t a : platform::local_ipv4_addresses()) sss.own_addresses.insert(a);
}

bool is_own_socket(const SupernodeState& sss, const PeerSock& sock) {
  if (sock.port != sss.lport && sock.port != sss.mgmt_port) return false;
  // The port check runs first; port 0 is excluded so an unopened management port (0) never makes a
  // port-0 sock count as ours.
  if (sock.port == 0) return false;
  uint32_t a = address_key(sock);
  // 127.0.0.0/8 and 0.0.0.0 reach this machine whatever its interfaces.
  return sock.addr[0] == 127 || a == 0 || sss.own_addresses.count(a) > 0;
}

long sendto_sock(SupernodeState& sss, const PeerSock& sock, const uint8_t* msg, size_t len,
                 std::error_code& err) {
  // Only IPv4 destinations are sent to; any other family fails before the own-socket check.
  if (sock.family != kAfInet) {
    err = std::make_error_code(std::errc::address_family_not_supported);
    return -1;
  }
  char sb[64];
  if (is_own_socket(sss, sock)) {
    // A record forged to point at this supernode would bounce a message back here forever.
    err = std::make_error_code(std::errc::address_not_available);
    return -1;
  }
  traceEvent(TRACE_DEBUG, "sendto_sock %lu to [%s]", static_cast<unsigned long>(len), format_sock(sock, sb));
  RelaySendQueue* q = sss.send_queue;
  // Without a queue, e.g. outside run_loop, each message is one system call and its result is
  // returned as is.
  if (!q) return platform::udp_send_to(sss.sock, msg, len, to_net_address(sock), err);
  if (len > kPacketBufferBytes + kMaxHeaderBytes) {
    err = std::make_error_code(std::errc::message_size);
    return -1;
  }
  // A queue full by count or by bytes is flushed before adding, so a message is never split; the
  // flush is timed with stats.last_fwd.
  if (q->count == kRelayBatch || q->used + len > sizeof q->data) flush_sends(sss, sss.stats.last_fwd);
  const size_t i = q->count++;
  std::memcpy(q->data + q->used, msg, len);
  q->msgs[i].data = q->data + q->used;
  q->msgs[i].len = len;
  q->msgs[i].peer = to_net_address(sock);
  q->used += len;
  // Returns len as if the message were sent; a later refusal shows only in flush_sends' error
  // count.
  return static_cast<long>(len);
}

void flush_sends(SupernodeState& sss, int64_t now) {
  RelaySendQueue* q = sss.send_queue;
  if (!q || q->count == 0) return;
  std::error_code err;
  long sent = platform::udp_send_batch(sss.sock, q->msgs, q->count, err);
  // A negative result counts every queued message as failed; otherwise those beyond the number
  // sent do, e.g. 32 queued and 30 sent gives 2.
  const size_t failed = q->count - static_cast<size_t>(sent < 0 ? 0 : sent);
  // The queue is emptied whatever the result, and failed messages are not retried.
  q->count = 0;
  q->used = 0;
  if (failed == 0) return;
  sss.stats.errors += failed;
  if (sss.send_fail_log.hit(now))
    traceEvent(TRACE_WARNING, "%lu relayed datagrams not sent (%d: %s) (%llu more failures since)",
               static_cast<unsigned long>(failed), err.value(), err.message().c_str(),
               static_cast<unsigned long long>(sss.send_fail_log.suppressed()));
}

// An unknown MAC returns 0 as a quiet drop; a short or failed send counts one error and returns
// -1.
int try_forward(SupernodeState& sss, const MacAddress& dst, const uint8_t* msg, size_t len) {
  auto it = sss.by_mac.find(dst);
  if (it == sss.by_mac.end()) {
    traceEvent(TRACE_DEBUG, "try_forward unknown MAC");
    return 0;
  }
  const PeerInfo& p = *it->second.record;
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
  auto members = sss.communities.find(hdr.community);
  if (members == sss.communities.end()) return 0;
  // Walks only this community's members, newest first, skipping the source MAC. Each success
  // counts in broadcast and each failure in errors; the result is 0 either way.
  for (EdgeIter e : members->second) {
    const PeerInfo& p = *e;
    if (p.mac == src) continue;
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
