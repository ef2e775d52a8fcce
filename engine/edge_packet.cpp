// Frames through a running edge: adapter to peers on the transmit workers (one per adapter
// queue), datagrams to the adapter and the tables on the client thread.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "engine/edge.h"
#include "engine/edge_batch.h"
#include "engine/engine_control.h"
#include "engine/peer_records.h"
#include "engine/text.h"
#include "engine/trace.h"

namespace cvpn {

namespace {
bool reader_should_run(const EdgeState& eee) {
  return ClientRunState.load(std::memory_order_relaxed) == kClientRun &&
         !eee.reader_stop.load(std::memory_order_relaxed) &&
         !eee.adapter_gone.load(std::memory_order_relaxed);
}

// Read errors that mean the interface no longer exists (deleted, or its driver gone): no
// later read can succeed.
bool adapter_gone_error(const std::error_code& err) {
  if (err == std::errc::bad_file_descriptor || err == std::errc::no_such_device ||
      err == std::errc::no_such_device_or_address)
    return true;
#ifdef EBADFD
  if (err.value() == EBADFD && err.category() == std::generic_category()) return true;
#endif
  return false;
}

// A read that keeps failing is retried after a pause that doubles up to a second, and logged
// when the count of failures in a row reaches a power of two, so a lasting error costs
// neither a core nor the log. Returns early when the edge stops.
void back_off_after_read_error(EdgeState& eee, TxWorker& w, const std::error_code& err) {
  unsigned n = ++w.read_errors;
  if ((n & (n - 1)) == 0) {
    std::printf("Adapter read failed: error %d\n", err.value());
    traceEvent(TRACE_WARNING, "read()=%d [%d/%s] (%u in a row, queue %u)", -1, err.value(),
               err.message().c_str(), n, w.queue);
  }
  int wait_ms = n >= 11 ? kReaderMaxBackoffMs : std::min(kReaderMaxBackoffMs, 1 << (n - 1));
  for (int waited = 0; waited < wait_ms && reader_should_run(eee); waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, wait_ms - waited)));
}

// Transform id to slot; -1 for an id without one.
int slot_of_transform(uint16_t id) {
  switch (id) {
    case TRANSFORM_ID_NULL:
      return TRANSFORM_INDEX_NULL;
    case TRANSFORM_ID_TWOFISH:
      return TRANSFORM_INDEX_TWOFISH;
    case TRANSFORM_ID_AESCBC:
      return TRANSFORM_INDEX_AESCBC;
    default:
      return -1;
  }
}

// IPv4 multicast below 01:00:5E:80 and every IPv6 multicast.
bool dropped_multicast(const uint8_t* frame) {
  if (frame[0] == 0x33 && frame[1] == 0x33) return true;
  return frame[0] == 0x01 && frame[1] == 0x00 && frame[2] == 0x5E && frame[3] < 0x80;
}

std::string community_text(const uint8_t* name) {
  size_t n = 0;
  while (n < 16 && name[n]) ++n;
  return std::string(reinterpret_cast<const char*>(name), n);
}
}  // namespace

namespace {
void run_tx_worker(EdgeState& eee, TxWorker& w) {
  while (reader_should_run(eee)) {
    try {
      send_adapter_frames(eee, w);
    } catch (...) {
    }
  }
}
}  // namespace

void tunReadThread(EdgeState& eee) {
  // Every worker is made before any thread starts: the threads only read the worker table.
  const unsigned queues = std::clamp(eee.tx_queues, 1u, platform::kMaxAdapterQueues);
  for (unsigned q = 0; q < queues; ++q) tx_worker(eee, q);
  std::thread others[platform::kMaxAdapterQueues];
  for (unsigned q = 1; q < queues; ++q) {
    try {
      others[q] = std::thread([&eee, q] { run_tx_worker(eee, *eee.tx_workers[q]); });
    } catch (const std::system_error& e) {
      // A queue nobody reads would swallow the flows the kernel puts on it: the edge stops.
      traceEvent(TRACE_ERROR, "No thread for adapter queue %u (%s): the edge stops", q, e.what());
      eee.reader_stop = true;
      ClientStopEvent.set();
      break;
    }
  }
  run_tx_worker(eee, *eee.tx_workers[0]);
  for (auto& t : others)
    if (t.joinable()) t.join();
  // The edge is stopping: what its supernode listed belongs to its community and goes with it.
  LearnedPeerTable.clear();
  ClientRunState.store(kClientReaderEnded);
  traceEvent(TRACE_NORMAL, "tunReadThread exiting");
  // Without its adapter the edge has nothing to carry: wake the client thread so it ends.
  if (eee.adapter_gone.load()) ClientStopEvent.set();
}

