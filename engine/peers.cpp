/*
 * Keeps peer lists and per-address budgets within time and size bounds. Records unseen for too
 * long are dropped at most once per purge interval, and peers are found by MAC with a linear walk.
 * AddressBudget's bucket() is the only place that creates, sweeps and refills buckets; available()
 * and take() only read or spend what it returns, so every query refills first.
 */
#include "engine/peers.h"

#include <cstring>

#include "engine/trace.h"

namespace cvpn {

size_t drop_peers_older_than(PeerList& list, int64_t cutoff) {
  size_t removed = 0;
  // remove_if keeps the order of the survivors, and std::list does not know about count, so the
  // number removed is subtracted by hand to keep the two in step.
  list.peers.remove_if([&](const PeerInfo& p) {
    bool old = p.last_seen < cutoff;
    removed += old;
    return old;
  });
  list.count -= removed;
  return removed;
}

size_t purge_stale_peers(PeerList& list, int64_t now) {
  // A last_purge of 0 means never purged, so the first call always runs; with last_purge 1000, now
  // 1059 returns 0 and now 1060 purges.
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

uint32_t address_key(const PeerSock& s) {
  uint32_t a;
  std::memcpy(&a, s.addr, 4);
  return a;
}

AddressBudget::Bucket* AddressBudget::bucket(uint32_t address, int64_t now) {
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_ && now != last_sweep_) {
      // Full buckets say nothing an absent entry would not; at most one sweep a second.
      last_sweep_ = now;
      std::erase_if(buckets_, [&](auto& kv) {
        const Bucket& b = kv.second;
        // A bucket is swept when its stored tokens plus the refill owed since its last update
        // reach the burst: with burst 32768, rate 32768, tokens 0 and refilled one second ago, 0 +
        // 32768 >= 32768.
        return b.tokens + (now - b.refilled) * int64_t(rate_) >= burst_;
      });
    }
    if (buckets_.size() >= max_) {
      if (full_log_.hit(now))
        traceEvent(TRACE_WARNING,
                   "%s: %u addresses tracked, new ones wait (%llu more since the last warning)", what_,
                   static_cast<unsigned>(buckets_.size()),
                   static_cast<unsigned long long>(full_log_.suppressed()));
      return nullptr;
    }
    it = buckets_.emplace(address, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  // Refills only when time moved forward, computing the sum in 64 bits and capping it at the burst
  // before narrowing it back to 32 bits.
  if (now > b.refilled) {
    int64_t t = b.tokens + (now - b.refilled) * int64_t(rate_);
    b.tokens = t > burst_ ? burst_ : static_cast<uint32_t>(t);
    b.refilled = now;
  }
  return &b;
}

uint32_t AddressBudget::available(uint32_t address, int64_t now) {
  Bucket* b = bucket(address, now);
  return b ? b->tokens : 0;
}

bool AddressBudget::take(uint32_t address, uint32_t cost, int64_t now) {
  Bucket* b = bucket(address, now);
  if (!b || b->tokens < cost) return false;
  b->tokens -= cost;
  return true;
}

}  // namespace cvpn
