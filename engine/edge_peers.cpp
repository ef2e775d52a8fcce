// The edge's pending and known peer tables and their transitions. Only the client thread
// changes them; the known list is changed under peers_mu for the status walk, and every change
// that matters to sending is republished as a TxView for the reader thread.
#include <cstring>

#include "engine/edge.h"
#include "engine/text.h"
#include "engine/trace.h"

namespace cvpn {

namespace {
bool unlink_peer(PeerList& list, const MacAddress& mac, PeerInfo& out) {
  auto prev = list.peers.before_begin();
  for (auto it = list.peers.begin(); it != list.peers.end(); prev = it++) {
    if (it->mac != mac) continue;
    out = *it;
    list.peers.erase_after(prev);
    --list.count;
    return true;
  }
  return false;
}

bool zero_address(const PeerSock& s) {
  size_t n = s.family == kAfInet6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i)
    if (s.addr[i]) return false;
  return true;
}
}  // namespace

void publish_tx_view(EdgeState& eee) {
  auto view = std::make_shared<TxView>();
  view->tx_transop_idx = eee.tx_transop_idx;
  for (const PeerInfo& p : eee.known_peers.peers)
    if (p.last_seen > 0) view->peers.try_emplace(p.mac, p.sock);  // the first in list order wins
  eee.tx_view.publish(std::move(view));
}

void try_send_register(EdgeState& eee, const MacAddress& mac, const PeerSock& peer, int64_t now) {
  if (find_peer_by_mac(eee.pending_peers, mac)) return;
  PeerInfo p;
  p.mac = mac;
  p.sock = peer;
  p.last_seen = now;
  eee.pending_peers.push_front(p);
  char mb[32], sb[64];
  traceEvent(TRACE_DEBUG, "=== new pending %s -> %s", format_mac(mac, mb), format_sock(peer, sb));
  traceEvent(TRACE_INFO, "Pending peers list size=%u", static_cast<unsigned>(eee.pending_peers.count));
  send_register(eee, peer);
}

void set_peer_operational(EdgeState& eee, const MacAddress& mac, const PeerSock& peer, int64_t now) {
  char mb[32], sb[64];
  traceEvent(TRACE_INFO, "set_peer_operational: %s -> %s", format_mac(mac, mb), format_sock(peer, sb));
  PeerInfo p;
  if (!unlink_peer(eee.pending_peers, mac, p)) {
    traceEvent(TRACE_DEBUG, "Failed to find sender in pending_peers.");
    return;
  }
  p.sock = peer;
  p.last_seen = now;
  {
    std::lock_guard lock(eee.peers_mu);
    // A MAC is in at most one record of the list: a stale one gives way to the new address.
    PeerInfo old;
    unlink_peer(eee.known_peers, mac, old);
    eee.known_peers.push_front(p);
  }
  traceEvent(TRACE_DEBUG, "=== new peer %s -> %s", format_mac(mac, mb), format_sock(peer, sb));
  traceEvent(TRACE_INFO, "Pending peers list size=%u", static_cast<unsigned>(eee.pending_peers.count));
  traceEvent(TRACE_INFO, "Operational peers list size=%u", static_cast<unsigned>(eee.known_peers.count));
  publish_tx_view(eee);
}

void update_peer_address(EdgeState& eee, bool from_supernode, const MacAddress& mac, const PeerSock& peer,
                         int64_t when) {
  if (zero_address(peer) || is_broadcast(mac)) return;
  PeerInfo* p = find_peer_by_mac(eee.known_peers, mac);
  if (!p) return;
  if (p->sock == peer) {
    std::lock_guard lock(eee.peers_mu);
    p->last_seen = when;
    return;
  }
  if (from_supernode) return;  // keep the direct address we know
  char mb[32], ob[64], nb[64];
  traceEvent(TRACE_NORMAL, "Peer changed %s: %s -> %s", format_mac(mac, mb), format_sock(p->sock, ob),
             format_sock(peer, nb));
  {
    std::lock_guard lock(eee.peers_mu);
    PeerInfo gone;
    unlink_peer(eee.known_peers, mac, gone);
  }
  publish_tx_view(eee);
  try_send_register(eee, mac, peer, when);
}

void purge_edge_peers(EdgeState& eee, int64_t now) {
  size_t removed = purge_stale_peers(eee.pending_peers, now);
  {
    std::lock_guard lock(eee.peers_mu);
    removed += purge_stale_peers(eee.known_peers, now);
  }
  if (removed) {
    traceEvent(TRACE_NORMAL, "Peer removed: pending=%u, operational=%u",
               static_cast<unsigned>(eee.pending_peers.count), static_cast<unsigned>(eee.known_peers.count));
    publish_tx_view(eee);
  }
}

}  // namespace cvpn