namespace {
// Cuts a super-frame into the batch's frames, sending full batches on the way.
void queue_super_frame(EdgeState& eee, TxWorker& w, const uint8_t* frame, size_t len,
                       const FrameOffload& off) {
  TxBatch& tx = w.batch;
  if (!tx.splitter.start(frame, len, off)) {
    traceEvent(TRACE_WARNING, "Dropped a malformed offloaded frame of %u bytes", static_cast<unsigned>(len));
    return;
  }
  for (;;) {
    if (tx.count == kBatchFrames || tx.cut_used == kBatchFrames) flush_frames_to_peers(eee, w);
    size_t n = tx.splitter.next(tx.cut[tx.cut_used]);
    if (n == 0) return;
    queue_frame_for_peers(eee, w, tx.cut[tx.cut_used++], n);
  }
}

// Reads one frame of the worker's queue into its batch, waiting for it when wait is set. False
// when nothing more is to be read now: none queued, an error (handled here), or the edge stopping.
bool read_into_batch(EdgeState& eee, TxWorker& w, bool wait) {
  TxBatch& tx = w.batch;
  uint8_t* at = tx.in + tx.in_used;
  FrameOffload off;
  std::error_code err;
  long len = read_adapter_queue(eee.device, w.queue, at, sizeof tx.in - tx.in_used, off, wait, err);
  if (!reader_should_run(eee)) return false;
  if (len < 0 && err == std::errc::operation_would_block) return false;
  if (len < 0 && adapter_gone_error(err)) {
    traceEvent(TRACE_ERROR, "Adapter %s is gone (read: %s): the edge stops",
               eee.device.connection_name.c_str(), err.message().c_str());
    eee.adapter_gone = true;
    // The other workers may wait on queues of their own: the client thread's stop wakes them.
    ClientStopEvent.set();
    return false;
  }
  if (len < 0 && err != std::errc::operation_canceled && err != std::errc::message_size) {
    flush_frames_to_peers(eee, w);
    back_off_after_read_error(eee, w, err);
    return false;
  }
  w.read_errors = 0;
  if (len < 1) {
    traceEvent(TRACE_DEBUG, "read()=%d [%d/%s]", static_cast<int>(len), err.value(), err.message().c_str());
    return false;
  }
  size_t n = static_cast<size_t>(len);
  if (off.segments != FrameOffload::kNone) {
    queue_super_frame(eee, w, at, n, off);
    return true;
  }
  if (n > kAdapterFrameMax) return true;  // only a super-frame may be longer
  if (off.needs_checksum && !complete_checksum(at, n, off)) return true;
  tx.in_used += n;
  queue_frame_for_peers(eee, w, at, n);
  return true;
}
}  // namespace

void send_adapter_frames(EdgeState& eee, TxWorker& w) {
  if (!reader_should_run(eee)) return;
  TxBatch& tx = w.batch;
  // Wait for one frame, then take what else is queued: one send for the lot.
  if (read_into_batch(eee, w, true))
    while (tx.count < kBatchFrames && sizeof tx.in - tx.in_used >= platform::kMaxSuperFrame &&
           read_into_batch(eee, w, false)) {
    }
  flush_frames_to_peers(eee, w);
}

void read_frame_from_adapter(EdgeState& eee, uint8_t*) { send_adapter_frames(eee, tx_worker(eee, 0)); }

void queue_frame_for_peers(EdgeState& eee, TxWorker& w, const uint8_t* frame, size_t len) {
  if (eee.drop_multicast && len >= 14 && dropped_multicast(frame)) return;
  TxBatch& tx = w.batch;
  tx.frame[tx.count] = frame;
  tx.frame_len[tx.count] = len;
  ++tx.count;
}

void send_frame_to_peer(EdgeState& eee, const uint8_t* frame, size_t len) {
  std::shared_ptr<const TxView> held = eee.tx_view.load();
  const TxView& view = *held;
  unsigned idx = eee.null_transop ? TRANSFORM_INDEX_NULL : view.tx_transop_idx;
  TransformOps& ops = eee.transop[idx];

  uint8_t pkt[kPacketBufferBytes];
  const CommonHeader hdr = edge_header(eee, MSG_TYPE_PACKET);
  MsgPacket msg;
  msg.src_mac = adapter_mac(eee);
  std::memcpy(msg.dst_mac.data(), frame, len < 6 ? len : 6);
  msg.transform = ops.transform_id;
  size_t idx_out = encode_PACKET(pkt, 0, hdr, msg);
  traceEvent(TRACE_DEBUG, "encoded PACKET header of size=%u transform %u (idx=%u)",
             static_cast<unsigned>(idx_out), ops.transform_id, idx);
  if (!ops.fwd) return;
  int payload = ops.fwd(&ops, pkt + idx_out, kPacketPayloadRoom, frame, len);
  if (payload <= 0) return;
  std::atomic_ref<uint64_t>(ops.tx_cnt).fetch_add(1, std::memory_order_relaxed);

  PeerSock dest;
  if (find_peer_address(eee, view, msg.dst_mac, dest))
    eee.stats.tx_p2p.fetch_add(1, std::memory_order_relaxed);
  else
    eee.stats.tx_sup.fetch_add(1, std::memory_order_relaxed);
  edge_sendto(eee.udp_sock, pkt, idx_out + static_cast<size_t>(payload), dest);
}

