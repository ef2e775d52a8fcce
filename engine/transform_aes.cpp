// The AES transform: present so that PACKETs naming it find an object, but without a cipher.
#include <new>

#include "engine/trace.h"
#include "engine/transform.h"

namespace cvpn {

namespace {

struct AesState {
  int32_t tx_sa;
  uint64_t num_sa;
};

int deinit_aes(TransformOps* self) {
  delete static_cast<AesState*>(self->priv);
  self->priv = nullptr;
  return 0;
}

// Always refuses keys; -1 is the non-zero failure addspec reports.
int addspec_aes(TransformOps*, const CipherSpec*) { return -1; }

// A zero-filled status has can_transmit 0, so this object is never the one that sends.
TransformStatus transop_aes(TransformOps*, int64_t) { return TransformStatus{}; }

int encode_aes(TransformOps*, uint8_t*, size_t, const uint8_t*, size_t in_len) {
  // TRACE_DEBUG is above kTraceMaxLevel, so traceEvent drops this line without formatting it.
  traceEvent(TRACE_DEBUG, "encode_aes %lu: no AES cipher", static_cast<unsigned long>(in_len));
  return -1;
}

int decode_aes(TransformOps*, uint8_t*, size_t, const uint8_t*, size_t in_len) {
  traceEvent(TRACE_DEBUG, "decode_aes %lu: no AES cipher", static_cast<unsigned long>(in_len));
  return -1;
}

}  // namespace

int setup_aes_transform(TransformOps* ops) {
  // Releases whatever the object held and zeroes it, so the batch slots stay null and the batch
  // helpers loop over encode_aes and decode_aes.
  release_transform(ops);
  *ops = TransformOps{};
  auto* state = new (std::nothrow) AesState{};
  if (!state) {
    traceEvent(TRACE_ERROR, "Failed to allocate priv for aes");
    return 1;
  }
  ops->priv = state;
  ops->transform_id = TRANSFORM_ID_AESCBC;
  ops->deinit = deinit_aes;
  ops->addspec = addspec_aes;
  ops->tick = transop_aes;
  ops->fwd = encode_aes;
  ops->rev = decode_aes;
  return 0;
}

}  // namespace cvpn
