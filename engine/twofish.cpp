#include "engine/twofish.h"

#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/twofish_vector.h"

namespace cvpn {

namespace {

// Used when a context is created with an empty key.
constexpr char kDefaultKey[] = "LanternMoss4BridgesCarryQuietAir";
static_assert(sizeof kDefaultKey - 1 == kTwoFishKeySize);

// ---- Fixed tables, built at compile time from the cipher's published constants ----

// The 4-bit permutations t0..t3 from which q0 and q1 are built.
constexpr uint8_t kQ0Nibbles[4][16] = {
    {0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
    {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
    {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
    {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}};
constexpr uint8_t kQ1Nibbles[4][16] = {
    {0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
    {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
    {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
    {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}};

using twofish_vector::gf_mul;
using twofish_vector::kMds;
using twofish_vector::kMdsPoly;

using ByteTable = std::array<uint8_t, 256>;

constexpr ByteTable make_q(const uint8_t (&t)[4][16]) {
  ByteTable q{};
  for (unsigned x = 0; x < 256; ++x) {
    unsigned a0 = x >> 4, b0 = x & 15;
    unsigned a1 = a0 ^ b0, b1 = (a0 ^ ((b0 >> 1) | (b0 << 3)) ^ (a0 << 3)) & 15;
    unsigned a2 = t[0][a1], b2 = t[1][b1];
    unsigned a3 = a2 ^ b2, b3 = (a2 ^ ((b2 >> 1) | (b2 << 3)) ^ (a2 << 3)) & 15;
    unsigned a4 = t[2][a3], b4 = t[3][b3];
    q[x] = static_cast<uint8_t>((b4 << 4) | a4);
  }
  return q;
}

constexpr ByteTable kQ0 = make_q(kQ0Nibbles);
constexpr ByteTable kQ1 = make_q(kQ1Nibbles);

constexpr unsigned kRsPoly = 0x14D;  // x^8 + x^6 + x^3 + x^2 + 1

constexpr uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                               {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                               {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                               {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

using WordTables = std::array<std::array<uint32_t, 256>, 4>;

// Column j of the MDS matrix times the output of the last q-permutation of byte lane j
// (q1, q0, q1, q0), so the keyed tables need one lookup per byte.
constexpr WordTables make_mds_tables() {
  WordTables m{};
  for (unsigned j = 0; j < 4; ++j) {
    for (unsigned x = 0; x < 256; ++x) {
      uint8_t y = (j % 2 == 0) ? kQ1[x] : kQ0[x];
      uint32_t w = 0;
      for (unsigned i = 0; i < 4; ++i) w |= uint32_t{gf_mul(kMds[i][j], y, kMdsPoly)} << (8 * i);
      m[j][x] = w;
    }
  }
  return m;
}

constexpr WordTables kMdsTables = make_mds_tables();

// Column j of the MDS matrix times a byte: the keyed word tables from the byte S-boxes.
constexpr WordTables make_mds_columns() {
  WordTables m{};
  for (unsigned j = 0; j < 4; ++j)
    for (unsigned y = 0; y < 256; ++y)
      for (unsigned i = 0; i < 4; ++i) m[j][y] |= uint32_t{gf_mul(kMds[i][j], y, kMdsPoly)} << (8 * i);
  return m;
}

constexpr WordTables kMdsColumns = make_mds_columns();

constexpr ByteTable make_to_mul_field() {
  ByteTable t{};
  for (unsigned x = 0; x < 256; ++x) t[x] = twofish_vector::to_mul_field(static_cast<uint8_t>(x));
  return t;
}

// S-box bytes as the vector code keeps them (see twofish_vector.h).
constexpr ByteTable kToMulField = make_to_mul_field();

// ---- Key schedule ----

constexpr uint8_t byte_of(uint32_t w, unsigned i) { return static_cast<uint8_t>(w >> (8 * i)); }

// Byte lane j of h before its last permutation: four keyed q stages with words l[3]..l[0].
inline uint8_t h_lane0(uint8_t y, const uint32_t* l) {
  y = kQ1[y] ^ byte_of(l[3], 0);
  y = kQ1[y] ^ byte_of(l[2], 0);
  y = kQ0[y] ^ byte_of(l[1], 0);
  return kQ0[y] ^ byte_of(l[0], 0);
}
inline uint8_t h_lane1(uint8_t y, const uint32_t* l) {
  y = kQ0[y] ^ byte_of(l[3], 1);
  y = kQ1[y] ^ byte_of(l[2], 1);
  y = kQ1[y] ^ byte_of(l[1], 1);
  return kQ0[y] ^ byte_of(l[0], 1);
}
inline uint8_t h_lane2(uint8_t y, const uint32_t* l) {
  y = kQ0[y] ^ byte_of(l[3], 2);
  y = kQ0[y] ^ byte_of(l[2], 2);
  y = kQ0[y] ^ byte_of(l[1], 2);
  return kQ1[y] ^ byte_of(l[0], 2);
}
inline uint8_t h_lane3(uint8_t y, const uint32_t* l) {
  y = kQ1[y] ^ byte_of(l[3], 3);
  y = kQ0[y] ^ byte_of(l[2], 3);
  y = kQ1[y] ^ byte_of(l[1], 3);
  return kQ1[y] ^ byte_of(l[0], 3);
}

// The cipher's h function for a 256-bit key (four key words).
uint32_t h(uint32_t x, const uint32_t* l) {
  return kMdsTables[0][h_lane0(byte_of(x, 0), l)] ^ kMdsTables[1][h_lane1(byte_of(x, 1), l)] ^
         kMdsTables[2][h_lane2(byte_of(x, 2), l)] ^ kMdsTables[3][h_lane3(byte_of(x, 3), l)];
}

// Reed-Solomon code of 8 key bytes: one S-box key word.
uint32_t rs_encode(const uint8_t* m) {
  uint32_t w = 0;
  for (unsigned i = 0; i < 4; ++i) {
    uint8_t s = 0;
    for (unsigned j = 0; j < 8; ++j) s ^= gf_mul(kRs[i][j], m[j], kRsPoly);
    w |= uint32_t{s} << (8 * i);
  }
  return w;
}

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

inline void store_le32(uint8_t* p, uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  std::memcpy(p, &w, 4);
}

void key_schedule(TwoFishContext* ctx) {
  uint32_t even[4], odd[4], sbox_key[4];
  for (unsigned i = 0; i < 4; ++i) {
    even[i] = load_le32(ctx->key + 8 * i);
    odd[i] = load_le32(ctx->key + 8 * i + 4);
    // The S-box key words are used in reverse order of the key bytes they come from.
    sbox_key[3 - i] = rs_encode(ctx->key + 8 * i);
  }
  constexpr uint32_t kStep = 0x01010101;
  for (uint32_t i = 0; i < 20; ++i) {
    uint32_t a = h(2 * i * kStep, even);
    uint32_t b = std::rotl(h((2 * i + 1) * kStep, odd), 8);
    ctx->subkey[2 * i] = a + b;
    ctx->subkey[2 * i + 1] = std::rotl(a + 2 * b, 9);
  }
  // Local copies of the key words: the table stores cannot alias them.
  const uint32_t l[4] = {sbox_key[0], sbox_key[1], sbox_key[2], sbox_key[3]};
  for (unsigned x = 0; x < 256; ++x) {
    auto y = static_cast<uint8_t>(x);
    const uint8_t s[4] = {kQ1[h_lane0(y, l)], kQ0[h_lane1(y, l)], kQ1[h_lane2(y, l)], kQ0[h_lane3(y, l)]};
    for (unsigned j = 0; j < 4; ++j) {
      ctx->sbyte[j][x] = kToMulField[s[j]];
      ctx->sbox[j][x] = kMdsColumns[j][s[j]];
    }
  }
}

// ---- Block function ----

using twofish_vector::Block;

inline Block load_block(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    Block b;
    std::memcpy(&b, p, sizeof b);
    return b;
  }
  return Block{{load_le32(p), load_le32(p + 4), load_le32(p + 8), load_le32(p + 12)}};
}

inline void store_block(uint8_t* p, const Block& b) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &b, sizeof b);
    return;
  }
  for (unsigned i = 0; i < 4; ++i) store_le32(p + 4 * i, b.w[i]);
}

inline Block xor_block(const Block& a, const Block& b) {
  return Block{{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
}

#define CVPN_ALWAYS_INLINE inline __attribute__((always_inline))

// Keeps the compiler from re-associating a sum, so the order chosen below stays.
#define CVPN_PIN(x) __asm__("" : "+r"(x))

// g(x) and g(rotl(x, 8)) through the keyed tables.
CVPN_ALWAYS_INLINE uint32_t g0(const TwoFishContext* c, uint32_t x) {
  return c->sbox[0][x & 0xFF] ^ c->sbox[1][(x >> 8) & 0xFF] ^ c->sbox[3][x >> 24] ^
         c->sbox[2][(x >> 16) & 0xFF];
}
CVPN_ALWAYS_INLINE uint32_t g1(const TwoFishContext* c, uint32_t x) {
  return c->sbox[0][x >> 24] ^ c->sbox[1][x & 0xFF] ^ c->sbox[2][(x >> 8) & 0xFF] ^
         c->sbox[3][(x >> 16) & 0xFF];
}

// One encryption round: (a, b) feed the F function that updates (c, d) with round keys k.
// b is ready a cycle before a (it skipped a rotation in the round before), so t1 and the
// key are summed first and only one addition waits for t0.
CVPN_ALWAYS_INLINE void enc_round(const TwoFishContext* ctx, uint32_t a, uint32_t b, uint32_t& c, uint32_t& d,
                                  const uint32_t* k) {
  uint32_t t1 = g1(ctx, b);
  uint32_t u0 = t1 + k[0];
  uint32_t u1 = 2 * t1 + k[1];
  CVPN_PIN(u0);
  CVPN_PIN(u1);
  uint32_t t0 = g0(ctx, a);
  c = std::rotr(c ^ (t0 + u0), 1);
  d = std::rotl(d, 1) ^ (t0 + u1);
}

// Decryption rotates the other half, so here a is the early input and t0 is summed first.
CVPN_ALWAYS_INLINE void dec_round(const TwoFishContext* ctx, uint32_t a, uint32_t b, uint32_t& c, uint32_t& d,
                                  const uint32_t* k) {
  uint32_t t0 = g0(ctx, a);
  uint32_t u0 = t0 + k[0];
  uint32_t u1 = t0 + k[1];
  CVPN_PIN(u0);
  CVPN_PIN(u1);
  uint32_t t1 = g1(ctx, b);
  c = std::rotl(c, 1) ^ (u0 + t1);
  d = std::rotr(d ^ (u1 + 2 * t1), 1);
}

CVPN_ALWAYS_INLINE Block encrypt_words(const TwoFishContext* ctx, Block in) {
  const uint32_t* k = ctx->subkey;
  uint32_t x0 = in.w[0] ^ k[0], x1 = in.w[1] ^ k[1], x2 = in.w[2] ^ k[2], x3 = in.w[3] ^ k[3];
#pragma GCC unroll 8
  for (unsigned r = 0; r < 8; ++r) {
    enc_round(ctx, x0, x1, x2, x3, k + 8 + 4 * r);
    enc_round(ctx, x2, x3, x0, x1, k + 10 + 4 * r);
  }
  return Block{{x2 ^ k[4], x3 ^ k[5], x0 ^ k[6], x1 ^ k[7]}};
}

CVPN_ALWAYS_INLINE Block decrypt_words(const TwoFishContext* ctx, Block in) {
  const uint32_t* k = ctx->subkey;
  uint32_t x2 = in.w[0] ^ k[4], x3 = in.w[1] ^ k[5], x0 = in.w[2] ^ k[6], x1 = in.w[3] ^ k[7];
#pragma GCC unroll 8
  for (int r = 7; r >= 0; --r) {
    dec_round(ctx, x2, x3, x0, x1, k + 10 + 4 * r);
    dec_round(ctx, x0, x1, x2, x3, k + 8 + 4 * r);
  }
  return Block{{x0 ^ k[0], x1 ^ k[1], x2 ^ k[2], x3 ^ k[3]}};
}

// N independent blocks decrypted side by side: the rounds of one fill the table-lookup
// latency of the others, which CBC decryption (unlike encryption) allows.
template <size_t N>
CVPN_ALWAYS_INLINE void decrypt_lanes(const TwoFishContext* ctx, Block* b) {
  const uint32_t* k = ctx->subkey;
  uint32_t x0[N], x1[N], x2[N], x3[N];
#pragma GCC unroll 4
  for (size_t i = 0; i < N; ++i) {
    x2[i] = b[i].w[0] ^ k[4];
    x3[i] = b[i].w[1] ^ k[5];
    x0[i] = b[i].w[2] ^ k[6];
    x1[i] = b[i].w[3] ^ k[7];
  }
#pragma GCC unroll 8
  for (int r = 7; r >= 0; --r) {
#pragma GCC unroll 4
    for (size_t i = 0; i < N; ++i) dec_round(ctx, x2[i], x3[i], x0[i], x1[i], k + 10 + 4 * r);
#pragma GCC unroll 4
    for (size_t i = 0; i < N; ++i) dec_round(ctx, x0[i], x1[i], x2[i], x3[i], k + 8 + 4 * r);
  }
#pragma GCC unroll 4
  for (size_t i = 0; i < N; ++i) b[i] = Block{{x0[i] ^ k[0], x1[i] ^ k[1], x2[i] ^ k[2], x3[i] ^ k[3]}};
}

// N independent blocks encrypted side by side: several CBC chains (one per message) fill each
// other's table-lookup latency, which a single chain cannot.
template <size_t N>
CVPN_ALWAYS_INLINE void encrypt_lanes(const TwoFishContext* ctx, Block* b) {
  const uint32_t* k = ctx->subkey;
  uint32_t x0[N], x1[N], x2[N], x3[N];
#pragma GCC unroll 8
  for (size_t i = 0; i < N; ++i) {
    x0[i] = b[i].w[0] ^ k[0];
    x1[i] = b[i].w[1] ^ k[1];
    x2[i] = b[i].w[2] ^ k[2];
    x3[i] = b[i].w[3] ^ k[3];
  }
#pragma GCC unroll 8
  for (unsigned r = 0; r < 8; ++r) {
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) enc_round(ctx, x0[i], x1[i], x2[i], x3[i], k + 8 + 4 * r);
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) enc_round(ctx, x2[i], x3[i], x0[i], x1[i], k + 10 + 4 * r);
  }
#pragma GCC unroll 8
  for (size_t i = 0; i < N; ++i) b[i] = Block{{x2[i] ^ k[4], x3[i] ^ k[5], x0[i] ^ k[6], x1[i] ^ k[7]}};
}

// Decrypts count (1..4) independent blocks in place.
void decrypt_some(const TwoFishContext* ctx, Block* b, size_t count) {
  switch (count) {
    case 1:
      decrypt_lanes<1>(ctx, b);
      break;
    case 2:
      decrypt_lanes<2>(ctx, b);
      break;
    case 3:
      decrypt_lanes<3>(ctx, b);
      break;
    case 4:
      decrypt_lanes<4>(ctx, b);
      break;
    default:
      break;
  }
}

// Encrypts count (1..4) independent blocks in place.
void encrypt_some(const TwoFishContext* ctx, Block* b, size_t count) {
  switch (count) {
    case 1:
      b[0] = encrypt_words(ctx, b[0]);
      break;
    case 2:
      encrypt_lanes<2>(ctx, b);
      break;
    case 3:
      encrypt_lanes<3>(ctx, b);
      break;
    case 4:
      encrypt_lanes<4>(ctx, b);
      break;
    default:
      break;
  }
}

constexpr size_t kLanes = 4;

// Most CBC chains a batch encryption runs side by side.
constexpr size_t kMaxChains = 16;

// Blocks a batch decryption gathers before it decrypts them together.
constexpr size_t kQueueBlocks = 64;
static_assert(kQueueBlocks % twofish_vector::kPermuteBlocks == 0 &&
              kMaxChains <= twofish_vector::kGatherBlocks && kMaxChains <= twofish_vector::kPermuteChains);

TwoFishBatchCode best_batch_code() {
  if (std::getenv("CVPN_TWOFISH_SCALAR")) return TwoFishBatchCode::kScalar;
  if (twofish_vector::has_permutes()) return TwoFishBatchCode::kPermutes;
  if (twofish_vector::has_gathers()) return TwoFishBatchCode::kGathers;
  return TwoFishBatchCode::kScalar;
}

// The code the batch calls use, chosen on first use; a selection only changes which code
// runs, never the bytes, so relaxed order is enough.
std::atomic<int> g_batch_code{-1};

TwoFishBatchCode batch_code() {
  int c = g_batch_code.load(std::memory_order_relaxed);
  if (c < 0) {
    c = static_cast<int>(best_batch_code());
    g_batch_code.store(c, std::memory_order_relaxed);
  }
  return static_cast<TwoFishBatchCode>(c);
}

// Encrypts n (up to kMaxChains) independent blocks in place. A batch step of CBC chains waits
// for each round's result: eight scalar chains side by side are faster than the vector codes
// with as few lanes (below about twelve for the gathers, up to eight for the permutes, whose
// byte permutes take longer per round; measured with bench/twofish_bench).
void encrypt_many(const TwoFishContext* ctx, TwoFishBatchCode code, Block* b, size_t n) {
  if (code == TwoFishBatchCode::kPermutes && n > 8) return twofish_vector::encrypt_permutes(ctx, b, n);
  if (code == TwoFishBatchCode::kGathers && n >= 12) return twofish_vector::encrypt_gathers(ctx, b, n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) encrypt_lanes<8>(ctx, b + i);
  for (; i < n; i += kLanes) encrypt_some(ctx, b + i, n - i < kLanes ? n - i : kLanes);
}

// Decrypts n (up to kQueueBlocks) independent blocks in place.
void decrypt_many(const TwoFishContext* ctx, TwoFishBatchCode code, Block* b, size_t n) {
  size_t i = 0;
  if (code == TwoFishBatchCode::kPermutes) {
    for (; i + 1 < n; i += twofish_vector::kPermuteBlocks) {
      const size_t step = n - i;
      twofish_vector::decrypt_permutes(
          ctx, b + i, step < twofish_vector::kPermuteBlocks ? step : twofish_vector::kPermuteBlocks);
    }
  } else if (code == TwoFishBatchCode::kGathers) {
    for (; i + 1 < n; i += twofish_vector::kGatherBlocks) {
      const size_t step = n - i;
      twofish_vector::decrypt_gathers(
          ctx, b + i, step < twofish_vector::kGatherBlocks ? step : twofish_vector::kGatherBlocks);
    }
  }
  for (; i < n; i += kLanes) decrypt_some(ctx, b + i, n - i < kLanes ? n - i : kLanes);
}

// Shortest message that TwoFishDecryptMessage decrypts with the vector code: below about ten
// blocks its set-up costs more than it saves (measured with bench/twofish_bench).
constexpr size_t kVectorMessageMin = 256;

// CBC chains a batch encryption runs side by side.
size_t chain_lanes(TwoFishBatchCode code) { return code == TwoFishBatchCode::kScalar ? 8 : kMaxChains; }

// CBC-decrypts count whole blocks; chain holds the ciphertext before the first one and comes
// back holding the last one. With stolen set, the block after them (the stolen block W of a
// message with a short last piece) is decrypted too, alongside the last group and without
// chaining, into *stolen. Safe in place: every group is read before it is written.
void cbc_decrypt_blocks(const TwoFishContext* ctx, const uint8_t* in, uint8_t* out, size_t count,
                        Block& chain, Block* stolen) {
  size_t i = 0;
  Block c[kLanes], p[kLanes];
  while (i < count || stolen) {
    size_t n = count - i < kLanes ? count - i : kLanes;
    for (size_t j = 0; j < n; ++j) p[j] = c[j] = load_block(in + 16 * (i + j));
    size_t lanes = n;
    const bool last = i + n == count;
    if (last && stolen && n < kLanes) p[lanes++] = load_block(in + 16 * count);
    decrypt_some(ctx, p, lanes);
    for (size_t j = 0; j < n; ++j) {
      store_block(out + 16 * (i + j), xor_block(p[j], chain));
      chain = c[j];
    }
    i += n;
    if (last && stolen) {
      if (lanes > n) {
        *stolen = p[n];
      } else {
        *stolen = load_block(in + 16 * count);
        decrypt_some(ctx, stolen, 1);
      }
      break;
    }
  }
}

bool message_args_ok(const uint8_t* in, const uint8_t* out, size_t len, const TwoFishContext* ctx) {
  return in && out && ctx && len > 0 && len <= INT32_MAX;
}

// One message's CBC chain in a batch encryption: the next block to encrypt and the ciphertext
// before it.
struct EncChain {
  TwoFishMsg* msg;
  size_t blocks;
  size_t tail;  // 1..16 bytes in the last piece
  size_t next;
  Block chain;
};

// Blocks of a batch decryption waiting for a free lane, added as runs of consecutive blocks
// of one message: block i of a run is decrypted, XORed with its chaining block (first for
// i = 0, then the 16 bytes at rest + 16 (i - 1)) and written to dst + 16 i.
class DecryptQueue {
 public:
  DecryptQueue(const TwoFishContext* ctx, TwoFishBatchCode code) : ctx_(ctx), code_(code) {}
  void add(const uint8_t* src, uint8_t* dst, const uint8_t* first, const uint8_t* rest, size_t count) {
    while (count > 0) {
      const size_t take = count < kQueueBlocks - n_ ? count : kQueueBlocks - n_;
      for (size_t i = 0; i < take; ++i) blocks_[n_ + i] = load_block(src + 16 * i);
      runs_[runs_n_++] = Run{dst, first, rest, take};
      n_ += take;
      if (n_ == kQueueBlocks) flush();
      src += 16 * take;
      dst += 16 * take;
      first = rest + 16 * (take - 1);
      rest += 16 * take;
      count -= take;
    }
  }
  void flush() {
    decrypt_many(ctx_, code_, blocks_, n_);
    const Block* b = blocks_;
    for (size_t r = 0; r < runs_n_; ++r) {
      const Run& run = runs_[r];
      store_block(run.dst, xor_block(*b++, load_block(run.first)));
      for (size_t i = 1; i < run.count; ++i)
        store_block(run.dst + 16 * i, xor_block(*b++, load_block(run.rest + 16 * (i - 1))));
    }
    n_ = runs_n_ = 0;
  }

 private:
  struct Run {
    uint8_t* dst;
    const uint8_t* first;
    const uint8_t* rest;
    size_t count;
  };
  const TwoFishContext* ctx_;
  TwoFishBatchCode code_;
  Block blocks_[kQueueBlocks];
  Run runs_[kQueueBlocks];
  size_t n_ = 0, runs_n_ = 0;
};

constexpr uint8_t kZeroBlock[16] = {};

}  // namespace

TwoFishBatchCode twofish_batch_code() { return batch_code(); }

bool twofish_select_batch_code(TwoFishBatchCode code) {
  const bool have = code == TwoFishBatchCode::kScalar ||
                    (code == TwoFishBatchCode::kGathers && twofish_vector::has_gathers()) ||
                    (code == TwoFishBatchCode::kPermutes && twofish_vector::has_permutes());
  if (have) g_batch_code.store(static_cast<int>(code), std::memory_order_relaxed);
  return have;
}

void twofish_set_key(TwoFishContext* ctx, const uint8_t* key, size_t key_len) {
  if (key_len == 0 || !key) {
    key = reinterpret_cast<const uint8_t*>(kDefaultKey);
    key_len = kTwoFishKeySize;
  }
  for (size_t i = 0; i < kTwoFishKeySize; ++i) ctx->key[i] = key[i % key_len];
  key_schedule(ctx);
}

TwoFishContext* TwoFishInit(const uint8_t* key, size_t key_len) {
  auto* ctx = new (std::nothrow) TwoFishContext;
  if (!ctx) return nullptr;
  twofish_set_key(ctx, key, key_len);
  return ctx;
}

void TwoFishRelease(TwoFishContext* ctx) {
  if (!ctx) return;
  // The tables are the key in another form: wipe them before the memory is reused.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(ctx);
  for (size_t i = 0; i < sizeof *ctx; ++i) p[i] = 0;
  delete ctx;
}

void twofish_encrypt_block(const TwoFishContext* ctx, const uint8_t* in, uint8_t* out) {
  store_block(out, encrypt_words(ctx, load_block(in)));
}

void twofish_decrypt_block(const TwoFishContext* ctx, const uint8_t* in, uint8_t* out) {
  store_block(out, decrypt_words(ctx, load_block(in)));
}

int TwoFishEncryptMessage(const uint8_t* in, uint8_t* out, size_t len, const TwoFishContext* ctx) {
  if (!message_args_ok(in, out, len, ctx)) return 0;
  uint8_t pad[16] = {};
  if (len <= 16) {
    std::memcpy(pad, in, len);
    twofish_encrypt_block(ctx, pad, out);
    return 16;
  }
  const size_t blocks = (len + 15) / 16;
  const size_t tail = len - 16 * (blocks - 1);  // 1..16 bytes in the last piece
  // With a whole last block every block goes out in place; otherwise the last full block's
  // ciphertext is held back for stealing.
  const size_t straight = tail == 16 ? blocks : blocks - 2;
  Block chain{};
  for (size_t i = 0; i < straight; ++i) {
    chain = encrypt_words(ctx, xor_block(load_block(in + 16 * i), chain));
    store_block(out + 16 * i, chain);
  }
  if (tail == 16) return static_cast<int>(len);

  const size_t at = 16 * (blocks - 2);
  Block z = encrypt_words(ctx, xor_block(load_block(in + at), chain));
  std::memcpy(pad, in + at + 16, tail);
  Block w = encrypt_words(ctx, xor_block(load_block(pad), z));
  uint8_t z_bytes[16];
  store_block(z_bytes, z);
  store_block(out + at, w);
  std::memcpy(out + at + 16, z_bytes, tail);
  return static_cast<int>(len);
}

int TwoFishDecryptMessage(const uint8_t* in, uint8_t* out, size_t len, const TwoFishContext* ctx) {
  if (!message_args_ok(in, out, len, ctx) || len < 16) return 0;
  // The blocks of one message decrypt side by side too, where the vector code runs and the
  // output is apart from the input (the batch call reads chaining blocks after writing).
  if (out != in && len >= kVectorMessageMin && batch_code() != TwoFishBatchCode::kScalar) {
    TwoFishMsg m{in, out, len, 0};
    TwoFishDecryptMessages(&m, 1, ctx);
    return m.result;
  }
  const size_t blocks = (len + 15) / 16;
  const size_t tail = len - 16 * (blocks - 1);
  Block chain{};
  if (tail == 16) {
    cbc_decrypt_blocks(ctx, in, out, blocks, chain, nullptr);
    return static_cast<int>(len);
  }
  // W = E(last piece padded XOR Z) and the tail T is the first bytes of Z: X = D(W) gives
  // the last piece (T XOR X) and Z's missing bytes.
  const size_t at = 16 * (blocks - 2);
  Block w;
  cbc_decrypt_blocks(ctx, in, out, blocks - 2, chain, &w);
  uint8_t x[16], z[16], last[16];
  store_block(x, w);
  std::memcpy(z, in + at + 16, tail);
  std::memcpy(z + tail, x + tail, 16 - tail);
  for (size_t i = 0; i < tail; ++i) last[i] = z[i] ^ x[i];
  store_block(out + at, xor_block(decrypt_words(ctx, load_block(z)), chain));
  std::memcpy(out + at + 16, last, tail);
  return static_cast<int>(len);
}

size_t TwoFishEncryptMessages(TwoFishMsg* msgs, size_t count, const TwoFishContext* ctx) {
  size_t ok = 0, taken = 0, active = 0;
  EncChain lane[kMaxChains];
  Block x[kMaxChains];
  const TwoFishBatchCode code = batch_code();
  const size_t lanes = chain_lanes(code);
  for (;;) {
    while (active < lanes && taken < count) {
      TwoFishMsg& m = msgs[taken++];
      m.result = 0;
      if (!message_args_ok(m.in, m.out, m.len, ctx)) continue;
      const size_t blocks = (m.len + 15) / 16;
      lane[active++] = EncChain{&m, blocks, m.len - 16 * (blocks - 1), 0, Block{}};
    }
    if (active == 0) break;
    for (size_t j = 0; j < active; ++j) {
      const EncChain& l = lane[j];
      const uint8_t* at = l.msg->in + 16 * l.next;
      if (l.next + 1 < l.blocks || l.tail == 16) {
        x[j] = xor_block(load_block(at), l.chain);
      } else {
        uint8_t pad[16] = {};
        std::memcpy(pad, at, l.tail);
        x[j] = xor_block(load_block(pad), l.chain);
      }
    }
    encrypt_many(ctx, code, x, active);
    for (size_t j = active; j-- > 0;) {
      EncChain& l = lane[j];
      uint8_t* out = l.msg->out;
      const bool last = l.next + 1 == l.blocks;
      // A message with a short last piece over more than one block steals: the last full
      // block's ciphertext Z is held back, then W goes in its place and Z's first bytes after.
      const bool steals = l.tail != 16 && l.blocks > 1;
      if (!last) {
        if (!steals || l.next + 2 < l.blocks) store_block(out + 16 * l.next, x[j]);
        l.chain = x[j];
        ++l.next;
        continue;
      }
      if (steals) {
        uint8_t z[16];
        store_block(z, l.chain);
        store_block(out + 16 * (l.next - 1), x[j]);
        std::memcpy(out + 16 * l.next, z, l.tail);
      } else {
        store_block(out + 16 * l.next, x[j]);
      }
      l.msg->result = l.blocks == 1 ? 16 : static_cast<int>(l.msg->len);
      ++ok;
      lane[j] = lane[--active];
    }
  }
  return ok;
}

size_t TwoFishDecryptMessages(TwoFishMsg* msgs, size_t count, const TwoFishContext* ctx) {
  // Messages go in chunks: the stolen-block scratch of a chunk lives until its last step.
  constexpr size_t kChunk = 16;
  size_t ok = 0;
  for (size_t base = 0; base < count; base += kChunk) {
    const size_t n = count - base < kChunk ? count - base : kChunk;
    uint8_t x[kChunk][16], z[kChunk][16];
    DecryptQueue q(ctx, batch_code());
    // Every block whose chaining input is at hand, and each stolen block W (no chaining).
    for (size_t i = 0; i < n; ++i) {
      TwoFishMsg& m = msgs[base + i];
      m.result = 0;
      if (!message_args_ok(m.in, m.out, m.len, ctx) || m.len < 16) continue;
      const size_t blocks = (m.len + 15) / 16;
      const size_t tail = m.len - 16 * (blocks - 1);
      const size_t straight = tail == 16 ? blocks : blocks - 2;
      q.add(m.in, m.out, kZeroBlock, m.in, straight);
      if (tail != 16) q.add(m.in + 16 * straight, x[i], kZeroBlock, kZeroBlock, 1);
    }
    q.flush();
    // The stolen messages' last two pieces: Z rebuilt from the tail and X = D(W).
    for (size_t i = 0; i < n; ++i) {
      TwoFishMsg& m = msgs[base + i];
      if (!message_args_ok(m.in, m.out, m.len, ctx) || m.len < 16) continue;
      const size_t blocks = (m.len + 15) / 16;
      const size_t tail = m.len - 16 * (blocks - 1);
      m.result = static_cast<int>(m.len);
      ++ok;
      if (tail == 16) continue;
      const size_t at = 16 * (blocks - 2);
      std::memcpy(z[i], m.in + at + 16, tail);
      std::memcpy(z[i] + tail, x[i] + tail, 16 - tail);
      for (size_t b = 0; b < tail; ++b) m.out[at + 16 + b] = z[i][b] ^ x[i][b];
      q.add(z[i], m.out + at, at ? m.in + at - 16 : kZeroBlock, kZeroBlock, 1);
    }
    q.flush();
  }
  return ok;
}

}  // namespace cvpn
