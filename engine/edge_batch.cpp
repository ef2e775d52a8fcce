/*
 * Runs both batch directions of the packet path. A transmit worker's flush_frames_to_peers encodes
 * its gathered frames into PACKETs laid out back to back and picks each destination from the
 * worker's copy of the published TxView. It then makes one transform call and one socket send for
 * the whole batch. On the client thread, receive_datagrams takes a batch from the socket and
 * dispatches it with deferring set, so PACKET payloads are queued per transform slot by
 * queue_packet_payload. flush_packets_to_adapter decodes them in one call, and
 * write_frames_to_adapter writes them, joining segments into super-frames when the adapter's
 * offloads are on; flow_queue picks the adapter queue for each write.
 */
#include "engine/edge_batch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "engine/edge.h"
#include "engine/trace.h"

namespace cvpn {

namespace {

// Batches handled per wake of the client loop before its timers are looked at again.
constexpr int kReceiveBatchesPerWake = 4;

// The payload a transform makes of a frame of len bytes when it is known in advance, so the
// next PACKET can start right behind this one; 0 when it is not.
size_t expected_payload(uint16_t transform_id, size_t len) {
  // The null transform's payload is the frame itself: a 1400-byte frame gives 1400, so its PACKET
  // takes exactly its header plus 1400 bytes of the packets buffer.
  if (transform_id == TRANSFORM_ID_NULL) return len;
  if (transform_id == TRANSFORM_ID_TWOFISH) return twofish_payload_size(len);
  return 0;
}

// Made on the first receive and kept for the edge's life; coalesced_receive keeps its default of
// false, so receives use plain one-datagram slots.
RxBatch& rx_batch(EdgeState& eee) {
  // Receive coalescing stays off: over the links measured here the kernel rarely joins
  // datagrams, and its large slots cut the datagrams taken per call from 64 to 4.
  if (!eee.rx_batch) eee.rx_batch = std::make_shared<RxBatch>();
  return *eee.rx_batch;
}

// Writes the super-frame the coalescer holds, with its offload description, on the queue its flow
// maps to; a failed write is only logged and nothing is retried.
void write_pending_super_frame(EdgeState& eee, RxBatch& rx) {
  size_t len;
  FrameOffload off;
  const uint8_t* p = rx.coalescer.take(len, off);
  std::error_code err;
  if (write_adapter_queue(eee.device, flow_queue(p, len, eee.tx_queues), p, len, off, err) < 0)
    traceEvent(TRACE_WARNING, "Adapter write of %u bytes failed: %s", static_cast<unsigned>(len),
               err.message().c_str());
}

}  // namespace

namespace {
// Reads four bytes through memcpy, so any alignment of the frame works; the value is in host
// order, which only the hash below sees.
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

unsigned flow_queue(const uint8_t* frame, size_t len, unsigned queues) {
  if (queues <= 1 || len < 14) return 0;
  size_t at = 14;
  unsigned type = frame[12] << 8 | frame[13];
  if (type == 0x8100 && len >= 18) {  // one VLAN tag
    type = frame[16] << 8 | frame[17];
    at = 18;
  }
  uint32_t addrs = 0;
  unsigned proto = 0;
  size_t l4 = 0;
  bool ports = false;
  if (type == 0x0800 && len >= at + 20) {
    const uint8_t* ip = frame + at;
    addrs = load32(ip + 12) ^ load32(ip + 16);
    proto = ip[9];
    // The transport header starts after the IPv4 header, whose length in 32-bit words is the low
    // nibble of the first byte: 5 gives at + 20.
    l4 = at + (ip[0] & 15u) * 4;
    // Masks the more-fragments flag and all offset bits; only an unfragmented datagram, with or
    // without don't-fragment set, has its ports here.
    ports = (ip[6] & 0x3F) == 0 && ip[7] == 0;  // not a fragment: the ports are there
  } else if (type == 0x86DD && len >= at + 40) {
    const uint8_t* ip = frame + at;
    // Bytes 8 to 39 are the source and destination addresses, folded into one word. Extension
    // headers are not followed: proto is then the extension's type and the ports are left out.
    for (size_t i = 8; i < 40; i += 4) addrs ^= load32(ip + i);
    proto = ip[6];
    l4 = at + 40;
    ports = true;
  } else {
    return 0;
  }
  uint32_t port_bits = 0;
  // Ports count only for TCP and UDP, and only when all four port bytes lie inside the frame.
  if (ports && (proto == 6 || proto == 17) && len >= l4 + 4)
    port_bits = static_cast<uint32_t>(frame[l4] << 8 | frame[l4 + 1]) ^ (frame[l4 + 2] << 8 | frame[l4 + 3]);
  uint32_t x = addrs * 0x9E3779B1u ^ (port_bits | proto << 16) * 0x85EBCA77u;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  // Scales the mixed 32-bit value into 0..queues-1 without a division: x = 0x80000000 with 4
  // queues gives 2.
  return static_cast<unsigned>((static_cast<uint64_t>(x) * queues) >> 32);
}

// A malformed CVPN_QUEUES such as 12abc or 0 is logged and ignored; 32 is cut to
// platform::kMaxAdapterQueues.
unsigned edge_queue_count() {
  if (const char* v = std::getenv("CVPN_QUEUES"); v && *v) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (*end == 0 && n >= 1)
      return static_cast<unsigned>(std::min<unsigned long>(n, platform::kMaxAdapterQueues));
    traceEvent(TRACE_WARNING, "CVPN_QUEUES=%s is not a count: choosing the queues by the cores", v);
  }
  // Each transmit worker's frames also cost the kernel a core's share (the sending stack and
  // the UDP send), and the receiving client thread needs one: half the cores keeps them fed.
  // Beyond eight the flows rarely spread evenly enough to pay for another worker's batches.
  unsigned cores = std::thread::hardware_concurrency();
  // Worked: 2 cores give 1 queue, 6 give 3, and 16 or more give 8.
  if (cores <= 2) return 1;
  return std::min(cores / 2, 8u);
}

// Not locked: the slot is filled on first use, so calls must come before the workers' threads read
// it.
TxWorker& tx_worker(EdgeState& eee, unsigned q) {
  auto& w = eee.tx_workers[q];
  if (!w) {
    w = std::make_shared<TxWorker>();
    w->queue = q;
  }
  return *w;
}

void flush_frames_to_peers(EdgeState& eee, TxWorker& w) {
  TxBatch& tx = w.batch;
  size_t n = tx.count;
  // The batch is emptied before anything can fail, so frames dropped for lack of a forward
  // transform are not sent later either.
  tx.count = tx.in_used = tx.cut_used = 0;
  if (n == 0) return;
  eee.tx_view.refresh(w.view, w.view_version);
  const TxView& view = *w.view;
  // With null_transop set, the null slot is used whatever the view says.
  unsigned idx = eee.null_transop ? TRANSFORM_INDEX_NULL : view.tx_transop_idx;
  TransformOps& ops = eee.transop[idx];
  if (!ops.fwd) return;

  const CommonHeader hdr = edge_header(eee, MSG_TYPE_PACKET);
  MsgPacket msg;
  msg.src_mac = adapter_mac(eee);
  msg.transform = ops.transform_id;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t len = tx.frame_len[i];
    msg.dst_mac = MacAddress{};
    // The destination MAC is the frame's first six bytes; a frame shorter than six leaves the rest
    // zero.
    std::memcpy(msg.dst_mac.data(), tx.frame[i], len < 6 ? len : 6);
    uint8_t* pkt = tx.packets + at;
    size_t head = encode_PACKET(pkt, 0, hdr, msg);
    size_t room = expected_payload(ops.transform_id, len);
    // An unknown or oversized expected size falls back to the full payload room, so each PACKET
    // owns head plus room bytes and the next starts right after it.
    if (room == 0 || room > kPacketPayloadRoom) room = kPacketPayloadRoom;
    tx.msgs[i] = {tx.frame[i], len, pkt + head, room, 0};
    tx.direct[i] = find_peer_address(eee, view, msg.dst_mac, tx.dest[i]);
    at += head + room;
  }
  transform_fwd_batch(&ops, tx.msgs, n);

