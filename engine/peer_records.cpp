#include "engine/peer_records.h"

#include <cstdio>
#include <cstring>

#include "engine/lan_state.h"
#include "engine/text.h"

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

namespace {
std::string community_text(const CommunityName& c) {
  size_t n = 0;
  while (n < c.size() && c[n]) ++n;
  return std::string(reinterpret_cast<const char*>(c.data()), n);
}

std::string lease_address(const MacAddress& mac, const DhcpLeases::Table& leases) {
  std::string found;
  auto net = DhcpNetwork.get();
  for (size_t host = 0; host < leases.size(); ++host) {
    const DhcpLease& l = leases[host];
    if (l.state == kLeaseFree || std::memcmp(l.chaddr, mac.data(), 6) != 0) continue;
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", net[0], net[1], net[2], static_cast<unsigned>(host));
    found = buf;  // the last matching entry wins
  }
  return found;
}

std::string resolve_lan_address(const MacAddress& mac, const DhcpLeases::Table& leases,
                                const LocalAdapterInfo& local,
                                const std::vector<std::pair<uint32_t, PeerRecord>>& learned) {
  std::string lan = lease_address(mac, leases);
  if (lan.empty() && local.hardware_address.size() == 6 &&
      std::memcmp(local.hardware_address.data(), mac.data(), 6) == 0)
    lan = local.ipv4;
  if (lan.empty())
    for (auto& [key, rec] : learned)
      if (rec.mac == mac) {
        lan = ipv4_key_text(key);
        break;
      }
  return lan;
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
  // One consistent view of the shared tables for the whole walk.
  auto leases = DhcpLeaseTable.snapshot();
  auto local = LocalAdapterAddress.get();
  auto learned = LearnedPeerTable.snapshot();
  size_t first = records.size();
  for (const PeerInfo& p : peers.peers) {
    if (only_community && p.community != *only_community) continue;
    PeerRecord r = base_record(p);
    r.lan_address = resolve_lan_address(p.mac, leases, local, learned);
    records.push_back(std::move(r));
  }
  size_t listed = records.size() - first;
  std::string wanted = only_community ? community_text(*only_community) : std::string();
  for (auto& [key, rec] : learned) {
    if (only_community && rec.community != wanted) continue;
    bool known = false;
    for (auto& r : records)
      if (r.mac == rec.mac) {
        known = true;
        break;
      }
    if (!known) records.push_back(rec);
  }
  return listed;
}

}  // namespace cvpn
