// The supernode: registers edges, relays their PACKET and REGISTER messages, sends each
// registering edge the peer list of its community, answers statistics on a management port.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/peers.h"
#include "engine/udp.h"
#include "engine/wire.h"
#include "platform/event.h"

namespace cvpn {

struct MacHash {
  size_t operator()(const MacAddress& m) const {
    uint64_t v = 0;
    std::memcpy(&v, m.data(), 6);
    return std::hash<uint64_t>{}(v);
  }
};

struct SupernodeStats {
  uint64_t errors = 0;
  uint64_t reg_super = 0;
  uint64_t reg_super_nak = 0;  // no NAK is ever sent
  uint64_t fwd = 0;
  uint64_t broadcast = 0;
  int64_t last_fwd = 0;
  int64_t last_reg_super = 0;
};

inline constexpr uint16_t kDefaultSupernodePort = 7654;
inline constexpr uint16_t kDefaultManagementPort = 5645;
inline constexpr uint16_t kRegistrationLifetime = 120;
inline constexpr int kMaxConnectionResets = 5;
// Peer lists per source socket: a burst of this many, then one per second.
inline constexpr int kPeerListBurst = 3;

struct SupernodeState {
  int64_t start_time = 0;
  SupernodeStats stats;
  uint16_t lport = 0;
  SocketHandle sock = kInvalidSocket;
  SocketHandle mgmt_sock = kInvalidSocket;
  // Registered edges, newest first. Only the supernode thread changes the list, and it does so
  // under list_mu; other threads read it only under list_mu (snapshot_running_supernode_edges).
  PeerList edges;
  std::mutex list_mu;
  // MAC to record of edges, so relaying does not walk the list.
  std::unordered_map<MacAddress, PeerInfo*, MacHash> by_mac;
  // Source socket to (tokens left, time of last refill) for the peer-list rate bound.
  std::unordered_map<uint64_t, std::pair<int, int64_t>> peer_list_budget;
};

// Thread entry. Runs until stop is set or the receive errors end the loop. The caller resets
// stop before starting the thread, so a stop requested right after the start is not lost.
// Returns 0 when the loop ran, -2 when a socket could not be opened (the supernode then stays
// stopped; the process carries on).
int sn_main(uint16_t main_port, uint16_t mgmt_port, platform::Event& stop);

void process_udp(SupernodeState& sss, const PeerSock& sender, const uint8_t* udp_buf, size_t udp_size,
                 int64_t now);
void process_mgmt(SupernodeState& sss, const platform::NetAddress& sender, int64_t now);
void update_edge(SupernodeState& sss, const MacAddress& mac, const CommunityName& community,
                 const PeerSock& sender, int64_t now);
int try_forward(SupernodeState& sss, const MacAddress& dst, const uint8_t* msg, size_t len);
int try_broadcast(SupernodeState& sss, const CommonHeader& hdr, const MacAddress& src, const uint8_t* msg,
                  size_t len);
long sendto_sock(SupernodeState& sss, const PeerSock& sock, const uint8_t* msg, size_t len,
                 std::error_code& err);
// Drops silent edges (at most once a minute) and keeps the MAC index in step.
size_t purge_edges(SupernodeState& sss, int64_t now);

// The running supernode's edges and main port, copied under its lock; nothing when none runs.
struct SupernodeSnapshot {
  uint16_t port = 0;
  PeerList edges;
};
std::optional<SupernodeSnapshot> snapshot_running_supernode();

}  // namespace cvpn
