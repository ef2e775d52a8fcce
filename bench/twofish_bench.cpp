// Our Twofish message mode against libgcrypt's Twofish CBC on packet-sized messages (a fresh
// chain per message, as every packet has), key set-up, and the Twofish payload transform
// against the bare cipher it wraps.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/transform.h"
#include "engine/twofish.h"

namespace {

using cvpn::TwoFishContext;

// One fixed 32-byte key for every benchmark, so our cipher, libgcrypt and the transform all build
// the same key schedule; no benchmark compares outputs between them.
constexpr uint8_t kKey[32] = {0x24, 0x8A, 0x7F, 0x35, 0x28, 0xB1, 0x68, 0xAC, 0xFD, 0xD1, 0x38,
                              0x6E, 0x3F, 0x51, 0xE3, 0x0C, 0x2E, 0x21, 0x58, 0xBC, 0x3E, 0x5F,
                              0xC7, 0x14, 0xC1, 0xEE, 0xEC, 0xA0, 0xEA, 0x69, 0x6D, 0x48};

// Deterministic filler: byte i is (i * 31 + 7) mod 256, so bytes 0, 1 and 2 are 7, 38 and 69. Each
// run sees the same input without a random generator.
std::vector<uint8_t> message(size_t len) {
  std::vector<uint8_t> m(len);
  for (size_t i = 0; i < len; ++i) m[i] = static_cast<uint8_t>(i * 31 + 7);
  return m;
}

// Opens a libgcrypt Twofish handle with the given mode and flags, and sets kKey on it. The static
// local's initializer runs the library set-up exactly once, before the first handle: the version
// check, then no secure memory, then initialization finished.
gcry_cipher_hd_t open_gcrypt(int mode, unsigned flags = 0) {
  static const bool ready = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
  gcry_cipher_hd_t h = nullptr;
  gcry_cipher_open(&h, GCRY_CIPHER_TWOFISH, mode, flags);
  gcry_cipher_setkey(h, kKey, sizeof kKey);
  return h;
}

void BM_OursEncrypt(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  // The context is made before timing and released after it, so only the encryption sits in the
  // loop.
  TwoFishContext* ctx = cvpn::TwoFishInit(kKey, sizeof kKey);
  auto in = message(len);
  std::vector<uint8_t> out(len + 16);
  for (auto _ : state) {
    // DoNotOptimize keeps the return value and ClobberMemory makes the writes to out count as
    // observed, so the compiler cannot drop the call.
    benchmark::DoNotOptimize(cvpn::TwoFishEncryptMessage(in.data(), out.data(), len, ctx));
    benchmark::ClobberMemory();
  }
  // Iterations times len gives the bytes/s column, counting plaintext bytes only.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  cvpn::TwoFishRelease(ctx);
}

// Decrypts the filler itself rather than ciphertext made by BM_OursEncrypt; the output and return
// value are discarded.
void BM_OursDecrypt(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  TwoFishContext* ctx = cvpn::TwoFishInit(kKey, sizeof kKey);
  auto in = message(len);
  std::vector<uint8_t> out(len + 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cvpn::TwoFishDecryptMessage(in.data(), out.data(), len, ctx));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  cvpn::TwoFishRelease(ctx);
}

// libgcrypt's CBC with its ciphertext stealing, so that lengths that are not whole blocks
// (1400) are processed in full as ours are.
template <bool kEncrypt>
void gcrypt_cbc(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  // The CTS flag matters for 1400 bytes, which is 87.5 blocks of 16; 64 (4 blocks) and 576 (36
  // blocks) are whole.
  gcry_cipher_hd_t h = open_gcrypt(GCRY_CIPHER_MODE_CBC, GCRY_CIPHER_CBC_CTS);
  const uint8_t zero_iv[16] = {};
  auto in = message(len);
  std::vector<uint8_t> out(len);
  for (auto _ : state) {
    // Setting the zero IV every iteration starts a fresh chain, as each packet does; without it,
    // each message would chain on from the last block of the one before.
    gcry_cipher_setiv(h, zero_iv, sizeof zero_iv);
    gcry_error_t err = kEncrypt ? gcry_cipher_encrypt(h, out.data(), len, in.data(), len)
                                : gcry_cipher_decrypt(h, out.data(), len, in.data(), len);
    // The first failure stops the run with the library's message, so failed calls are never timed.
    if (err) {
      state.SkipWithError(gcry_strerror(err));
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  gcry_cipher_close(h);
}

void BM_GcryptCbcEncrypt(benchmark::State& state) { gcrypt_cbc<true>(state); }
void BM_GcryptCbcDecrypt(benchmark::State& state) { gcrypt_cbc<false>(state); }

// Times only re-keying an existing context; TwoFishInit's set-up happens once, outside the loop.
// No bytes are set, so the result is a time per key.
void BM_OursKeySetup(benchmark::State& state) {
  TwoFishContext* ctx = cvpn::TwoFishInit(kKey, sizeof kKey);
  for (auto _ : state) {
    cvpn::twofish_set_key(ctx, kKey, sizeof kKey);
    benchmark::ClobberMemory();
  }
  cvpn::TwoFishRelease(ctx);
}

// The libgcrypt counterpart: setkey on one open handle, keeping handle creation out of the timing.
void BM_GcryptKeySetup(benchmark::State& state) {
  gcry_cipher_hd_t h = open_gcrypt(GCRY_CIPHER_MODE_CBC);
  for (auto _ : state) {
    benchmark::DoNotOptimize(gcry_cipher_setkey(h, kKey, sizeof kKey));
    benchmark::ClobberMemory();
  }
  gcry_cipher_close(h);
}

// Eight messages of the given size at once through the batch calls (interleaved CBC chains for
// encryption, blocks of all messages side by side for decryption).
constexpr size_t kBatch = 8;

// Builds count copies of one message, each with its own output of len + 16 bytes, and hands them
// to a single batch call. The descriptors are rebuilt inside the timed loop, so any field a call
// changes is restored before the next call. Bytes/s counts len times count, e.g. 1400 × 8 = 11,200
// bytes per iteration.
template <bool kEncrypt>
void ours_batch(benchmark::State& state, size_t count = kBatch) {
  const size_t len = static_cast<size_t>(state.range(0));
  TwoFishContext* ctx = cvpn::TwoFishInit(kKey, sizeof kKey);
  std::vector<std::vector<uint8_t>> in(count, message(len)), out(count, std::vector<uint8_t>(len + 16));
  std::vector<cvpn::TwoFishMsg> msgs(count);
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) msgs[i] = cvpn::TwoFishMsg{in[i].data(), out[i].data(), len, 0};
    benchmark::DoNotOptimize(kEncrypt ? cvpn::TwoFishEncryptMessages(msgs.data(), count, ctx)
                                      : cvpn::TwoFishDecryptMessages(msgs.data(), count, ctx));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len * count));
  cvpn::TwoFishRelease(ctx);
}

