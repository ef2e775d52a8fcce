// Peer lists (the supernode's edges, the edge's known peers) and the bounds that keep every
// table input can grow within a fixed size: per-address budgets and a once-per-interval log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <unordered_map>

#include "engine/wire.h"

namespace cvpn {

struct MacHash {
  size_t operator()(const MacAddress& m) const {
    uint64_t v = 0;
    std::memcpy(&v, m.data(), 6);
    return std::hash<uint64_t>{}(v);
  }
};

struct PeerInfo {
  CommunityName community{};
  MacAddress mac{};
  PeerSock sock;
  int64_t last_seen = 0;     // seconds since 1970
  int64_t created = 0;       // when the record was made (supernode: first registration)
  uint32_t list_cursor = 0;  // supernode: where the next peer list to this edge resumes
};

inline constexpr int64_t kPurgeIntervalSeconds = 60;
inline constexpr int64_t kRegistrationTimeoutSeconds = 1200;

// A list owns its records; new ones usually go to the front. Iterators stay valid until their
// record is erased, so indexes may keep them. last_purge belongs to the list.
struct PeerList {
  std::list<PeerInfo> peers;
  size_t count = 0;
  int64_t last_purge = 0;

  PeerInfo& push_front(const PeerInfo& p) {
    ++count;
    return peers.emplace_front(p);
  }
  void erase(std::list<PeerInfo>::iterator it) {
    peers.erase(it);
    --count;
  }
  void clear() {
    peers.clear();
    count = 0;
  }
  bool empty() const { return peers.empty(); }
};

// Removes every record last seen strictly before cutoff, keeping the order of the others.
size_t drop_peers_older_than(PeerList& list, int64_t cutoff);
// At most once a minute per list: drops records silent for 1200 s. Returns the count removed.
size_t purge_stale_peers(PeerList& list, int64_t now = static_cast<int64_t>(std::time(nullptr)));

PeerInfo* find_peer_by_mac(PeerList& list, const MacAddress& mac);

// The IPv4 address of a sock as one number (its port left out), for per-address limits.
uint32_t address_key(const PeerSock& s);

// True at most once per interval: lets a bound that is hit by every packet of a flood say so
// in the log once, with the number of times it was hit since.
class LogGate {
 public:
  explicit LogGate(int64_t interval = 60) : interval_(interval) {}
  // Counts one hit; true when this one should be logged (then suppressed() tells how many
  // hits went unlogged before it).
  bool hit(int64_t now) {
    ++hits_;
    if (last_ != 0 && now - last_ < interval_) return false;
    last_ = now;
    suppressed_ = hits_ - 1;
    hits_ = 0;
    return true;
  }
  uint64_t suppressed() const { return suppressed_; }

 private:
  int64_t interval_;
  int64_t last_ = 0;
  uint64_t hits_ = 0, suppressed_ = 0;
};

// A token bucket per IPv4 address (whatever the port): a burst of `burst` units, refilled at
// `rate` units per second. At most max_entries addresses are tracked; a bucket that has
// refilled completely is worth no more than an absent one, so those are swept out when the
// table is full. When it is still full, unknown addresses get nothing (and the log says so
// once a minute) until buckets refill: a flood of addresses cannot reset anyone's budget.
class AddressBudget {
 public:
  AddressBudget(uint32_t burst, uint32_t rate, size_t max_entries, const char* what)
      : burst_(burst), rate_(rate), max_(max_entries), what_(what) {}
  void configure(uint32_t burst, uint32_t rate, size_t max_entries) {
    burst_ = burst;
    rate_ = rate;
    max_ = max_entries;
  }
  // Units the address may spend now (refills first; tracks the address when it can).
  uint32_t available(uint32_t address, int64_t now);
  // Takes cost units when that many are available.
  bool take(uint32_t address, uint32_t cost, int64_t now);
  size_t size() const { return buckets_.size(); }
  void clear() { buckets_.clear(); }

 private:
  struct Bucket {
    uint32_t tokens;
    int64_t refilled;
  };
  Bucket* bucket(uint32_t address, int64_t now);

  uint32_t burst_, rate_;
  size_t max_;
  const char* what_;
  std::unordered_map<uint32_t, Bucket> buckets_;
  int64_t last_sweep_ = 0;
  LogGate full_log_;
};

}  // namespace cvpn
