// The supernode thread: sockets, the wait loop, and the published running state.
#include <ctime>
#include <memory>

#include "engine/peer_records.h"
#include "engine/sn.h"
#include "engine/trace.h"

namespace cvpn {

namespace {
// Guards the published pointer; the state's list_mu guards its edge list.
std::mutex g_running_mu;
// The state the supernode thread is running, or null; snapshot_running_supernode reads it under
// g_running_mu.
SupernodeState* g_running = nullptr;

void publish(SupernodeState* s) {
  std::lock_guard lock(g_running_mu);
  g_running = s;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool open_sockets(SupernodeState& sss, uint16_t main_port, uint16_t mgmt_port) {
  std::error_code err;
  sss.sock = open_udp_socket(main_port, 0, &err);
  if (sss.sock == kInvalidSocket) {
    traceEvent(TRACE_ERROR, "Failed to open main socket. %s", err.message().c_str());
    return false;
  }
  // Port 0 asks for any free port; the state keeps the one actually bound.
  sss.lport = platform::local_port(sss.sock);
  traceEvent(TRACE_NORMAL, "supernode is listening on UDP %u (main)", sss.lport);
  if (mgmt_port != 0) {
    sss.mgmt_sock = open_udp_socket(mgmt_port, 0x7F000001, &err);
    if (sss.mgmt_sock == kInvalidSocket) {
      traceEvent(TRACE_ERROR, "Failed to open management socket. %s", err.message().c_str());
      platform::close_socket(sss.sock);
      sss.sock = kInvalidSocket;
      return false;
    }
    traceEvent(TRACE_NORMAL, "supernode is listening on UDP %u (management)", mgmt_port);
    sss.mgmt_port = mgmt_port;
  }
  return true;
}

// Returns false when the loop must end.
bool receive_error(long rc, const std::error_code& err, int& resets) {
  traceEvent(TRACE_ERROR, "recvfrom() failed %d errno %d", static_cast<int>(rc), err.value());
  // Connection resets are tolerated up to kMaxConnectionResets in a row, and the loop zeroes the
  // count after each good batch; any other error ends the loop.
  if (err == std::errc::connection_reset && resets < kMaxConnectionResets) {
    ++resets;
    return true;
  }
  return false;
}

void run_loop(SupernodeState& sss, platform::Event& stop) {
  sss.start_time = now_seconds();
  read_own_addresses(sss, sss.start_time);
  // Published only once the start time and own addresses are set, just before the first wait.
  publish(&sss);
  platform::Waitable items[3] = {platform::Waitable::socket(sss.sock), platform::Waitable::of(stop),
                                 platform::Waitable::socket(sss.mgmt_sock)};
  // wait_any returns the index of the ready item: 0 is the main socket, 1 the stop event, 2 the
  // management socket, which is waited on only when it was opened.
  size_t n_items = sss.mgmt_sock == kInvalidSocket ? 2 : 3;
  uint8_t buf[kPacketBufferBytes];
  // Datagrams arrive and leave in batches: one system call for up to kRelayBatch each way.
  auto recv_buf = std::make_unique<uint8_t[]>(kRelayBatch * kPacketBufferBytes);
  auto sends = std::make_unique<RelaySendQueue>();
  platform::UdpMessage received[kRelayBatch];
  // From here on sendto_sock queues instead of sending; the queue lives only as long as this
  // function.
  sss.send_queue = sends.get();
  int resets = 0;
  for (;;) {
    int which = platform::wait_any(std::span(items, n_items));
    if (which != 0 && which != 2) break;  // stop event or a failed wait
    int64_t now = now_seconds();
    platform::NetAddress from;
    std::error_code err;
    if (which == 0) {
      long rc = platform::udp_recv_batch(sss.sock, recv_buf.get(), kPacketBufferBytes, kRelayBatch, received,
                                         kRelayBatch, err);
      if (rc < 0) {
        // A wakeup with nothing to read is not an error and does not count toward the reset limit.
        if (err == std::errc::operation_would_block) continue;
        if (receive_error(rc, err, resets)) continue;
        break;
      }
      resets = 0;
      for (long i = 0; i < rc; ++i)
        if (received[i].len > 0)
          process_udp(sss, to_peer_sock(received[i].peer), received[i].data, received[i].len, now);
      // Replies queued while handling the batch leave in one send before the next wait.
      flush_sends(sss, now);
    } else {
      long rc = platform::udp_recv_from(sss.mgmt_sock, buf, sizeof buf, from, err);
      if (rc < 0) {
        if (err == std::errc::operation_would_block) continue;
        if (receive_error(rc, err, resets)) continue;
        break;
      }
      // Any local user can send an empty datagram; it must not stop the server.
      if (rc == 0)
        traceEvent(TRACE_WARNING, "Empty management request ignored");
      else
        process_mgmt(sss, from, now);
      flush_sends(sss, now);
    }
    // Runs after every wake, but purge_edges does its work at most once per purge interval.
    purge_edges(sss, now);
    LearnedPeerTable.clear();
  }
  // Messages still queued when the loop breaks are sent before the queue is freed.
  flush_sends(sss, now_seconds());
  sss.send_queue = nullptr;  // the queue ends with this loop
}
}  // namespace

int sn_main(uint16_t main_port, uint16_t mgmt_port, platform::Event& stop) {
  start_sockets();
  auto sss = std::make_unique<SupernodeState>();
  sss->lport = main_port;
  traceEvent(TRACE_DEBUG, "traceLevel is %d", 4);
  if (!open_sockets(*sss, main_port, mgmt_port)) return -2;
  traceEvent(TRACE_NORMAL, "supernode started");
  run_loop(*sss, stop);

  traceEvent(TRACE_NORMAL, "supernode exiting");
  // Unpublished before the sockets close and the tables are cleared, so no snapshot can copy a
  // state being torn down; the clearing takes list_mu like every other change to the edge list.
  publish(nullptr);
  platform::close_socket(sss->sock);
  platform::close_socket(sss->mgmt_sock);
  sss->sock = sss->mgmt_sock = kInvalidSocket;
  std::lock_guard lock(sss->list_mu);
  sss->by_mac.clear();
  sss->communities.clear();
  sss->edges_per_sock.clear();
  sss->probation.clear();
  sss->edges.clear();
  return 0;
}

// g_running_mu is held for the whole copy, so sn_main cannot unpublish and free the state midway;
// the edge list is copied under the state's own list_mu.
std::optional<SupernodeSnapshot> snapshot_running_supernode() {
  std::lock_guard lock(g_running_mu);
  if (!g_running) return std::nullopt;
  SupernodeSnapshot snap;
  snap.port = g_running->lport;
  std::lock_guard list_lock(g_running->list_mu);
  snap.edges = g_running->edges;
  return snap;
}

}  // namespace cvpn
