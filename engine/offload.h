// Offloaded frames at the adapter: the device hands over TCP/UDP super-frames that the edge cuts
// into frames of the adapter MTU before they are wrapped in PACKETs, and takes super-frames
// built from consecutive segments of one TCP flow received from peers. The wire carries
// ordinary frames either way. Nothing here allocates; buffers are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/adapter_device.h"

namespace cvpn {

using platform::FrameOffload;

// The Internet checksum (ones' complement sum, not complemented) of len bytes, folded to 16
// bits and added to sum.
uint32_t checksum_add(uint32_t sum, const uint8_t* data, size_t len);
uint16_t checksum_fold(uint32_t sum);

// Completes the transport checksum a frame's offload record asks for, in place. False when
// the record points outside the frame.
bool complete_checksum(uint8_t* frame, size_t len, const FrameOffload& off);

// Cuts one super-frame into frames, one at a time, each with its own IP length, IPv4 id and
// header checksum, TCP sequence number and flags, and a full transport checksum.
class SuperFrameSplitter {
 public:
  // False for a super-frame whose headers do not hold together (it is dropped).
  bool start(const uint8_t* frame, size_t len, const FrameOffload& off);
  // Writes the next frame into out (room for kMaxAdapterFrame bytes); its length, 0 when done.
  size_t next(uint8_t* out);
  size_t count() const { return segments_; }

 private:
  const uint8_t* frame_ = nullptr;
  size_t l3_ = 0, l4_ = 0, headers_ = 0, payload_ = 0, mss_ = 0, segments_ = 0, index_ = 0;
  bool v6_ = false, tcp_ = false;
};

// Joins consecutive in-order TCP segments of one flow (same addresses, ports, options and
// acknowledgement, only ACK and a final PSH set, checksum valid) into one super-frame, and
// likewise equal-sized UDP datagrams of one flow (a shorter one ends the run).
class FrameCoalescer {
 public:
  // Most segments in one super-frame.
  static constexpr size_t kMaxSegments = 64;

  // True when frame joined the pending super-frame (or started one). False when the caller
  // must take() what is pending first (add again afterwards) or write the frame as it is.
  enum class Result { added, flush_first, not_coalescable };
  Result add(const uint8_t* frame, size_t len);
  bool pending() const { return len_ != 0; }
  // The pending super-frame and its offload record (a lone segment goes as a plain frame);
  // valid until the next add. Leaves nothing pending.
  const uint8_t* take(size_t& len, FrameOffload& off);

 private:
  uint8_t buf_[platform::kMaxSuperFrame];
  size_t len_ = 0, l3_ = 0, l4_ = 0, headers_ = 0, mss_ = 0, segments_ = 0;
  bool v6_ = false, udp_ = false, closed_ = false;  // closed_: the last segment was short or had PSH
  uint32_t next_seq_ = 0;
  uint16_t next_id_ = 0;
};

}  // namespace cvpn
