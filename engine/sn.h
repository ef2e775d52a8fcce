// The supernode: registers edges, relays their PACKET and REGISTER messages, sends each
// registering edge the peer list of its community, answers statistics on a management port.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/peers.h"
#include "engine/udp.h"
#include "engine/wire.h"
#include "platform/event.h"

namespace cvpn {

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

// Bounds on what one source can make the supernode hold or send.
inline constexpr size_t kMaxEdges = 16384;      // all communities together
inline constexpr unsigned kEdgesPerSocket = 4;  // edge records per source address and port
// An edge that registered again this long after its first registration counts as established:
// a full table gives way with its newest unestablished records, never with established ones.
inline constexpr int64_t kEstablishedSeconds = 30;
// Peer-list bytes per destination address (whatever its ports): a burst, then a steady rate.
// A list longer than one reply allows continues in the replies to the edge's next
// registrations, from where the last one stopped.
inline constexpr uint32_t kPeerListBurstBytes = 32 * 1024;
inline constexpr uint32_t kPeerListBytesPerSecond = 32 * 1024;
inline constexpr size_t kPeerListBudgetAddresses = 4096;
// Peer-list bytes per second for all destinations together.
inline constexpr uint32_t kPeerListTotalBytesPerSecond = 4 * 1024 * 1024;
// Entries per PEER_LIST message (the first count whose bytes reach kPeerListBatchBytes).
inline constexpr size_t kPeerListBatchEntries =
    (kPeerListBatchBytes + kPeerListEntryBytes - 1) / kPeerListEntryBytes;

// Datagrams the relay loop takes from its socket per system call, and sends per call.
inline constexpr size_t kRelayBatch = 32;

// Messages waiting to leave the main socket together. While a state has one, sendto_sock
// queues into it (after every check) and the relay loop sends the queue after each batch it
// received, or when the queue is full. The messages lie back to back, so that a run of equal
// lengths to one edge can leave as one segmented send.
struct RelaySendQueue {
  uint8_t data[kRelayBatch * (kPacketBufferBytes + kMaxHeaderBytes)];
  platform::UdpMessage msgs[kRelayBatch];
  size_t count = 0;
  size_t used = 0;  // bytes of data in use
};

struct CommunityHash {
  size_t operator()(const CommunityName& c) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
  }
};

// Where an edge's record sits: in the edge list and in its community's member list.
using EdgeIter = std::list<PeerInfo>::iterator;
struct EdgeIndex {
  EdgeIter record;
  std::list<EdgeIter>::iterator member;
};

struct SupernodeState {
  int64_t start_time = 0;
  SupernodeStats stats;
  uint16_t lport = 0;
  uint16_t mgmt_port = 0;
  SocketHandle sock = kInvalidSocket;
  SocketHandle mgmt_sock = kInvalidSocket;
  // Registered edges, newest first. Only the supernode thread changes the list, and it does so
  // under list_mu; other threads read it only under list_mu (snapshot_running_supernode_edges).
  PeerList edges;
  std::mutex list_mu;
  // MAC to record, and each community's members newest first, so that relaying, broadcasting
  // and building a peer list never walk the edges of other communities.
  std::unordered_map<MacAddress, EdgeIndex, MacHash> by_mac;
  std::unordered_map<CommunityName, std::list<EdgeIter>, CommunityHash> communities;
  // Records per source socket, and the records made most recently (oldest first, with their
  // creation time) from which a full table takes the one to give way.
  std::unordered_map<uint64_t, unsigned> edges_per_sock;
  std::deque<std::pair<MacAddress, int64_t>> probation;
  size_t max_edges = kMaxEdges;
  unsigned max_edges_per_sock = kEdgesPerSocket;
  AddressBudget list_budget{kPeerListBurstBytes, kPeerListBytesPerSecond, kPeerListBudgetAddresses,
                            "Peer-list budget"};
  AddressBudget total_list_budget{kPeerListTotalBytesPerSecond, kPeerListTotalBytesPerSecond, 1,
                                  "Peer-list total"};
  // This machine's IPv4 addresses (network order): nothing is ever sent to our own sockets.
  std::unordered_set<uint32_t> own_addresses;
  int64_t own_addresses_read = 0;
  LogGate edges_full_log, sock_full_log, own_sock_log, list_budget_log, send_fail_log, malformed_log;
  // Set by the relay loop: sends go out in batches. Null: each send is one system call.
  RelaySendQueue* send_queue = nullptr;
};

// Thread entry. Runs until stop is set or the receive errors end the loop. The caller resets
// stop before starting the thread, so a stop requested right after the start is not lost.
// Returns 0 when the loop ran, -2 when a socket could not be opened (the supernode then stays
// stopped; the process carries on).
int sn_main(uint16_t main_port, uint16_t mgmt_port, platform::Event& stop);

void process_udp(SupernodeState& sss, const PeerSock& sender, const uint8_t* udp_buf, size_t udp_size,
                 int64_t now);
void process_mgmt(SupernodeState& sss, const platform::NetAddress& sender, int64_t now);
// Creates or refreshes an edge record; false when a bound refused a new record or a move.
bool update_edge(SupernodeState& sss, const MacAddress& mac, const CommunityName& community,
                 const PeerSock& sender, int64_t now);
// True for the supernode's own main and management sockets, under any local address.
bool is_own_socket(const SupernodeState& sss, const PeerSock& sock);
// Reads this machine's addresses into own_addresses.
void read_own_addresses(SupernodeState& sss, int64_t now);
int try_forward(SupernodeState& sss, const MacAddress& dst, const uint8_t* msg, size_t len);
int try_broadcast(SupernodeState& sss, const CommonHeader& hdr, const MacAddress& src, const uint8_t* msg,
                  size_t len);
// Sends one message to an edge, never to our own sockets; with a send queue it is queued and
// counts as sent (failures then show in flush_sends).
long sendto_sock(SupernodeState& sss, const PeerSock& sock, const uint8_t* msg, size_t len,
                 std::error_code& err);
// Sends what the queue holds; a datagram the system refused counts as an error.
void flush_sends(SupernodeState& sss, int64_t now);
// Drops silent edges (at most once a minute) and keeps the indexes in step.
size_t purge_edges(SupernodeState& sss, int64_t now);

// The running supernode's edges and main port, copied under its lock; nothing when none runs.
struct SupernodeSnapshot {
  uint16_t port = 0;
  PeerList edges;
};
std::optional<SupernodeSnapshot> snapshot_running_supernode();

}  // namespace cvpn
