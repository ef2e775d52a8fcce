// Batches of the edge's packet path: a transmit worker per adapter queue gathers the frames its
// queue has ready (super-frames cut to MTU frames), encodes them in one transform call and
// sends them in one socket call; the client thread receives what the socket has queued,
// decodes the PACKETs of one transform together and writes consecutive TCP segments of a flow
// as one super-frame. Each batch is allocated once per edge and used by one thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/device.h"
#include "engine/offload.h"
#include "engine/transform.h"
#include "engine/wire.h"
#include "platform/socket.h"

namespace cvpn {

struct EdgeState;
struct TxView;

// Frames per batch: one system call each way moves up to this many.
inline constexpr size_t kBatchFrames = 64;

struct TxBatch {
  // Frames as read (plain ones stay where they were read) and the frames cut from super-frames.
  uint8_t in[kBatchFrames * kAdapterFrameMax + platform::kMaxSuperFrame];
  size_t in_used = 0;
  uint8_t cut[kBatchFrames][kAdapterFrameMax];
  size_t cut_used = 0;
  const uint8_t* frame[kBatchFrames];
  size_t frame_len[kBatchFrames];
  size_t count = 0;
  // PACKETs, back to back so that equal-sized ones to one peer can leave as one send.
  uint8_t packets[kBatchFrames * kPacketBufferBytes];
  TransformMsg msgs[kBatchFrames];
  PeerSock dest[kBatchFrames];
  bool direct[kBatchFrames];
  platform::UdpMessage out[kBatchFrames];
  SuperFrameSplitter splitter;
};

// One transmit worker: reads one adapter queue and sends what it reads. Everything here
// belongs to the worker's thread; what it shares with the others (the socket, the transforms,
// the published TxView, the counters) is read-only or atomic.
struct TxWorker {
  unsigned queue = 0;
  TxBatch batch;
  // The worker's copy of the published view, brought up to date once per batch.
  std::shared_ptr<const TxView> view;
  uint64_t view_version = 0;
  unsigned read_errors = 0;  // reads failed in a row
};

// The adapter queue a frame from a peer is written on, out of `queues`: the same for both
// directions of a TCP or UDP flow (addresses and ports taken without their order), 0 for what
// is not IP. A multi-queue TAP sends a flow's frames out on the queue the flow's frames were
// last written on, so this choice spreads the flows over the transmit workers as well.
unsigned flow_queue(const uint8_t* frame, size_t len, unsigned queues);

// Queues the edge asks its adapter for: CVPN_QUEUES=N (1..16) when set, otherwise one on a
// machine with two cores or fewer and half the cores, at most 8, on a larger one.
unsigned edge_queue_count();

struct RxBatch {
  // Receive slots: large ones when the socket coalesces datagrams, one datagram each otherwise.
  static constexpr size_t kCoalescedSlots = 4;
  static constexpr size_t kPlainSlots = kBatchFrames;
  uint8_t datagrams[kCoalescedSlots * platform::kCoalescedSlotBytes];
  platform::UdpMessage got[kCoalescedSlots * platform::kMaxSegmentsPerBuffer];
  bool coalesced_receive = false;
  // PACKET payloads waiting to be decoded, all of one transform slot.
  TransformMsg msgs[kBatchFrames];
  size_t count = 0;
  unsigned slot = 0;
  uint8_t frames[kBatchFrames][kPacketBufferBytes];
  bool deferring = false;  // set while a received batch is dispatched
  FrameCoalescer coalescer;
};

// The transmit worker of adapter queue q, made on first use (before the workers' threads start).
TxWorker& tx_worker(EdgeState& eee, unsigned q);
// Reads the frames the worker's queue has ready (waiting for the first) and sends them as PACKETs.
void send_adapter_frames(EdgeState& eee, TxWorker& w);
// Adds one frame read from the adapter to the worker's batch (multicast filter included).
void queue_frame_for_peers(EdgeState& eee, TxWorker& w, const uint8_t* frame, size_t len);
// Encodes and sends every frame of the worker's batch.
void flush_frames_to_peers(EdgeState& eee, TxWorker& w);

// Receives and dispatches what the socket has queued; false when nothing was.
bool receive_datagrams(EdgeState& eee, int64_t now);
// A few receive batches, as long as datagrams keep coming (the client loop's socket wake).
void receive_ready_datagrams(EdgeState& eee, int64_t now);
// True while a received batch is dispatched: PACKET payloads are then queued, not written.
bool deferring_packets(const EdgeState& eee);
// Queues a PACKET payload for decoding with transform slot `slot`.
void queue_packet_payload(EdgeState& eee, unsigned slot, const uint8_t* payload, size_t len);
// Decodes the queued payloads and writes the frames to the adapter.
void flush_packets_to_adapter(EdgeState& eee);
// Writes decoded frames to the adapter, joining TCP segments when the adapter takes super-frames.
void write_frames_to_adapter(EdgeState& eee, RxBatch& rx, const TransformMsg* msgs, size_t n);

}  // namespace cvpn
