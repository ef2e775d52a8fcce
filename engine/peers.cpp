#include "engine/peers.h"

#include "engine/trace.h"

namespace cvpn {

size_t drop_peers_older_than(PeerList& list, int64_t cutoff) {
  size_t removed = 0;
  list.peers.remove_if([&](const PeerInfo& p) {
    bool old = p.last_seen < cutoff;
    removed += old;
    return old;
  });
  list.count -= removed;
  return removed;
}

size_t purge_stale_peers(PeerList& list, int64_t now) {
  if (list.last_purge != 0 && now - list.last_purge < kPurgeIntervalSeconds) return 0;
  traceEvent(TRACE_INFO, "Purging old registrations");
  size_t n = drop_peers_older_than(list, now - kRegistrationTimeoutSeconds);
  list.last_purge = now;
  traceEvent(TRACE_INFO, "Remove %ld registrations", static_cast<long>(n));
  return n;
}

PeerInfo* find_peer_by_mac(PeerList& list, const MacAddress& mac) {
  for (auto& p : list.peers)
    if (p.mac == mac) return &p;
  return nullptr;
}

}  // namespace cvpn