int find_peer_address(const EdgeState& eee, const TxView& view, const MacAddress& mac, PeerSock& out) {
  char mb[32], sb[64];
  traceEvent(TRACE_DEBUG, "Searching destination peer for MAC %s", format_mac(mac, mb));
  auto it = view.peers.find(mac);
  int found = it != view.peers.end();
  out = found ? it->second : eee.supernode;
  traceEvent(TRACE_DEBUG, "find_peer_address (%s) -> [%s]", format_mac(mac, mb), format_sock(out, sb));
  return found;
}

bool receive_datagram(EdgeState& eee, int64_t now) {
  // One datagram at a time: the single-frame path the batches are checked against.
  uint8_t buf[kPacketBufferBytes];
  platform::NetAddress from;
  std::error_code err;
  long len = platform::udp_recv_from(eee.udp_sock, buf, sizeof buf, from, err);
  if (len < 0) {
    if (err != std::errc::operation_would_block)
      traceEvent(TRACE_ERROR, "recvfrom() failed errno %d", err.value());
    return false;
  }
  PeerSock sender = to_peer_sock(from);
  sender.family = kAfInet;
  process_datagram(eee, buf, static_cast<size_t>(len), sender, now);
  return true;
}

void process_datagram(EdgeState& eee, const uint8_t* buf, size_t len, const PeerSock& sender, int64_t now) {
  char sb[64], ob[64], m1[32], m2[32];
  traceEvent(TRACE_INFO, "### Rx overlay UDP (%d) from %s", static_cast<int>(len), format_sock(sender, sb));
  Reader r{buf, len};
  CommonHeader hdr;
  if (decode_common(hdr, r) != 0) {
    if (eee.malformed_log.hit(now))
      traceEvent(TRACE_ERROR, "Failed to decode common section in overlay UDP (%llu more since)",
                 static_cast<unsigned long long>(eee.malformed_log.suppressed()));
    return;
  }
  if (hdr.community != eee.community_name) {
    if (eee.community_log.hit(now))
      traceEvent(TRACE_WARNING, "Received packet with invalid community (%llu more since the last warning)",
                 static_cast<unsigned long long>(eee.community_log.suppressed()));
    return;
  }
  bool from_sn = hdr.flags & FLAG_FROM_SUPERNODE;
  MacAddress own;
  std::memcpy(own.data(), eee.device.mac, 6);
  switch (hdr.pc) {
    case MSG_TYPE_PACKET: {
      MsgPacket pkt;
      decode_PACKET(pkt, hdr, r);
      const PeerSock& origin = pkt.sock.family ? pkt.sock : sender;
      traceEvent(TRACE_INFO, "Rx PACKET from %s (%s)", format_sock(sender, sb), format_sock(origin, ob));
      handle_PACKET(eee, hdr, pkt, origin, buf + r.index, r.remaining, now);
      break;
    }
    case MSG_TYPE_REGISTER: {
      MsgRegister reg;
      decode_REGISTER(reg, hdr, r);
      const PeerSock& origin = reg.sock.family ? reg.sock : sender;
      traceEvent(TRACE_INFO, "Rx REGISTER src=%s dst=%s from peer %s (%s)", format_mac(reg.src_mac, m1),
                 format_mac(reg.dst_mac, m2), format_sock(sender, sb), format_sock(origin, ob));
      if (reg.dst_mac == own) {
        if (eee.known_index.count(reg.src_mac))
          update_peer_address(eee, from_sn, reg.src_mac, origin, now);
        else
          try_send_register(eee, reg.src_mac, origin, now);
      }
      send_register_ack(eee, origin, reg);
      break;
    }
    case MSG_TYPE_REGISTER_ACK: {
      MsgRegisterAck ack;
      decode_REGISTER_ACK(ack, hdr, r);
      const PeerSock& origin = ack.sock.family ? ack.sock : sender;
      traceEvent(TRACE_INFO, "Rx REGISTER_ACK src=%s dst=%s from peer %s (%s)", format_mac(ack.src_mac, m1),
                 format_mac(ack.dst_mac, m2), format_sock(sender, sb), format_sock(origin, ob));
      set_peer_operational(eee, ack.src_mac, sender, ack.cookie, now);
      break;
    }
    case MSG_TYPE_PEER_LIST:
    case MSG_TYPE_REGISTER_SUPER_ACK:
      // Only our supernode speaks for the supernode.
      if (!from_supernode_address(eee, sender)) {
        if (eee.not_supernode_log.hit(now))
          traceEvent(TRACE_WARNING,
                     "Rx type %d from %s, which is not the supernode: ignored (%llu more since)", hdr.pc,
                     format_sock(sender, sb),
                     static_cast<unsigned long long>(eee.not_supernode_log.suppressed()));
        break;
      }
      if (hdr.pc == MSG_TYPE_PEER_LIST)
        store_peer_list(buf + r.index, r.remaining, now);
      else
        accept_register_super_ack(eee, hdr, r, sender, now);
      break;
    default:
      if (eee.malformed_log.hit(now))
        traceEvent(TRACE_WARNING, "Unable to handle packet type %d: ignored (%llu more since)", hdr.pc,
                   static_cast<unsigned long long>(eee.malformed_log.suppressed()));
      break;
  }
}

