// Payload transforms: how a PACKET's Ethernet frame is carried (in the clear, Twofish, AES).
// Each transform is one object with a table of operation slots; the edge keeps one per kind,
// sends with the one that can transmit and receives with whichever one a PACKET names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/twofish.h"

namespace cvpn {

// Transform ids as carried in the PACKET header.
enum TransformId : uint16_t {
  TRANSFORM_ID_NULL = 1,
  TRANSFORM_ID_TWOFISH = 2,
  TRANSFORM_ID_AESCBC = 3,
};

// Where the edge keeps each transform object.
enum TransformIndex : unsigned {
  TRANSFORM_INDEX_NULL = 0,
  TRANSFORM_INDEX_TWOFISH = 1,
  TRANSFORM_INDEX_AESCBC = 2,
};

// "Valid until" of a spec that never expires.
inline constexpr int64_t kTimeForever = INT64_MAX;

inline constexpr size_t kCipherSpecDataMax = 256;

// One key description: transform, validity and key data.
struct CipherSpec {
  uint16_t transform;
  int64_t valid_from;   // seconds since 1970
  int64_t valid_until;  // seconds since 1970
  uint16_t data_size;   // bytes used in data
  char data[kCipherSpecDataMax];
};

// What a transform's tick reports.
struct TransformStatus {
  uint8_t can_transmit;
  CipherSpec tx_spec;
};

// One message of a batch: its input, where its output goes, and, once the batch call returns,
// what fwd or rev would have returned for it alone (the output length; 0 or below: failed).
struct TransformMsg {
  const uint8_t* in;
  size_t in_len;
  uint8_t* out;
  size_t out_size;
  int result;
};

// One transform object. fwd and rev write at most out_size bytes to out and return the output
// length; a result of 0 or below is a failure (logged by the transform). No operation
// allocates per packet. A zero-filled object has no operations; call a setup first.
struct TransformOps {
  void* priv;  // owned by the object, released by deinit
  uint16_t transform_id;
  uint64_t tx_cnt;  // PACKETs sent with this object (counted by the edge)
  uint64_t rx_cnt;  // PACKETs received with this object (counted by the edge)

  // Releases the private state; returns 0. The object may be set up again afterwards.
  int (*deinit)(TransformOps* self);
  // Adds a key: 0 on success, non-zero on failure.
  int (*addspec)(TransformOps* self, const CipherSpec* spec);
  // Chooses what to send with at time now (seconds since 1970) and reports whether it can.
  TransformStatus (*tick)(TransformOps* self, int64_t now);
  // Frame to payload.
  int (*fwd)(TransformOps* self, uint8_t* out, size_t out_size, const uint8_t* in, size_t in_len);
  // Payload to frame; any input is safe, malformed ones are refused.
  int (*rev)(TransformOps* self, uint8_t* out, size_t out_size, const uint8_t* in, size_t in_len);
  // Several messages at once, each with the result fwd or rev gives it alone (a failed message
  // does not stop the others); returns how many succeeded. Outputs must not overlap any input
  // or each other. May be null; transform_fwd_batch and transform_rev_batch then loop.
  size_t (*fwd_batch)(TransformOps* self, TransformMsg* msgs, size_t count);
  size_t (*rev_batch)(TransformOps* self, TransformMsg* msgs, size_t count);
};

// The batch slots, or a loop over the single-message slot where an object has none.
inline size_t transform_fwd_batch(TransformOps* ops, TransformMsg* msgs, size_t count) {
  if (ops->fwd_batch) return ops->fwd_batch(ops, msgs, count);
  size_t ok = 0;
  for (size_t i = 0; i < count; ++i) {
    TransformMsg& m = msgs[i];
    m.result = ops->fwd ? ops->fwd(ops, m.out, m.out_size, m.in, m.in_len) : -1;
    ok += m.result > 0;
  }
  return ok;
}

inline size_t transform_rev_batch(TransformOps* ops, TransformMsg* msgs, size_t count) {
  if (ops->rev_batch) return ops->rev_batch(ops, msgs, count);
  size_t ok = 0;
  for (size_t i = 0; i < count; ++i) {
    TransformMsg& m = msgs[i];
    m.result = ops->rev ? ops->rev(ops, m.out, m.out_size, m.in, m.in_len) : -1;
    ok += m.result > 0;
  }
  return ok;
}

// Releases what a set-up object holds through its deinit slot and leaves it without private
// state. Every setup below starts with this, so an object must be zero-filled or set up
// before its first setup.
inline void release_transform(TransformOps* ops) {
  if (ops->deinit) ops->deinit(ops);
  ops->priv = nullptr;
}

// ---- Null transform ----

// Frames travel as they are. Always returns 0.
int setup_null_transform(TransformOps* ops);

// ---- Twofish transform ----

inline constexpr size_t kTwofishMaxSA = 32;
inline constexpr uint8_t kTwofishVersion = 1;
// Version byte and SA id in front of the ciphertext.
inline constexpr size_t kTwofishHeaderSize = 5;
// Random number in front of the frame, inside the ciphertext.
inline constexpr size_t kTwofishPrefixSize = 4;
// Largest plaintext (prefix and frame) and so the largest ciphertext.
inline constexpr size_t kTwofishMaxPlain = 2048;

// The payload size of a frame of in_len bytes (the ciphertext is at least one block).
constexpr size_t twofish_payload_size(size_t in_len) {
  size_t plain = in_len + kTwofishPrefixSize;
  return kTwofishHeaderSize + (plain < kTwoFishBlockSize ? kTwoFishBlockSize : plain);
}

// One security association: a key with its validity and the two ciphers made from it.
struct TwofishSA {
  CipherSpec spec;
  uint32_t sa_id;
  TwoFishContext* enc_tf;  // sending
  TwoFishContext* dec_tf;  // receiving
};

struct TwofishSAState {
  // Index of the SA used for sending; -1 once released. Set by the tick on the edge's thread
  // while its adapter reader thread encodes with it.
  std::atomic<int32_t> tx_sa;
  uint64_t num_sa;  // slots in use, from index 0
  TwofishSA sa[kTwofishMaxSA];
};

// Twofish object without any SA (an edge without a password): every decode fails and
// encodes are refused. Returns 0, or 1 when memory is exhausted.
int setup_twofish_transform(TransformOps* ops);
// Twofish object with one SA keyed by the password (key_len 0: the built-in default key),
// valid until 2147483647. Returns 0, or 1 on failure (ops then holds nothing).
int init_twofish_transform(TransformOps* ops, const uint8_t* key, size_t key_len);

// The Twofish slots, exposed for tests and the fuzz target.
int encode_twofish(TransformOps* self, uint8_t* out, size_t out_size, const uint8_t* in, size_t in_len);
int decode_twofish(TransformOps* self, uint8_t* out, size_t out_size, const uint8_t* in, size_t in_len);
size_t encode_twofish_batch(TransformOps* self, TransformMsg* msgs, size_t count);
size_t decode_twofish_batch(TransformOps* self, TransformMsg* msgs, size_t count);
TransformStatus transop_tf(TransformOps* self, int64_t now);

// ---- AES transform ----

// Present but without a cipher: it never transmits, and encode and decode fail.
// Returns 0, or 1 when memory is exhausted.
int setup_aes_transform(TransformOps* ops);

}  // namespace cvpn
