// The null transform: frames travel in the clear.
#include <climits>
#include <cstring>

#include "engine/trace.h"
#include "engine/transform.h"

namespace cvpn {

namespace {

int deinit_null(TransformOps*) { return 0; }

int addspec_null(TransformOps*, const CipherSpec*) { return 0; }

// Always able to send, with a spec valid from 0 for ever and no key data.
TransformStatus transop_null(TransformOps*, int64_t) {
  TransformStatus status{};
  status.can_transmit = 1;
  status.tx_spec.transform = TRANSFORM_ID_NULL;
  status.tx_spec.valid_from = 0;
  status.tx_spec.valid_until = kTimeForever;
  status.tx_spec.data_size = 0;
  return status;
}

int encode_null(TransformOps*, uint8_t* out, size_t out_size, const uint8_t* in, size_t in_len) {
  traceEvent(TRACE_DEBUG, "encode_null %lu", static_cast<unsigned long>(in_len));
  // The result must fit in int, and an out_size below in_len is refused too. An empty frame copies
  // nothing and returns 0, which callers count as failure.
  if (out_size < in_len || in_len > INT_MAX) {
    traceEvent(TRACE_DEBUG, "encode_null %lu too big for packet buffer", static_cast<unsigned long>(in_len));
    return -1;
  }
  // Guarded so that an empty frame never passes its pointers to memcpy.
  if (in_len) std::memcpy(out, in, in_len);
  return static_cast<int>(in_len);
}

// Same copy as encode_null, because the null transform's payload is the frame itself.
int decode_null(TransformOps*, uint8_t* out, size_t out_size, const uint8_t* in, size_t in_len) {
  traceEvent(TRACE_DEBUG, "decode_null %lu", static_cast<unsigned long>(in_len));
  if (out_size < in_len || in_len > INT_MAX) {
    traceEvent(TRACE_DEBUG, "decode_null %lu too big for packet buffer", static_cast<unsigned long>(in_len));
    return -1;
  }
  if (in_len) std::memcpy(out, in, in_len);
  return static_cast<int>(in_len);
}

}  // namespace

int setup_null_transform(TransformOps* ops) {
  // Releases and zeroes the object; the null transform keeps no private state, so priv stays null
  // and deinit_null has nothing to free.
  release_transform(ops);
  *ops = TransformOps{};
  ops->transform_id = TRANSFORM_ID_NULL;
  ops->deinit = deinit_null;
  ops->addspec = addspec_null;
  ops->tick = transop_null;
  ops->fwd = encode_null;
  ops->rev = decode_null;
  return 0;
}

}  // namespace cvpn
