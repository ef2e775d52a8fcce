// The edge: joins one community through one supernode and carries Ethernet frames between the
// virtual adapter and the other edges, directly once a peer answered a REGISTER, through the
// supernode otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "engine/device.h"
#include "engine/peers.h"
#include "engine/sn.h"
#include "engine/transform.h"
#include "engine/udp.h"
#include "engine/wire.h"
#include "platform/event.h"

namespace cvpn {

inline constexpr size_t kEdgeTransformSlots = 16;
inline constexpr int kEdgeSocketBufferBytes = 4 << 20;
inline constexpr unsigned kRegisterAttempts = 3;
inline constexpr unsigned kInitialLifetime = 60;
inline constexpr unsigned kMinLifetime = 20;
// An answered edge registers again at least this often, whatever lifetime the supernode grants:
// a restarted supernode knows no edge until each registers again (an edge that joins meanwhile
// reaches none of them), and a NAT forgets an idle UDP mapping after about half a minute.
inline constexpr unsigned kRefreshSeconds = 30;
inline constexpr unsigned kMaxLifetime = 3600;
inline constexpr int kLoopWaitMs = 10000;
// Datagrams handled per wake-up of the loop before timers are looked at again.
inline constexpr int kDatagramsPerWake = 64;
inline constexpr int64_t kTransformTickSeconds = 10;
inline constexpr int64_t kDynamicIpCheckSeconds = 30;
inline constexpr size_t kPacketHeaderBytes = 34;
inline constexpr size_t kPacketPayloadRoom = kPacketBufferBytes - kPacketHeaderBytes;
inline constexpr const char* kDefaultCommunity = "LanPartyName";

// Bounds on what datagrams from anyone can make the edge hold or send.
inline constexpr size_t kMaxPendingPeers = 256;  // the oldest pending peer gives way
inline constexpr size_t kMaxKnownPeers = 1024;   // a full table keeps its peers, refuses new ones
// REGISTERs to one claimed origin address (any port): a burst, then this many per second.
inline constexpr uint32_t kRegisterBurst = 4;
inline constexpr uint32_t kRegistersPerSecond = 1;
inline constexpr size_t kRegisterBudgetAddresses = 1024;
// A pending peer heard from another address is asked again there after this long.
inline constexpr int64_t kPendingRetargetSeconds = 5;
// The adapter reader waits up to this long between reads that keep failing.
inline constexpr int kReaderMaxBackoffMs = 1000;

// What the adapter reader thread needs to send a frame: an immutable view published by the
// client thread whenever the known peers or the transmit transform change. The reader never
// sees a list being changed.
struct TxView {
  std::unordered_map<MacAddress, PeerSock, MacHash> peers;  // known peers heard from
  unsigned tx_transop_idx = 0;
};

// The published view. Readers keep the view they last took and only compare a version number
// per frame; the lock is taken when a new view was published, not per frame.
class TxViewCell {
 public:
  TxViewCell() : view_(std::make_shared<const TxView>()) {}
  void publish(std::shared_ptr<const TxView> v) {
    std::lock_guard lock(mu_);
    view_ = std::move(v);
    version_.fetch_add(1, std::memory_order_release);
  }
  std::shared_ptr<const TxView> load() const {
    std::lock_guard lock(mu_);
    return view_;
  }
  // Brings a reader's copy up to date; cheap when nothing changed.
  void refresh(std::shared_ptr<const TxView>& mine, uint64_t& seen) const {
    uint64_t v = version_.load(std::memory_order_acquire);
    if (mine && v == seen) return;
    std::lock_guard lock(mu_);
    mine = view_;
    seen = version_.load(std::memory_order_relaxed);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const TxView> view_;
  std::atomic<uint64_t> version_{0};
};

// A peer sent a REGISTER and not answered yet. The cookie is random per REGISTER: only a
// REGISTER_ACK that echoes it makes the peer known (or moves a known one), so a sender that
// cannot receive at the address it claims cannot take a peer's traffic.
struct PendingPeer {
  MacAddress mac{};
  PeerSock sock;
  int64_t since = 0;  // when the REGISTER went out
  Cookie cookie{};
};

// Pending peers, oldest first, with a MAC index: lookups, the purge and the eviction of the
// oldest are constant time per peer.
struct PendingPeers {
  std::list<PendingPeer> order;
  std::unordered_map<MacAddress, std::list<PendingPeer>::iterator, MacHash> by_mac;
  size_t size() const { return by_mac.size(); }
  PendingPeer* find(const MacAddress& mac) {
    auto it = by_mac.find(mac);
    return it == by_mac.end() ? nullptr : &*it->second;
  }
  void erase(const MacAddress& mac) {
    auto it = by_mac.find(mac);
    if (it == by_mac.end()) return;
    order.erase(it->second);
    by_mac.erase(it);
  }
  void clear() {
    by_mac.clear();
    order.clear();
  }
};

struct EdgeStats {
  std::atomic<uint64_t> tx_p2p{0}, rx_p2p{0}, tx_sup{0}, rx_sup{0};
};

struct TxWorker;
struct RxBatch;

struct EdgeState {
  uint8_t re_resolve_supernode_ip = 0;
  PeerSock supernode;
  size_t sn_idx = 0;
  size_t sn_num = 0;
  char sn_ip_array[2][48] = {};
  int sn_wait = 0;
  CommunityName community_name{};
  char keyschedule[256] = {};
  int null_transop = 0;
  SocketHandle udp_sock = kInvalidSocket;
  AdapterDeviceRecord device;
  int dyn_ip_mode = 0;
  int allow_routing = 0;
  int drop_multicast = 1;
  TransformOps transop[kEdgeTransformSlots] = {};
  unsigned tx_transop_idx = 0;  // client thread's copy; the reader uses TxView
  PeerList known_peers;         // changed by the client thread only, under peers_mu
  std::unordered_map<MacAddress, std::list<PeerInfo>::iterator, MacHash> known_index;  // client thread
  PendingPeers pending_peers;                                                          // client thread only
  size_t max_pending = kMaxPendingPeers;
  size_t max_known = kMaxKnownPeers;
  AddressBudget register_budget{kRegisterBurst, kRegistersPerSecond, kRegisterBudgetAddresses,
                                "REGISTER budget"};
  int64_t last_pending_purge = 0;
  LogGate pending_full_log, known_full_log, community_log, not_supernode_log, cookie_log, malformed_log;
  int64_t last_register_req = 0;
  unsigned register_lifetime = kInitialLifetime;
  std::atomic<int64_t> last_p2p{0};
  std::atomic<int64_t> last_sup{0};
  unsigned sup_attempts = kRegisterAttempts;
  Cookie last_cookie{};
  int64_t start_time = 0;
  EdgeStats stats;

