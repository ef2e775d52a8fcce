// Listed peers: what a supernode's peer list carries and what status shows, with the
// process-wide table of peers learned from a supernode's peer list.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/peers.h"
#include "engine/wire.h"

namespace cvpn {

struct PeerRecord {
  MacAddress mac{};
  std::string community;  // at most 16 characters
  int64_t last_seen = 0;
  std::string remote_address;  // dotted IPv4
  std::string lan_address;     // dotted IPv4, empty when unresolved
};

// LAN address (a.b.c.d as the number a<<24|b<<16|c<<8|d) to the peer learned under it.
class LearnedPeers {
 public:
  void insert(uint32_t lan_address, PeerRecord record) {
    std::lock_guard lock(mu_);
    map_[lan_address] = std::move(record);
  }
  void clear() {
    std::lock_guard lock(mu_);
    map_.clear();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  std::vector<std::pair<uint32_t, PeerRecord>> snapshot() const {
    std::lock_guard lock(mu_);
    return {map_.begin(), map_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, PeerRecord> map_;
};

extern LearnedPeers LearnedPeerTable;

uint32_t ipv4_key(const uint8_t addr[4]);
std::string ipv4_key_text(uint32_t key);

// Appends a record per peer of the list, then one per learned peer whose MAC none of them has.
// Each LAN address comes from the DHCP leases, this machine's adapter, or the learned table, in
// that order. With only_community, peers and learned peers of other communities are left out.
// Returns the number taken from the list. The caller empties records beforehand.
size_t collect_peer_records(std::vector<PeerRecord>& records, const PeerList& peers,
                            const CommunityName* only_community = nullptr);

}  // namespace cvpn