void BM_OursEncryptBatch8(benchmark::State& state) { ours_batch<true>(state); }
void BM_OursDecryptBatch8(benchmark::State& state) { ours_batch<false>(state); }

// Each batch code (0 scalar, 1 gathers, 2 byte permutes) in turn, where the processor has it,
// on 8 or 16 messages at once.
template <bool kEncrypt>
void ours_batch_code(benchmark::State& state) {
  // Keeps the current batch code, so that once this run is done the benchmarks after it run with
  // the code that was selected before it.
  const auto before = cvpn::twofish_batch_code();
  // range(1) picks the code and range(2) the message count; a code this processor lacks is skipped
  // before any timing.
  if (!cvpn::twofish_select_batch_code(static_cast<cvpn::TwoFishBatchCode>(state.range(1)))) {
    state.SkipWithError("not on this processor");
    return;
  }
  ours_batch<kEncrypt>(state, static_cast<size_t>(state.range(2)));
  cvpn::twofish_select_batch_code(before);
}

void BM_OursEncryptBatchCode(benchmark::State& state) { ours_batch_code<true>(state); }
void BM_OursDecryptBatchCode(benchmark::State& state) { ours_batch_code<false>(state); }

// libgcrypt on the same eight messages, each its own CBC message from a zero chaining block.
template <bool kEncrypt>
void gcrypt_batch(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  gcry_cipher_hd_t h = open_gcrypt(GCRY_CIPHER_MODE_CBC, GCRY_CIPHER_CBC_CTS);
  const uint8_t zero_iv[16] = {};
  // Every input is a copy of the same message, so all eight chains do identical work.
  std::vector<std::vector<uint8_t>> in(kBatch, message(len)), out(kBatch, std::vector<uint8_t>(len));
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      // Each message gets its own zero IV, as in gcrypt_cbc.
      gcry_cipher_setiv(h, zero_iv, sizeof zero_iv);
      gcry_error_t err = kEncrypt ? gcry_cipher_encrypt(h, out[i].data(), len, in[i].data(), len)
                                  : gcry_cipher_decrypt(h, out[i].data(), len, in[i].data(), len);
      // An error marks the run as skipped, but the loop still goes on through the remaining
      // messages.
      if (err) state.SkipWithError(gcry_strerror(err));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len * kBatch));
  gcry_cipher_close(h);
}