  // Guards known_peers against the status walk on other threads.
  std::mutex peers_mu;
  TxViewCell tx_view;
  // Set when the client thread leaves its loop, so the transmit workers end whatever
  // ClientRunState says.
  std::atomic<bool> reader_stop{false};
  // Set by a transmit worker when the adapter is gone: the workers end and so does the edge.
  std::atomic<bool> adapter_gone{false};
  // The adapter's queues and a transmit worker for each (each used by its own thread; all made
  // before the threads start).
  unsigned tx_queues = 1;
  std::shared_ptr<TxWorker> tx_workers[platform::kMaxAdapterQueues];
  std::shared_ptr<RxBatch> rx_batch;  // client thread only, made on first use
};

// Entry of the client thread: runs until stopped. 0 after a normal stop, -1 when start-up fails.
// static_address null: DHCP. key null or empty: no encryption. community null or empty: the
// default community. client_name is accepted and not used.
int RunEdge(const char* supernode_host, uint16_t supernode_port, const char* static_address, const char* key,
            const char* community, const char* netmask, const char* client_name);

int edge_init(EdgeState& eee);
// The common header of every message this edge sends (ttl, type, its community).
CommonHeader edge_header(const EdgeState& eee, MsgType type);
// The adapter's hardware address: the source MAC of what this edge sends.
MacAddress adapter_mac(const EdgeState& eee);
void update_supernode_reg(EdgeState& eee, int64_t now, bool force);
void send_register_super(EdgeState& eee, const PeerSock& supernode);
void send_register(EdgeState& eee, const PeerSock& peer, const Cookie& cookie);
void send_register_ack(EdgeState& eee, const PeerSock& peer, const MsgRegister& reg);
long edge_sendto(SocketHandle sock, const uint8_t* data, size_t len, const PeerSock& dest);
void try_send_register(EdgeState& eee, const MacAddress& mac, const PeerSock& peer, int64_t now);
// Makes a pending peer known at peer (the REGISTER_ACK's own source) when cookie is the one
// its REGISTER carried.
void set_peer_operational(EdgeState& eee, const MacAddress& mac, const PeerSock& peer, const Cookie& cookie,
                          int64_t now);
// A known peer heard at peer: refreshes it when that is its address; otherwise sends a REGISTER
// there (budgeted per address) and moves it only when the answer echoes that REGISTER's cookie.
void update_peer_address(EdgeState& eee, bool from_supernode, const MacAddress& mac, const PeerSock& peer,
                         int64_t when);
void accept_register_super_ack(EdgeState& eee, const CommonHeader& hdr, Reader& body, const PeerSock& sender,
                               int64_t now);
void tick_transforms(EdgeState& eee, int64_t now);
int run_loop(EdgeState& eee);
void edge_term(EdgeState& eee);
void parse_supernode_address(PeerSock& sock, const char* text);

// Packet path. The adapter reader: runs a transmit worker per adapter queue (queue 0 on its own
// thread, the others on threads it starts and joins) until the edge stops.
void tunReadThread(EdgeState& eee);
void read_frame_from_adapter(EdgeState& eee, uint8_t* frame);
void send_frame_to_peer(EdgeState& eee, const uint8_t* frame, size_t len);
int find_peer_address(const EdgeState& eee, const TxView& view, const MacAddress& mac, PeerSock& out);
// Reads and handles one datagram; false when none was queued (or the read failed).
bool receive_datagram(EdgeState& eee, int64_t now);
// Handles one datagram already received (receive_datagram's dispatch).
void process_datagram(EdgeState& eee, const uint8_t* buf, size_t len, const PeerSock& sender, int64_t now);
int handle_PACKET(EdgeState& eee, const CommonHeader& hdr, const MsgPacket& pkt, const PeerSock& origin,
                  const uint8_t* payload, size_t len, int64_t now);
void store_peer_list(const uint8_t* body, size_t remaining, int64_t now);
// True when the datagram came from the supernode's own address and port.
bool from_supernode_address(const EdgeState& eee, const PeerSock& sender);

// Publishes the client thread's known peers and transmit index for the reader thread.
void publish_tx_view(EdgeState& eee);
// Drops stale peers from both lists (each on its own once-a-minute timer) and learned peers
// the supernode stopped listing.
void purge_edge_peers(EdgeState& eee, int64_t now);

// The running edge's known peers and addresses, copied under its lock; nothing when none runs.
struct EdgeSnapshot {
  PeerList known_peers;
  MacAddress mac{};
  std::string connection_name;
  std::string adapter_name;
  uint32_t ip_addr = 0;
  uint64_t tx_p2p = 0, rx_p2p = 0, tx_sup = 0, rx_sup = 0;
};
std::optional<EdgeSnapshot> snapshot_running_edge();

// Publishes or clears the running edge (CurrentEdge).
void set_current_edge(EdgeState* eee);

}  // namespace cvpn