int handle_PACKET(EdgeState& eee, const CommonHeader& hdr, const MsgPacket& pkt, const PeerSock& origin,
                  const uint8_t* payload, size_t len, int64_t now) {
  traceEvent(TRACE_DEBUG, "handle_PACKET size %u transform %u", static_cast<unsigned>(len), pkt.transform);
  // The transform is checked before anything is recorded: a frame this edge would drop must
  // leave its tables as they were.
  int slot = slot_of_transform(pkt.transform);
  if (slot < 0) {
    traceEvent(TRACE_ERROR, "handle_PACKET dropped unknown transform enum %u", pkt.transform);
    return -1;
  }
  // With a password, frames in the clear are refused: anyone who knows the community name
  // could otherwise put frames on this LAN.
  if (slot == TRANSFORM_INDEX_NULL && !eee.null_transop) {
    traceEvent(TRACE_DEBUG, "handle_PACKET dropped unencrypted frame");
    return -1;
  }
  TransformOps& ops = eee.transop[slot];
  if (!ops.rev) return -1;

  bool from_sn = hdr.flags & FLAG_FROM_SUPERNODE;
  if (from_sn) {
    eee.stats.rx_sup.fetch_add(1, std::memory_order_relaxed);
    eee.last_sup.store(now, std::memory_order_relaxed);
  } else {
    eee.stats.rx_p2p.fetch_add(1, std::memory_order_relaxed);
    eee.last_p2p.store(now, std::memory_order_relaxed);
  }
  if (eee.known_index.count(pkt.src_mac))
    update_peer_address(eee, from_sn, pkt.src_mac, origin, now);
  else
    try_send_register(eee, pkt.src_mac, origin, now);

  if (deferring_packets(eee)) {
    queue_packet_payload(eee, static_cast<unsigned>(slot), payload, len);
    return 0;
  }
  uint8_t frame[kPacketBufferBytes];
  int n = ops.rev(&ops, frame, sizeof frame, payload, len);
  ++ops.rx_cnt;
  if (n <= 0) return -1;
  traceEvent(TRACE_INFO, "sending to TAP %u", static_cast<unsigned>(n));
  std::error_code err;
  long written = write_adapter_queue(eee.device, flow_queue(frame, static_cast<size_t>(n), eee.tx_queues),
                                     frame, static_cast<size_t>(n), FrameOffload{}, err);
  return written == n ? 0 : -1;
}

bool from_supernode_address(const EdgeState& eee, const PeerSock& sender) {
  return sender.family == eee.supernode.family && sender.port == eee.supernode.port &&
         std::memcmp(sender.addr, eee.supernode.addr, 4) == 0;
}

void store_peer_list(const uint8_t* body, size_t remaining, int64_t now) {
  Reader r{body, remaining};
  PeerListEntry e;
  while (decode_peer_list_entry(e, r)) {
    uint32_t key = ipv4_key(e.lan_ip);
    if (key == 0 || key == 0xFFFFFFFFu) continue;
    PeerRecord rec;
    rec.mac = e.mac;
    rec.community = community_text(e.name.data());
    rec.last_seen = static_cast<int64_t>(e.last_seen);
    rec.remote_address = format_ipv4(e.remote_ip);
    rec.lan_address = format_ipv4(e.lan_ip);
    LearnedPeerTable.insert(key, std::move(rec), now);
  }
}

}  // namespace cvpn
