// Arbitrary payloads into the Twofish and null decode operations, with output buffers of
// exactly the size passed (so a write past them is caught). Input: 2 bytes of output size
// (little-endian, modulo 2100), then the payload. Also checks that any frame survives a
// Twofish encode and decode unchanged, and that the payload cut into pieces and decoded as one
// batch gives every piece what it gets alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/transform.h"
#include "engine/twofish.h"

namespace {

struct Transforms {
  cvpn::TransformOps null_ops{};
  cvpn::TransformOps keyed{};    // the password SA with the built-in default key
  cvpn::TransformOps keyless{};  // no SA at all
  cvpn::TwoFishContext* cipher = nullptr;
  Transforms() {
    cvpn::setup_null_transform(&null_ops);
    cvpn::init_twofish_transform(&keyed, nullptr, 0);
    cvpn::setup_twofish_transform(&keyless);
    cipher = cvpn::TwoFishInit(nullptr, 0);
  }
};

Transforms& transforms() {
  static Transforms t;
  return t;
}

void check(bool ok) {
  if (!ok) std::abort();
}

std::unique_ptr<uint8_t[]> exact(size_t n) { return std::unique_ptr<uint8_t[]>(new uint8_t[n ? n : 1]); }

void decode_into(cvpn::TransformOps& ops, size_t out_size, const uint8_t* in, size_t len) {
  auto out = exact(out_size);
  int n = ops.rev(&ops, out.get(), out_size, in, len);
  check(n <= static_cast<int>(out_size));
}

// The input cut into up to four pieces (at places its own bytes choose), decoded in one batch
// into exact outputs, against each piece decoded alone.
void decode_batch(cvpn::TransformOps& ops, size_t out_size, const uint8_t* in, size_t len) {
  constexpr size_t kPieces = 4;
  cvpn::TransformMsg msgs[kPieces];
  std::unique_ptr<uint8_t[]> outs[kPieces];
  size_t n = 0, at = 0;
  while (n < kPieces && at <= len) {
    size_t piece =
        n + 1 == kPieces || len - at < 2 ? len - at : (in[at] | size_t{in[at + 1]} << 8) % (len - at + 1);
    outs[n] = exact(out_size);
    msgs[n] = cvpn::TransformMsg{in + at, piece, outs[n].get(), out_size, 0};
    ++n;
    at += piece;
    if (piece == 0) break;
  }
  cvpn::transform_rev_batch(&ops, msgs, n);
  for (size_t i = 0; i < n; ++i) {
    auto alone = exact(out_size);
    int want = ops.rev(&ops, alone.get(), out_size, msgs[i].in, msgs[i].in_len);
    check(msgs[i].result == want);
    check(want <= 0 || std::memcmp(alone.get(), outs[i].get(), static_cast<size_t>(want)) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Transforms& t = transforms();
  size_t out_size = 2048;
  if (size >= 2) {
    out_size = (data[0] | size_t{data[1]} << 8) % 2100;
    data += 2;
    size -= 2;
  }
  decode_into(t.null_ops, out_size, data, size);
  decode_into(t.keyed, out_size, data, size);
  decode_into(t.keyless, out_size, data, size);
  decode_batch(t.keyed, out_size, data, size);
  decode_batch(t.null_ops, out_size, data, size);

  {  // the message mode alone, on the exact input length
    auto out = exact(size);
    int n = cvpn::TwoFishDecryptMessage(data, out.get(), size, t.cipher);
    check(n == 0 || n == static_cast<int>(size));
  }

  if (size + cvpn::kTwofishPrefixSize <= cvpn::kTwofishMaxPlain) {
    const size_t payload_size = cvpn::twofish_payload_size(size);
    auto payload = exact(payload_size);
    int n = t.keyed.fwd(&t.keyed, payload.get(), payload_size, data, size);
    check(n == static_cast<int>(payload_size));
    const size_t back_size = payload_size - cvpn::kTwofishHeaderSize - cvpn::kTwofishPrefixSize;
    auto back = exact(back_size);
    int m = t.keyed.rev(&t.keyed, back.get(), back_size, payload.get(), payload_size);
    check(m == static_cast<int>(back_size));
    check(size == 0 || std::memcmp(back.get(), data, size) == 0);
    for (size_t i = size; i < back_size; ++i) check(back[i] == 0);
  }
  return 0;
}