  size_t out = 0, direct = 0, relayed = 0;
  for (size_t i = 0; i < n; ++i) {
    const TransformMsg& m = tx.msgs[i];
    // Frames the transform failed on are neither counted nor sent.
    if (m.result <= 0) continue;
    ++(tx.direct[i] ? direct : relayed);
    // Counted as direct or relayed before this check, so frames to a non-IPv4 destination appear
    // in the counters but are not sent.
    if (tx.dest[i].family != kAfInet) continue;  // the edge sends over IPv4 only
    // The PACKET begins kPacketHeaderBytes before its payload, where encode_PACKET wrote the
    // header.
    uint8_t* pkt = m.out - kPacketHeaderBytes;
    tx.out[out++] = {pkt, kPacketHeaderBytes + static_cast<size_t>(m.result), to_net_address(tx.dest[i])};
  }
  // Counted once per batch: the workers share these counters.
  std::atomic_ref<uint64_t>(ops.tx_cnt).fetch_add(direct + relayed, std::memory_order_relaxed);
  if (direct) eee.stats.tx_p2p.fetch_add(direct, std::memory_order_relaxed);
  if (relayed) eee.stats.tx_sup.fetch_add(relayed, std::memory_order_relaxed);
  std::error_code err;
  // A short send is logged, not retried; the datagrams not sent are lost.
  if (out && platform::udp_send_batch(eee.udp_sock, tx.out, out, err) < static_cast<long>(out))
    traceEvent(TRACE_ERROR, "sendto failed (%d) %s", err.value(), err.message().c_str());
}

