// Listed peers: what a supernode's peer list carries and what status shows, with the
// process-wide table of peers learned from a supernode's peer list.
#pragma once

#include <cstdint>
#include <ctime>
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

// LAN address (a.b.c.d as the number a<<24|b<<16|c<<8|d) to the peer learned under it. Holds
// at most max_entries addresses: a full table refuses new addresses (the peers it holds stay)
// and says so in the log once a minute; entries the supernode stopped sending age out.
class LearnedPeers {
 public:
  static constexpr size_t kDefaultMaxEntries = 1024;

  // Stores or replaces the entry; false when the address is new and the table is full.
  bool insert(uint32_t lan_address, PeerRecord record,
              int64_t now = static_cast<int64_t>(std::time(nullptr)));
  void clear() {
    std::lock_guard lock(mu_);
    map_.clear();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  // Drops entries stored before cutoff; returns how many.
  size_t drop_stored_before(int64_t cutoff);
  void set_max_entries(size_t n) {
    std::lock_guard lock(mu_);
    max_ = n;
  }
  std::vector<std::pair<uint32_t, PeerRecord>> snapshot() const;

 private:
  struct Entry {
    PeerRecord record;
    int64_t stored = 0;
  };
  mutable std::mutex mu_;
  std::map<uint32_t, Entry> map_;
  size_t max_ = kDefaultMaxEntries;
  LogGate full_log_;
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