void BM_GcryptCbcEncryptBatch8(benchmark::State& state) { gcrypt_batch<true>(state); }
void BM_GcryptCbcDecryptBatch8(benchmark::State& state) { gcrypt_batch<false>(state); }

// The payload transform over eight frames at once, each way.
template <bool kEncode>
void transform_batch(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  cvpn::TransformOps ops{};
  // Fills ops with the fwd, rev and deinit calls used below; deinit at the end releases what this
  // set up.
  cvpn::init_twofish_transform(&ops, kKey, sizeof kKey);
  auto frame = message(len);
  std::vector<std::vector<uint8_t>> payload(kBatch, std::vector<uint8_t>(2048)),
      out(kBatch, std::vector<uint8_t>(2048));
  cvpn::TransformMsg msgs[kBatch];
  // Encodes the frame once before timing; n is the encoded length. The seven other payloads are
  // copies, so every decode input is a real encoding of the same frame.
  int n = ops.fwd(&ops, payload[0].data(), 2048, frame.data(), len);
  for (size_t i = 1; i < kBatch; ++i) payload[i] = payload[0];
  for (auto _ : state) {
    // Encoding reads the frame and decoding the payloads; each message writes into its own
    // 2048-byte output, and the array is refilled every iteration.
    for (size_t i = 0; i < kBatch; ++i)
      msgs[i] = kEncode
                    ? cvpn::TransformMsg{frame.data(), len, out[i].data(), 2048, 0}
                    : cvpn::TransformMsg{payload[i].data(), static_cast<size_t>(n), out[i].data(), 2048, 0};
    benchmark::DoNotOptimize(kEncode ? cvpn::transform_fwd_batch(&ops, msgs, kBatch)
                                     : cvpn::transform_rev_batch(&ops, msgs, kBatch));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len * kBatch));
  ops.deinit(&ops);
}

void BM_EncodeTwofishBatch8(benchmark::State& state) { transform_batch<true>(state); }
void BM_DecodeTwofishBatch8(benchmark::State& state) { transform_batch<false>(state); }

// The whole payload transform (prefix, header, encryption) of one frame.
void BM_EncodeTwofish(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  cvpn::TransformOps ops{};
  cvpn::init_twofish_transform(&ops, kKey, sizeof kKey);
  auto in = message(len);
  // 2048 output bytes, well above the largest size of 1400, hold the frame plus what the transform
  // adds.
  std::vector<uint8_t> out(2048);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ops.fwd(&ops, out.data(), out.size(), in.data(), len));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  ops.deinit(&ops);
}