bool receive_datagrams(EdgeState& eee, int64_t now) {
  RxBatch& rx = rx_batch(eee);
  size_t slot_bytes = rx.coalesced_receive ? platform::kCoalescedSlotBytes : kPacketBufferBytes;
  size_t slots = rx.coalesced_receive ? RxBatch::kCoalescedSlots : RxBatch::kPlainSlots;
  std::error_code err;
  long n =
      platform::udp_recv_batch(eee.udp_sock, rx.datagrams, slot_bytes, slots, rx.got, std::size(rx.got), err);
  if (n < 0) {
    if (err != std::errc::operation_would_block)
      traceEvent(TRACE_ERROR, "recvfrom() failed errno %d", err.value());
    return false;
  }
  // While deferring is set, PACKET payloads met during dispatch are queued rather than decoded one
  // at a time.
  rx.deferring = true;
  for (long i = 0; i < n; ++i) {
    PeerSock sender = to_peer_sock(rx.got[i].peer);
    sender.family = kAfInet;
    process_datagram(eee, rx.got[i].data, rx.got[i].len, sender, now);
  }
  rx.deferring = false;
  // Decodes and writes what the batch queued before the next receive reuses the datagram buffers
  // the payloads were handed from.
  flush_packets_to_adapter(eee);
  return true;
}

void receive_ready_datagrams(EdgeState& eee, int64_t now) {
  // Stops at the first empty receive or after kReceiveBatchesPerWake batches, so the loop's timers
  // still run under steady load.
  for (int i = 0; i < kReceiveBatchesPerWake && receive_datagrams(eee, now); ++i) {
  }
}

bool deferring_packets(const EdgeState& eee) { return eee.rx_batch && eee.rx_batch->deferring; }

void queue_packet_payload(EdgeState& eee, unsigned slot, const uint8_t* payload, size_t len) {
  RxBatch& rx = *eee.rx_batch;
  // A batch holds one transform slot: slots A, A, B flush the two A payloads before B is queued; a
  // full batch also flushes.
  if (rx.count == kBatchFrames || (rx.count && rx.slot != slot)) flush_packets_to_adapter(eee);
  rx.slot = slot;
  // Each payload decodes into its own frames row of kPacketBufferBytes.
  rx.msgs[rx.count] = {payload, len, rx.frames[rx.count], kPacketBufferBytes, 0};
  ++rx.count;
}

void flush_packets_to_adapter(EdgeState& eee) {
  RxBatch& rx = *eee.rx_batch;
  size_t n = rx.count;
  rx.count = 0;
  if (n == 0) return;
  TransformOps& ops = eee.transop[rx.slot];
  transform_rev_batch(&ops, rx.msgs, n);
  // Counts every queued payload, including ones the decode rejects.
  ops.rx_cnt += n;
  write_frames_to_adapter(eee, rx, rx.msgs, n);
}

void write_frames_to_adapter(EdgeState& eee, RxBatch& rx, const TransformMsg* msgs, size_t n) {
  bool join = adapter_offloads_active(eee.device);
  for (size_t i = 0; i < n; ++i) {
    if (msgs[i].result <= 0) continue;
    const uint8_t* frame = msgs[i].out;
    size_t len = static_cast<size_t>(msgs[i].result);
    traceEvent(TRACE_INFO, "sending to TAP %u", static_cast<unsigned>(len));
    if (join) {
      auto r = rx.coalescer.add(frame, len);
      // flush_first means the frame cannot join what is held: the held super-frame goes out and
      // the frame starts a new one.
      if (r == FrameCoalescer::Result::flush_first) {
        write_pending_super_frame(eee, rx);
        r = rx.coalescer.add(frame, len);
      }
      if (r == FrameCoalescer::Result::added) continue;
      // A frame that cannot be joined is written alone, after any held super-frame, so frames keep
      // their order on the adapter.
      if (rx.coalescer.pending()) write_pending_super_frame(eee, rx);
    }
    std::error_code err;
    write_adapter_queue(eee.device, flow_queue(frame, len, eee.tx_queues), frame, len, FrameOffload{}, err);
  }
  // Nothing stays held after a batch: the last super-frame is written before returning.
  if (rx.coalescer.pending()) write_pending_super_frame(eee, rx);
}

}  // namespace cvpn
