// The Twofish transform: payload = version 1, SA id (big-endian), then the Twofish message
// ciphertext of a 4-byte random prefix followed by the frame.
#include <cstring>
#include <new>

#include "engine/random.h"
#include "engine/trace.h"
#include "engine/transform.h"

namespace cvpn {

namespace {

// valid_until of the password SA, the largest 32-bit signed value; transop_tf stops choosing that
// SA once now passes it.
constexpr int64_t kPasswordSAValidUntil = 2147483647;
// Messages a batch call works on at once (its scratch lives on the stack): sixteen CBC chains
// fill the lanes of the wide cipher code.
constexpr size_t kTwofishBatchChunk = 16;

// Null for an object that was never set up or has been released.
TwofishSAState* state_of(TransformOps* self) { return static_cast<TwofishSAState*>(self->priv); }

// The SA slots that are in use.
size_t sa_count(const TwofishSAState* state) {
  // Clamps num_sa to the array size so loops never read past the last slot.
  return state->num_sa < kTwofishMaxSA ? static_cast<size_t>(state->num_sa) : kTwofishMaxSA;
}

int deinit_twofish(TransformOps* self) {
  TwofishSAState* state = state_of(self);
  // Nothing to do when priv is already null, so a second release does nothing.
  if (!state) return 0;
  // Walks all kTwofishMaxSA slots, not just the num_sa in use, releasing both contexts of each.
  for (TwofishSA& sa : state->sa) {
    TwoFishRelease(sa.enc_tf);
    TwoFishRelease(sa.dec_tf);
    sa.enc_tf = sa.dec_tf = nullptr;
    sa.sa_id = 0;
  }
  state->num_sa = 0;
  state->tx_sa.store(-1, std::memory_order_relaxed);
  delete state;
  self->priv = nullptr;
  return 0;
}

// Only the password SA exists in this system; further SAs have no source yet.
int addspec_twofish(TransformOps*, const CipherSpec*) {
  // Always fails with 1, the non-zero failure addspec reports.
  traceEvent(TRACE_WARNING, "addspec_twofish: adding keys is not supported");
  return 1;
}

// Fills every slot, including both batch slots, so transform_fwd_batch and transform_rev_batch
// call the Twofish batch code instead of looping.
void set_slots(TransformOps* ops, TwofishSAState* state) {
  ops->priv = state;
  ops->transform_id = TRANSFORM_ID_TWOFISH;
  ops->deinit = deinit_twofish;
  ops->addspec = addspec_twofish;
  ops->tick = transop_tf;
  ops->fwd = encode_twofish;
  ops->rev = decode_twofish;
  ops->fwd_batch = encode_twofish_batch;
  ops->rev_batch = decode_twofish_batch;
}

// Big-endian: sa_id 0x01020304 is written as bytes 01 02 03 04, and get_be32 reads it back.
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t get_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

int encode_twofish(TransformOps* self, uint8_t* out, size_t out_size, const uint8_t* in, size_t in_len) {
  // Prefix and frame must fit the 2048-byte plain buffer, so frames above 2044 bytes are refused.
  if (in_len > kTwofishMaxPlain - kTwofishPrefixSize) {
    traceEvent(TRACE_ERROR, "encode_twofish inbuf too big to encrypt.");
    return -1;
  }
  // A frame shorter than 12 bytes still takes a whole block: size the check by what is written.
  if (twofish_payload_size(in_len) > out_size) {
    traceEvent(TRACE_ERROR, "encode_twofish outbuf too small.");
    return -1;
  }
  TwofishSAState* state = state_of(self);
  // Relaxed load, because the tick may change tx_sa on another thread; a null state reads as -1.
  const int32_t tx = state ? state->tx_sa.load(std::memory_order_relaxed) : -1;
  // -1 means released; the bound keeps the index inside sa.
  if (tx < 0 || static_cast<size_t>(tx) >= kTwofishMaxSA) {
    traceEvent(TRACE_ERROR, "encode_twofish no SA to send with.");
    return -1;
  }
  const TwofishSA& sa = state->sa[tx];
  traceEvent(TRACE_DEBUG, "encode_twofish %lu with SA %lu.", static_cast<unsigned long>(in_len),
             static_cast<unsigned long>(sa.sa_id));

  // The version byte, then the big-endian SA id, form the 5-byte header ahead of the ciphertext.
  out[0] = kTwofishVersion;
  put_be32(out + 1, sa.sa_id);
  uint8_t plain[kTwofishMaxPlain];
  uint32_t prefix = random_prefix();
  // The random prefix is laid out least significant byte first, unlike the big-endian SA id.
  for (size_t i = 0; i < kTwofishPrefixSize; ++i) plain[i] = static_cast<uint8_t>(prefix >> (8 * i));
  if (in_len) std::memcpy(plain + kTwofishPrefixSize, in, in_len);
  // Ciphertext goes straight into out after the header; room for it was checked above.
  int len = TwoFishEncryptMessage(plain, out + kTwofishHeaderSize, in_len + kTwofishPrefixSize, sa.enc_tf);
  if (len <= 0) {
    traceEvent(TRACE_ERROR, "encode_twofish encryption failed.");
    return len;
  }
  // The output length is the ciphertext plus the 5 header bytes.
  return len + static_cast<int>(kTwofishHeaderSize);
}

int decode_twofish(TransformOps* self, uint8_t* out, size_t out_size, const uint8_t* in, size_t in_len) {
  // Accepts 9 to 2053 bytes: at least a header and prefix, at most a header and a full plain
  // buffer. Size failures return 0, not -1.
  if (in_len < kTwofishHeaderSize + kTwofishPrefixSize || in_len > kTwofishHeaderSize + kTwofishMaxPlain) {
    traceEvent(TRACE_ERROR, "decode_twofish inbuf wrong size (%ul) to decrypt.",
               static_cast<unsigned>(in_len));
    return 0;
  }
  if (in[0] != kTwofishVersion) {
    traceEvent(TRACE_ERROR, "decode_twofish unsupported twofish version %u.", static_cast<unsigned>(in[0]));
    return 0;
  }
  // Only SAs in use are searched, and the first match wins. An object from setup_twofish_transform
  // has none, so every decode on it ends here with 0.
  const uint32_t sa_id = get_be32(in + 1);
  TwofishSAState* state = state_of(self);
  const TwofishSA* sa = nullptr;
  for (size_t i = 0; state && i < sa_count(state); ++i) {
    if (state->sa[i].sa_id == sa_id) {
      sa = &state->sa[i];
      break;
    }
  }
  if (!sa) {
    traceEvent(TRACE_ERROR, "decode_twofish SA number %lu not found.", static_cast<unsigned long>(sa_id));
    return 0;
  }
  traceEvent(TRACE_DEBUG, "decode_twofish %lu with SA %lu.", static_cast<unsigned long>(in_len),
             static_cast<unsigned long>(sa_id));

  uint8_t plain[kTwofishMaxPlain];
  // in_len - 5 is at most 2048, the size of plain.
  int len = TwoFishDecryptMessage(in + kTwofishHeaderSize, plain, in_len - kTwofishHeaderSize, sa->dec_tf);
  if (len < 1) {
    traceEvent(TRACE_ERROR, "decode_twofish decryption failed.");
    return len;
  }
  // Every ciphertext is at least one block, so the frame is never empty.
  const size_t frame = static_cast<size_t>(len) - kTwofishPrefixSize;
  if (frame > out_size) {
    traceEvent(TRACE_ERROR, "decode_twofish outbuf too small (%lu bytes for %lu).",
               static_cast<unsigned long>(out_size), static_cast<unsigned long>(frame));
    return 0;
  }
  // The random prefix is dropped; only the frame reaches out.
  std::memcpy(out, plain + kTwofishPrefixSize, frame);
  return static_cast<int>(frame);
}

size_t encode_twofish_batch(TransformOps* self, TransformMsg* msgs, size_t count) {
  TwofishSAState* state = state_of(self);
  // tx_sa is read once, so every message of the call is sent under the same SA even if a tick
  // changes it meanwhile.
  const int32_t tx = state ? state->tx_sa.load(std::memory_order_relaxed) : -1;
  const TwofishSA* sa = tx >= 0 && static_cast<size_t>(tx) < kTwofishMaxSA ? &state->sa[tx] : nullptr;
  size_t ok = 0;
  // Works in chunks of 16, so a count of 40 runs as 16, 16 and 8.
  for (size_t base = 0; base < count; base += kTwofishBatchChunk) {
    const size_t n = count - base < kTwofishBatchChunk ? count - base : kTwofishBatchChunk;
    TwoFishMsg cipher[kTwofishBatchChunk];
    TransformMsg* queued[kTwofishBatchChunk];
    size_t q = 0;
    for (size_t i = 0; i < n; ++i) {
      TransformMsg& m = msgs[base + i];
      // Preset to -1 so a message skipped by the checks below reports failure.
      m.result = -1;
      if (m.in_len > kTwofishMaxPlain - kTwofishPrefixSize) {
        traceEvent(TRACE_ERROR, "encode_twofish inbuf too big to encrypt.");
        continue;
      }
      if (twofish_payload_size(m.in_len) > m.out_size) {
        traceEvent(TRACE_ERROR, "encode_twofish outbuf too small.");
        continue;
      }
      if (!sa) {
        traceEvent(TRACE_ERROR, "encode_twofish no SA to send with.");
        continue;
      }
      // Header, prefix and frame laid out in the output, then encrypted there in place.
      m.out[0] = kTwofishVersion;
      put_be32(m.out + 1, sa->sa_id);
      // The plaintext is built in out itself and encrypted in place, which is why outputs must not
      // overlap inputs.
      uint8_t* plain = m.out + kTwofishHeaderSize;
      const uint32_t prefix = random_prefix();
      for (size_t k = 0; k < kTwofishPrefixSize; ++k) plain[k] = static_cast<uint8_t>(prefix >> (8 * k));
      if (m.in_len) std::memcpy(plain + kTwofishPrefixSize, m.in, m.in_len);
      // Input and output are the same buffer; the cipher fills in the result field.
      cipher[q] = TwoFishMsg{plain, plain, m.in_len + kTwofishPrefixSize, 0};
      queued[q++] = &m;
    }
    if (q == 0) continue;
    // One call encrypts every queued message of the chunk with the single SA.
    TwoFishEncryptMessages(cipher, q, sa->enc_tf);
    for (size_t i = 0; i < q; ++i) {
      if (cipher[i].result <= 0) {
        traceEvent(TRACE_ERROR, "encode_twofish encryption failed.");
        queued[i]->result = cipher[i].result;
        continue;
      }
      queued[i]->result = cipher[i].result + static_cast<int>(kTwofishHeaderSize);
      ++ok;
    }
  }
  return ok;
}

size_t decode_twofish_batch(TransformOps* self, TransformMsg* msgs, size_t count) {
  TwofishSAState* state = state_of(self);
  size_t ok = 0;
  for (size_t base = 0; base < count; base += kTwofishBatchChunk) {
    const size_t n = count - base < kTwofishBatchChunk ? count - base : kTwofishBatchChunk;
    // Decrypted text goes to this 16 × 2048-byte stack scratch, not to out, because the random
    // prefix must be stripped before copying.
    uint8_t plain[kTwofishBatchChunk][kTwofishMaxPlain];
    TwoFishMsg cipher[kTwofishBatchChunk];
    const TwofishSA* sa_of[kTwofishBatchChunk];
    TransformMsg* queued[kTwofishBatchChunk];
    size_t q = 0;
    for (size_t i = 0; i < n; ++i) {
      TransformMsg& m = msgs[base + i];
      // Preset to 0, the failure decode_twofish returns for a refused payload.
      m.result = 0;
      const uint8_t* in = m.in;
      if (m.in_len < kTwofishHeaderSize + kTwofishPrefixSize ||
          m.in_len > kTwofishHeaderSize + kTwofishMaxPlain) {
        traceEvent(TRACE_ERROR, "decode_twofish inbuf wrong size (%ul) to decrypt.",
                   static_cast<unsigned>(m.in_len));
        continue;
      }
      if (in[0] != kTwofishVersion) {
        traceEvent(TRACE_ERROR, "decode_twofish unsupported twofish version %u.",
                   static_cast<unsigned>(in[0]));
        continue;
      }
      const uint32_t sa_id = get_be32(in + 1);
      const TwofishSA* sa = nullptr;
      for (size_t k = 0; state && k < sa_count(state); ++k) {
        if (state->sa[k].sa_id == sa_id) {
          sa = &state->sa[k];
          break;
        }
      }
      if (!sa) {
        traceEvent(TRACE_ERROR, "decode_twofish SA number %lu not found.", static_cast<unsigned long>(sa_id));
        continue;
      }
      // Index q links cipher, sa_of, queued and plain: the i-th queued message decrypts into
      // plain[i].
      cipher[q] = TwoFishMsg{in + kTwofishHeaderSize, plain[q], m.in_len - kTwofishHeaderSize, 0};
      sa_of[q] = sa;
      queued[q++] = &m;
    }
    // Each run of messages under one SA (normally all of them) in one call.
    for (size_t start = 0; start < q;) {
      // Groups neighbouring messages with the same SA, so SAs A A B A make three calls: messages 0
      // and 1, then 2, then 3.
      size_t end = start + 1;
      while (end < q && sa_of[end] == sa_of[start]) ++end;
      TwoFishDecryptMessages(cipher + start, end - start, sa_of[start]->dec_tf);
      start = end;
    }
    for (size_t i = 0; i < q; ++i) {
      TransformMsg& m = *queued[i];
      // Results below 1 are stored as the cipher gave them.
      if (cipher[i].result < 1) {
        traceEvent(TRACE_ERROR, "decode_twofish decryption failed.");
        m.result = cipher[i].result;
        continue;
      }
      const size_t frame = static_cast<size_t>(cipher[i].result) - kTwofishPrefixSize;
      // A frame that is too large leaves the result at 0.
      if (frame > m.out_size) {
        traceEvent(TRACE_ERROR, "decode_twofish outbuf too small (%lu bytes for %lu).",
                   static_cast<unsigned long>(m.out_size), static_cast<unsigned long>(frame));
        continue;
      }
      std::memcpy(m.out, plain[i] + kTwofishPrefixSize, frame);
      m.result = static_cast<int>(frame);
      ++ok;
    }
  }
  return ok;
}

// Picks the first in-use slot whose window holds now and stores its index, not its sa_id, in
// tx_sa. When none qualifies, tx_sa keeps its previous value and the status says it cannot
// transmit. For example, the password SA, valid from 0 to 2147483647, is chosen for any now in
// that range.
TransformStatus transop_tf(TransformOps* self, int64_t now) {
  TransformStatus status{};
  TwofishSAState* state = state_of(self);
  if (!state) {
    traceEvent(TRACE_INFO, "transop_tf no keys are currently valid. Keeping tx_sa=%u",
               static_cast<unsigned>(-1));
    return status;
  }
  traceEvent(TRACE_DEBUG, "transop_tf tick num_sa=%u", static_cast<unsigned>(state->num_sa));
  for (size_t i = 0; i < sa_count(state); ++i) {
    const TwofishSA& sa = state->sa[i];
    const CipherSpec& spec = sa.spec;
    // A valid_from above valid_until marks a window that is never valid.
    if (spec.valid_from <= spec.valid_until && spec.valid_from <= now && spec.valid_until >= now) {
      state->tx_sa.store(static_cast<int32_t>(i), std::memory_order_relaxed);
      traceEvent(TRACE_INFO, "transop_tf choosing tx_sa=%u (valid for %lu sec)",
                 static_cast<unsigned>(sa.sa_id), static_cast<unsigned long>(spec.valid_until - now));
      status.can_transmit = 1;
      status.tx_spec = spec;
      return status;
    }
    traceEvent(TRACE_DEBUG, "transop_tf tick rejecting sa=%u  %lu -> %lu", static_cast<unsigned>(sa.sa_id),
               static_cast<unsigned long>(spec.valid_from), static_cast<unsigned long>(spec.valid_until));
  }
  traceEvent(TRACE_INFO, "transop_tf no keys are currently valid. Keeping tx_sa=%u",
             static_cast<unsigned>(state->tx_sa.load(std::memory_order_relaxed)));
  return status;
}

int setup_twofish_transform(TransformOps* ops) {
  release_transform(ops);
  // The object is zeroed and its slots filled only once allocation succeeds.
  auto* state = new (std::nothrow) TwofishSAState{};
  if (!state) {
    traceEvent(TRACE_ERROR, "Failed to allocate priv for twofish");
    return 1;
  }
  state->tx_sa.store(0, std::memory_order_relaxed);
  // No SA in use, so decode finds none for any id.
  state->num_sa = 0;
  *ops = TransformOps{};
  set_slots(ops, state);
  return 0;
}

int init_twofish_transform(TransformOps* ops, const uint8_t* key, size_t key_len) {
  release_transform(ops);
  // Same allocation step as setup_twofish_transform, followed by one SA in slot 0.
  auto* state = new (std::nothrow) TwofishSAState{};
  if (!state) {
    traceEvent(TRACE_ERROR, "Failed to allocate priv for twofish");
    return 1;
  }
  state->num_sa = 1;
  state->tx_sa.store(0, std::memory_order_relaxed);
  TwofishSA& sa = state->sa[0];
  // sa_id 0 is what encode writes into every header and what decode looks for.
  sa.sa_id = 0;
  sa.spec.transform = 0;
  sa.spec.valid_from = 0;
  sa.spec.valid_until = kPasswordSAValidUntil;
  sa.spec.data_size = 0;
  // Two contexts are made from the same key, one per direction, so encrypting and decrypting keep
  // separate state.
  sa.enc_tf = TwoFishInit(key, key_len);
  sa.dec_tf = TwoFishInit(key, key_len);
  // On failure the state is freed before ops is zeroed, so ops keeps no private state.
  if (!sa.enc_tf || !sa.dec_tf) {
    traceEvent(TRACE_ERROR, "TwoFishInit failed");
    TwoFishRelease(sa.enc_tf);
    TwoFishRelease(sa.dec_tf);
    delete state;
    return 1;
  }
  *ops = TransformOps{};
  set_slots(ops, state);
  return 0;
}

}  // namespace cvpn
