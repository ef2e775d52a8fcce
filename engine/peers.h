// Singly linked peer lists: the supernode's edges, the edge's known and pending peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <forward_list>

#include "engine/wire.h"

namespace cvpn {

struct PeerInfo {
  CommunityName community{};
  MacAddress mac{};
  PeerSock sock;
  int64_t last_seen = 0;  // seconds since 1970
};

inline constexpr int64_t kPurgeIntervalSeconds = 60;
inline constexpr int64_t kRegistrationTimeoutSeconds = 1200;

// A list owns its records; new ones usually go to the front. last_purge belongs to the list.
struct PeerList {
  std::forward_list<PeerInfo> peers;
  size_t count = 0;
  int64_t last_purge = 0;

  PeerInfo& push_front(const PeerInfo& p) {
    ++count;
    return peers.emplace_front(p);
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

}  // namespace cvpn
