/*
 * Holds the process-wide LAN tables and builds status records from them. collect_peer_records
 * takes one snapshot each of the DHCP leases, the local adapter info and the learned peers. It
 * gives each peer from the supernode list a LAN address, then appends learned peers whose MAC was
 * not listed. LearnedPeers is a size-capped map keyed by LAN address, and each entry is stamped
 * with its store time so that drop_stored_before can age it out.
 */
#include "engine/peer_records.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "engine/lan_state.h"
#include "engine/text.h"
#include "engine/trace.h"

namespace cvpn {

DhcpLeases DhcpLeaseTable;
Ipv4Network DhcpNetwork;
LocalAdapterCell LocalAdapterAddress;
LearnedPeers LearnedPeerTable;

uint32_t ipv4_key(const uint8_t a[4]) {
  return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
}

std::string ipv4_key_text(uint32_t key) {
  uint8_t a[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
  return format_ipv4(a);
}

bool LearnedPeers::insert(uint32_t lan_address, PeerRecord record, int64_t now) {
  std::lock_guard lock(mu_);
  auto it = map_.find(lan_address);
  if (it == map_.end()) {
    // Only new addresses are refused when the table is full; replacing an existing address always
    // succeeds. full_log_ limits how often the warning appears and counts the refusals in between.
    if (map_.size() >= max_) {
      if (full_log_.hit(now))
        traceEvent(TRACE_WARNING, "Learned peers table full (%u): new addresses ignored (%llu more since)",
                   static_cast<unsigned>(map_.size()),
                   static_cast<unsigned long long>(full_log_.suppressed()));
      return false;
    }
    it = map_.emplace(lan_address, Entry{}).first;
  }
  it->second.record = std::move(record);
  // Each store, including a replacement, resets the entry's age for drop_stored_before.
  it->second.stored = now;
  return true;
}

size_t LearnedPeers::drop_stored_before(int64_t cutoff) {
  std::lock_guard lock(mu_);
  return std::erase_if(map_, [&](auto& kv) { return kv.second.stored < cutoff; });
}

std::vector<std::pair<uint32_t, PeerRecord>> LearnedPeers::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<uint32_t, PeerRecord>> out;
  out.reserve(map_.size());
  for (auto& [key, e] : map_) out.emplace_back(key, e.record);
  return out;
}

namespace {
std::string community_text(const CommunityName& c) {
  size_t n = 0;
  while (n < c.size() && c[n]) ++n;
  return std::string(reinterpret_cast<const char*>(c.data()), n);
}

// MAC to host number of its lease under the current network; the last matching entry wins.
std::unordered_map<MacAddress, size_t, MacHash> lease_hosts(const DhcpLeases::Table& leases) {
  std::unordered_map<MacAddress, size_t, MacHash> hosts;
  // The index is the host number. Free slots are skipped, while offered and bound leases both
  // count.
  for (size_t host = 0; host < leases.size(); ++host) {
    const DhcpLease& l = leases[host];
    if (l.state == kLeaseFree) continue;
    MacAddress m;
    std::memcpy(m.data(), l.chaddr, 6);
    hosts[m] = host;
  }
  return hosts;
}

PeerRecord base_record(const PeerInfo& peer) {
  PeerRecord r;
  r.mac = peer.mac;
  r.community = community_text(peer.community);
  r.last_seen = peer.last_seen;
  r.remote_address = format_ipv4(peer.sock.addr);
  return r;
}
}  // namespace

size_t collect_peer_records(std::vector<PeerRecord>& records, const PeerList& peers,
                            const CommunityName* only_community) {
  // One consistent view of the shared tables for the whole walk, indexed by MAC so that the
  // walk stays linear in the number of peers and learned entries.
  auto leases = DhcpLeaseTable.snapshot();
  auto local = LocalAdapterAddress.get();
  auto learned = LearnedPeerTable.snapshot();
  auto hosts = lease_hosts(leases);
  std::unordered_map<MacAddress, uint32_t, MacHash> learned_by_mac;
  // try_emplace keeps the first key it sees, and the snapshot is in ascending address order. So a
  // MAC learned under several addresses maps to the lowest one.
  for (auto& [key, rec] : learned) learned_by_mac.try_emplace(rec.mac, key);  // lowest address first
  auto net = DhcpNetwork.get();
  MacAddress local_mac{};
  // The local adapter is used only when its hardware address has exactly 6 bytes.
  bool have_local = local.hardware_address.size() == 6;
  if (have_local) std::memcpy(local_mac.data(), local.hardware_address.data(), 6);

  std::unordered_set<MacAddress, MacHash> listed_macs;
  size_t first = records.size();
  for (const PeerInfo& p : peers.peers) {
    if (only_community && p.community != *only_community) continue;
    PeerRecord r = base_record(p);
    // The LAN address comes first from the leases, then the local adapter, then the learned table.
    // It stays empty when none of them knows the MAC.
    if (auto h = hosts.find(p.mac); h != hosts.end()) {
      char buf[20];
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", net[0], net[1], net[2], static_cast<unsigned>(h->second));
      r.lan_address = buf;
    } else if (have_local && local_mac == p.mac) {
      r.lan_address = local.ipv4;
    } else if (auto l = learned_by_mac.find(p.mac); l != learned_by_mac.end()) {
      r.lan_address = ipv4_key_text(l->second);
    }
    listed_macs.insert(p.mac);
    records.push_back(std::move(r));
  }
  size_t listed = records.size() - first;
  // Learned records keep the community as text, so the filter name is converted once before the
  // loop.
  std::string wanted = only_community ? community_text(*only_community) : std::string();
  for (auto& [key, rec] : learned) {
    if (only_community && rec.community != wanted) continue;
    // insert fails for a MAC that is already listed or was already taken from the learned table,
    // so each MAC yields at most one record.
    if (listed_macs.insert(rec.mac).second) records.push_back(rec);
  }
  return listed;
}

}  // namespace cvpn