void BM_DecodeTwofish(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  cvpn::TransformOps ops{};
  cvpn::init_twofish_transform(&ops, kKey, sizeof kKey);
  auto frame = message(len);
  std::vector<uint8_t> payload(2048), out(2048);
  // Decoding needs a real encoding: one fwd call before timing produces payload, and each rev
  // reads its first n bytes.
  int n = ops.fwd(&ops, payload.data(), payload.size(), frame.data(), len);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ops.rev(&ops, out.data(), out.size(), payload.data(), static_cast<size_t>(n)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  ops.deinit(&ops);
}

// The bare cipher on what the transform encrypts for a frame of the given size: prefix + frame.
void BM_BareCipherForFrame(benchmark::State& state) {
  // Adds 4 bytes for the prefix, so the cipher handles the same length as the transform's
  // encryption: 1400 becomes 1404. Bytes/s subtracts the 4 again, counting frame bytes only, so
  // the figure lines up with BM_EncodeTwofish.
  const size_t len = static_cast<size_t>(state.range(0)) + 4;
  TwoFishContext* ctx = cvpn::TwoFishInit(kKey, sizeof kKey);
  auto in = message(len);
  std::vector<uint8_t> out(len + 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cvpn::TwoFishEncryptMessage(in.data(), out.data(), len, ctx));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (len - 4)));
  cvpn::TwoFishRelease(ctx);
}

void BM_BareDecipherForFrame(benchmark::State& state) {
  // The same 4-byte prefix on the decrypt side, compared with BM_DecodeTwofish.
  const size_t len = static_cast<size_t>(state.range(0)) + 4;
  TwoFishContext* ctx = cvpn::TwoFishInit(kKey, sizeof kKey);
  auto in = message(len);
  std::vector<uint8_t> out(len + 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cvpn::TwoFishDecryptMessage(in.data(), out.data(), len, ctx));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (len - 4)));
  cvpn::TwoFishRelease(ctx);
}

}  // namespace

// The machine may be shared: with --benchmark_repetitions the minimum is the figure least
// disturbed by other work.
static double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Each size benchmark runs at 64, 576 and 1400 bytes. With repetitions, min_of adds a min row
// beside the library's mean, median and stddev.
#define CVPN_SIZES(b) BENCHMARK(b)->Arg(64)->Arg(576)->Arg(1400)->ComputeStatistics("min", min_of)
CVPN_SIZES(BM_OursEncrypt);
CVPN_SIZES(BM_GcryptCbcEncrypt);
CVPN_SIZES(BM_OursDecrypt);
CVPN_SIZES(BM_GcryptCbcDecrypt);
// Key set-up takes no size argument, so it is registered without CVPN_SIZES.
BENCHMARK(BM_OursKeySetup)->ComputeStatistics("min", min_of);
BENCHMARK(BM_GcryptKeySetup)->ComputeStatistics("min", min_of);
CVPN_SIZES(BM_BareCipherForFrame);
CVPN_SIZES(BM_EncodeTwofish);
CVPN_SIZES(BM_BareDecipherForFrame);
CVPN_SIZES(BM_DecodeTwofish);
CVPN_SIZES(BM_OursEncryptBatch8);
CVPN_SIZES(BM_GcryptCbcEncryptBatch8);
CVPN_SIZES(BM_OursDecryptBatch8);
CVPN_SIZES(BM_GcryptCbcDecryptBatch8);
// Only the 1400-byte case, across all six pairs: 3 batch codes times 2 message counts (8 and 16).
#define CVPN_CODES(b)                             \
  BENCHMARK(b)                                    \
      ->ArgNames({"len", "code", "msgs"})         \
      ->ArgsProduct({{1400}, {0, 1, 2}, {8, 16}}) \
      ->ComputeStatistics("min", min_of)
CVPN_CODES(BM_OursEncryptBatchCode);
CVPN_CODES(BM_OursDecryptBatchCode);
CVPN_SIZES(BM_EncodeTwofishBatch8);
CVPN_SIZES(BM_DecodeTwofishBatch8);

// Supplies main, which parses the --benchmark flags and runs each registered benchmark.
BENCHMARK_MAIN();
