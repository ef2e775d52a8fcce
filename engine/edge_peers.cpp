// The edge's pending and known peer tables and their transitions. Only the client thread
// changes them; the known list is changed under peers_mu for the status walk, and every change
// that matters to sending is republished as a TxView for the reader thread. Both tables are
// bounded and indexed by MAC: a flood of made-up MACs costs a constant amount per datagram.
#include <cstring>

#include "engine/edge.h"
#include "engine/peer_records.h"
#include "engine/random.h"
#include "engine/text.h"
#include "engine/trace.h"

namespace cvpn {

namespace {
bool usable_address(const PeerSock& s) {
  if (s.family != kAfInet) return false;  // the edge sends over IPv4 only
  return s.addr[0] | s.addr[1] | s.addr[2] | s.addr[3];
}

Cookie fresh_cookie() {
  Cookie c;
  random_bytes(c.data(), c.size());
  return c;
}

// Sends a REGISTER to a pending peer's address under a new cookie; the per-address budget
// keeps forged origins from aiming a stream of REGISTERs at a third party.
bool aim_register(EdgeState& eee, PendingPeer& p, const PeerSock& sock, int64_t now) {
  if (!eee.register_budget.take(address_key(sock), 1, now)) {
    char sb[64];
    traceEvent(TRACE_DEBUG, "REGISTER to %s held back: address over its budget", format_sock(sock, sb));
    return false;
  }
  p.sock = sock;
  p.since = now;
  p.cookie = fresh_cookie();
  send_register(eee, sock, p.cookie);
  return true;
}
}  // namespace

void publish_tx_view(EdgeState& eee) {
  auto view = std::make_shared<TxView>();
  view->tx_transop_idx = eee.tx_transop_idx;
  view->peers.reserve(eee.known_peers.count);
  for (const PeerInfo& p : eee.known_peers.peers)
    if (p.last_seen > 0) view->peers.try_emplace(p.mac, p.sock);  // the first in list order wins
  eee.tx_view.publish(std::move(view));
}

void try_send_register(EdgeState& eee, const MacAddress& mac, const PeerSock& peer, int64_t now) {
  if (!usable_address(peer) || is_multi_broadcast(mac)) return;
  char mb[32], sb[64];
  if (PendingPeer* p = eee.pending_peers.find(mac)) {
    // Already asked: ask again only a while later, where the peer shows up now. A forged first
    // sighting must not hold a MAC's pending entry for long, and a REGISTER or answer lost under
    // load must not leave the peer on the supernode until the entry expires.
    if (now - p->since < kPendingRetargetSeconds) return;
    if (!aim_register(eee, *p, peer, now)) return;
    auto& order = eee.pending_peers.order;
    order.splice(order.end(), order, eee.pending_peers.by_mac[mac]);  // keep oldest first
    traceEvent(TRACE_DEBUG, "=== pending %s asked again at %s", format_mac(mac, mb), format_sock(peer, sb));
    return;
  }
  PendingPeer fresh;
  fresh.mac = mac;
  if (!aim_register(eee, fresh, peer, now)) return;
  if (eee.pending_peers.size() >= eee.max_pending) {
    if (eee.pending_full_log.hit(now))
      traceEvent(TRACE_WARNING, "Pending peers list full (%u): the oldest give way (%llu more since)",
                 static_cast<unsigned>(eee.max_pending),
                 static_cast<unsigned long long>(eee.pending_full_log.suppressed()));
    eee.pending_peers.erase(eee.pending_peers.order.front().mac);
  }
  auto& order = eee.pending_peers.order;
  order.push_back(fresh);
  eee.pending_peers.by_mac.emplace(mac, std::prev(order.end()));
  traceEvent(TRACE_DEBUG, "=== new pending %s -> %s", format_mac(mac, mb), format_sock(peer, sb));
  traceEvent(TRACE_INFO, "Pending peers list size=%u", static_cast<unsigned>(eee.pending_peers.size()));
}

void set_peer_operational(EdgeState& eee, const MacAddress& mac, const PeerSock& peer, const Cookie& cookie,
                          int64_t now) {
  char mb[32], sb[64], ob[64];
  traceEvent(TRACE_INFO, "set_peer_operational: %s -> %s", format_mac(mac, mb), format_sock(peer, sb));
  PendingPeer* pending = eee.pending_peers.find(mac);
  if (!pending) {
    traceEvent(TRACE_DEBUG, "Failed to find sender in pending_peers.");
    return;
  }
  if (pending->cookie != cookie) {
    if (eee.cookie_log.hit(now))
      traceEvent(TRACE_WARNING, "REGISTER_ACK for %s from %s without our cookie: ignored (%llu more since)",
                 format_mac(mac, mb), format_sock(peer, sb),
                 static_cast<unsigned long long>(eee.cookie_log.suppressed()));
    return;
  }
  auto known = eee.known_index.find(mac);
  if (known == eee.known_index.end() && eee.known_peers.count >= eee.max_known) {
    if (eee.known_full_log.hit(now))
      traceEvent(TRACE_WARNING, "Known peers list full (%u): %s stays with the supernode (%llu more since)",
                 static_cast<unsigned>(eee.max_known), format_mac(mac, mb),
                 static_cast<unsigned long long>(eee.known_full_log.suppressed()));
    return;
  }
  eee.pending_peers.erase(mac);
  {
    std::lock_guard lock(eee.peers_mu);
    if (known != eee.known_index.end()) {
      // A MAC is in at most one record of the list: the known peer moves to the confirmed address.
      PeerInfo& p = *known->second;
      if (!(p.sock == peer))
        traceEvent(TRACE_NORMAL, "Peer changed %s: %s -> %s", format_mac(mac, mb), format_sock(p.sock, ob),
                   format_sock(peer, sb));
      p.sock = peer;
      p.last_seen = now;
      eee.known_peers.peers.splice(eee.known_peers.peers.begin(), eee.known_peers.peers, known->second);
    } else {
      PeerInfo p;
      p.mac = mac;
      p.sock = peer;
      p.last_seen = now;
      p.created = now;
      eee.known_peers.push_front(p);
      eee.known_index.emplace(mac, eee.known_peers.peers.begin());
    }
  }
  traceEvent(TRACE_DEBUG, "=== new peer %s -> %s", format_mac(mac, mb), format_sock(peer, sb));
  traceEvent(TRACE_INFO, "Pending peers list size=%u", static_cast<unsigned>(eee.pending_peers.size()));
  traceEvent(TRACE_INFO, "Operational peers list size=%u", static_cast<unsigned>(eee.known_peers.count));
  publish_tx_view(eee);
}

void update_peer_address(EdgeState& eee, bool from_supernode, const MacAddress& mac, const PeerSock& peer,
                         int64_t when) {
  if (!usable_address(peer) || is_broadcast(mac)) return;
  auto known = eee.known_index.find(mac);
  if (known == eee.known_index.end()) return;
  PeerInfo& p = *known->second;
  if (p.sock == peer) {
    std::lock_guard lock(eee.peers_mu);
    p.last_seen = when;
    return;
  }
  // Heard from a new address, directly or through the supernode (a peer that restarted on
  // another port relays until it knows us, while we would go on sending to its dead port): the
  // peer keeps its address (and its traffic) until a REGISTER_ACK from the new one echoes the
  // cookie of the REGISTER sent there. The per-address budget bounds what forged origins get.
  char mb[32], ob[64], nb[64];
  traceEvent(TRACE_INFO, "Peer %s heard from %s%s, known at %s: asking there", format_mac(mac, mb),
             format_sock(peer, nb), from_supernode ? " through the supernode" : "", format_sock(p.sock, ob));
  try_send_register(eee, mac, peer, when);
}

void purge_edge_peers(EdgeState& eee, int64_t now) {
  size_t removed = 0;
  if (eee.last_pending_purge == 0 || now - eee.last_pending_purge >= kPurgeIntervalSeconds) {
    eee.last_pending_purge = now;
    auto& order = eee.pending_peers.order;
    while (!order.empty() && order.front().since < now - kRegistrationTimeoutSeconds) {
      eee.pending_peers.erase(order.front().mac);
      ++removed;
    }
    LearnedPeerTable.drop_stored_before(now - kRegistrationTimeoutSeconds);
  }
  {
    std::lock_guard lock(eee.peers_mu);
    size_t known = purge_stale_peers(eee.known_peers, now);
    if (known) {
      eee.known_index.clear();
      for (auto it = eee.known_peers.peers.begin(); it != eee.known_peers.peers.end(); ++it)
        eee.known_index.emplace(it->mac, it);
    }
    removed += known;
  }
  if (removed) {
    traceEvent(TRACE_NORMAL, "Peer removed: pending=%u, operational=%u",
               static_cast<unsigned>(eee.pending_peers.size()), static_cast<unsigned>(eee.known_peers.count));
    publish_tx_view(eee);
  }
}

}  // namespace cvpn
