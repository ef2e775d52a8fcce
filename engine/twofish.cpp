#include "engine/twofish.h"

#include <array>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// Multiplication in GF(2^8) modulo the given polynomial. Without branches: the key schedule
// multiplies key bytes, and their values should not steer the branch predictor.
constexpr uint8_t gf_mul(unsigned a, unsigned b, unsigned poly) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i, b >>= 1) {
    r ^= a & (0u - (b & 1));
    a = (a << 1) ^ (poly & (0u - (a >> 7 & 1)));
  }
  return static_cast<uint8_t>(r);
}

constexpr unsigned kMdsPoly = 0x169;  // x^8 + x^6 + x^5 + x^3 + 1
constexpr unsigned kRsPoly = 0x14D;   // x^8 + x^6 + x^3 + x^2 + 1

constexpr uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};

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
    ctx->sbox[0][x] = kMdsTables[0][h_lane0(y, l)];
    ctx->sbox[1][x] = kMdsTables[1][h_lane1(y, l)];
    ctx->sbox[2][x] = kMdsTables[2][h_lane2(y, l)];
    ctx->sbox[3][x] = kMdsTables[3][h_lane3(y, l)];
  }
}

// ---- Block function ----

struct Block {
  uint32_t w[4];
};

inline Block load_block(const uint8_t* p) {
  return Block{{load_le32(p), load_le32(p + 4), load_le32(p + 8), load_le32(p + 12)}};
}

inline void store_block(uint8_t* p, const Block& b) {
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

// Most blocks one batch step works on: sixteen 32-bit lanes of a vector register.
constexpr size_t kWideLanes = 16;

#if defined(__x86_64__) && defined(__GNUC__)
#define CVPN_TWOFISH_WIDE 1
#define CVPN_AVX512 __attribute__((target("avx512f")))
// GCC 12 takes the undefined pass-through operand of an unmasked gather for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

// Up to 16 blocks at once in AVX-512 registers, word j of every block in one register: each
// S-box lookup is one gather over all blocks. The same rounds as the scalar code.
struct Wide {
  __m512i w[4];
};

CVPN_AVX512 CVPN_ALWAYS_INLINE __m512i lookup(const uint32_t* table, __m512i index) {
  return _mm512_i32gather_epi32(index, table, 4);
}

CVPN_AVX512 CVPN_ALWAYS_INLINE __m512i g0_wide(const TwoFishContext* c, __m512i x) {
  const __m512i ff = _mm512_set1_epi32(0xFF);
  return _mm512_xor_si512(_mm512_xor_si512(lookup(c->sbox[0], _mm512_and_si512(x, ff)),
                                           lookup(c->sbox[1], _mm512_and_si512(_mm512_srli_epi32(x, 8), ff))),
                          _mm512_xor_si512(lookup(c->sbox[2], _mm512_and_si512(_mm512_srli_epi32(x, 16), ff)),
                                           lookup(c->sbox[3], _mm512_srli_epi32(x, 24))));
}

CVPN_AVX512 CVPN_ALWAYS_INLINE __m512i g1_wide(const TwoFishContext* c, __m512i x) {
  const __m512i ff = _mm512_set1_epi32(0xFF);
  return _mm512_xor_si512(
      _mm512_xor_si512(lookup(c->sbox[0], _mm512_srli_epi32(x, 24)),
                       lookup(c->sbox[1], _mm512_and_si512(x, ff))),
      _mm512_xor_si512(lookup(c->sbox[2], _mm512_and_si512(_mm512_srli_epi32(x, 8), ff)),
                       lookup(c->sbox[3], _mm512_and_si512(_mm512_srli_epi32(x, 16), ff))));
}

CVPN_AVX512 CVPN_ALWAYS_INLINE __m512i key(const uint32_t* k) {
  return _mm512_set1_epi32(static_cast<int>(*k));
}

CVPN_AVX512 CVPN_ALWAYS_INLINE void enc_round_wide(const TwoFishContext* ctx, __m512i a, __m512i b,
                                                   __m512i& c, __m512i& d, const uint32_t* k) {
  __m512i t0 = g0_wide(ctx, a), t1 = g1_wide(ctx, b);
  __m512i f0 = _mm512_add_epi32(_mm512_add_epi32(t0, t1), key(k));
  __m512i f1 = _mm512_add_epi32(_mm512_add_epi32(t0, _mm512_slli_epi32(t1, 1)), key(k + 1));
  c = _mm512_ror_epi32(_mm512_xor_si512(c, f0), 1);
  d = _mm512_xor_si512(_mm512_rol_epi32(d, 1), f1);
}

CVPN_AVX512 CVPN_ALWAYS_INLINE void dec_round_wide(const TwoFishContext* ctx, __m512i a, __m512i b,
                                                   __m512i& c, __m512i& d, const uint32_t* k) {
  __m512i t0 = g0_wide(ctx, a), t1 = g1_wide(ctx, b);
  __m512i f0 = _mm512_add_epi32(_mm512_add_epi32(t0, t1), key(k));
  __m512i f1 = _mm512_add_epi32(_mm512_add_epi32(t0, _mm512_slli_epi32(t1, 1)), key(k + 1));
  c = _mm512_xor_si512(_mm512_rol_epi32(c, 1), f0);
  d = _mm512_ror_epi32(_mm512_xor_si512(d, f1), 1);
}

// Word j of blocks 0..n-1 (unused lanes zero), and back.
CVPN_AVX512 CVPN_ALWAYS_INLINE __m512i load_words(const Block* b, size_t n, int j) {
  const __m512i index = _mm512_add_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60), _mm512_set1_epi32(j));
  const __mmask16 mask = static_cast<__mmask16>((1u << n) - 1);
  return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), mask, index, b, 4);
}

CVPN_AVX512 CVPN_ALWAYS_INLINE void store_words(Block* b, size_t n, int j, __m512i v) {
  const __m512i index = _mm512_add_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60), _mm512_set1_epi32(j));
  const __mmask16 mask = static_cast<__mmask16>((1u << n) - 1);
  _mm512_mask_i32scatter_epi32(b, mask, index, v, 4);
}

CVPN_AVX512 void encrypt_wide(const TwoFishContext* ctx, Block* b, size_t n) {
  const uint32_t* k = ctx->subkey;
  __m512i x0 = _mm512_xor_si512(load_words(b, n, 0), key(k));
  __m512i x1 = _mm512_xor_si512(load_words(b, n, 1), key(k + 1));
  __m512i x2 = _mm512_xor_si512(load_words(b, n, 2), key(k + 2));
  __m512i x3 = _mm512_xor_si512(load_words(b, n, 3), key(k + 3));
  for (unsigned r = 0; r < 8; ++r) {
    enc_round_wide(ctx, x0, x1, x2, x3, k + 8 + 4 * r);
    enc_round_wide(ctx, x2, x3, x0, x1, k + 10 + 4 * r);
  }
  store_words(b, n, 0, _mm512_xor_si512(x2, key(k + 4)));
  store_words(b, n, 1, _mm512_xor_si512(x3, key(k + 5)));
  store_words(b, n, 2, _mm512_xor_si512(x0, key(k + 6)));
  store_words(b, n, 3, _mm512_xor_si512(x1, key(k + 7)));
}

CVPN_AVX512 void decrypt_wide(const TwoFishContext* ctx, Block* b, size_t n) {
  const uint32_t* k = ctx->subkey;
  __m512i x2 = _mm512_xor_si512(load_words(b, n, 0), key(k + 4));
  __m512i x3 = _mm512_xor_si512(load_words(b, n, 1), key(k + 5));
  __m512i x0 = _mm512_xor_si512(load_words(b, n, 2), key(k + 6));
  __m512i x1 = _mm512_xor_si512(load_words(b, n, 3), key(k + 7));
  for (int r = 7; r >= 0; --r) {
    dec_round_wide(ctx, x2, x3, x0, x1, k + 10 + 4 * r);
    dec_round_wide(ctx, x0, x1, x2, x3, k + 8 + 4 * r);
  }
  store_words(b, n, 0, _mm512_xor_si512(x0, key(k)));
  store_words(b, n, 1, _mm512_xor_si512(x1, key(k + 1)));
  store_words(b, n, 2, _mm512_xor_si512(x2, key(k + 2)));
  store_words(b, n, 3, _mm512_xor_si512(x3, key(k + 3)));
}

// Whether this processor runs the wide code; the environment variable CVPN_TWOFISH_SCALAR
// turns it off (to compare, or to test the scalar path on such a processor).
bool wide_available() {
  static const bool wide = __builtin_cpu_supports("avx512f") && !std::getenv("CVPN_TWOFISH_SCALAR");
  return wide;
}
#pragma GCC diagnostic pop
#else
bool wide_available() { return false; }
void encrypt_wide(const TwoFishContext*, Block*, size_t) {}
void decrypt_wide(const TwoFishContext*, Block*, size_t) {}
#endif

// Encrypts or decrypts n (up to kWideLanes) independent blocks in place. Below about twelve
// blocks the masked-off lanes of the wide code cost nearly as much as used ones, and eight
// scalar chains side by side are faster for encryption; decryption gains from the wide code
// from two blocks on (measured with bench/twofish_bench).
void encrypt_many(const TwoFishContext* ctx, Block* b, size_t n) {
  if (n >= 12 && wide_available()) return encrypt_wide(ctx, b, n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) encrypt_lanes<8>(ctx, b + i);
  for (; i < n; i += kLanes) encrypt_some(ctx, b + i, n - i < kLanes ? n - i : kLanes);
}

void decrypt_many(const TwoFishContext* ctx, Block* b, size_t n) {
  if (n > 1 && wide_available()) return decrypt_wide(ctx, b, n);
  for (size_t i = 0; i < n; i += kLanes) decrypt_some(ctx, b + i, n - i < kLanes ? n - i : kLanes);
}

// CBC chains a batch encryption runs side by side.
size_t chain_lanes() { return wide_available() ? kWideLanes : 8; }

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

// Blocks of a batch decryption waiting for a free lane: each is decrypted and XORed with the
// block at prev (or with nothing: prev null).
class DecryptQueue {
 public:
  explicit DecryptQueue(const TwoFishContext* ctx) : ctx_(ctx) {}
  void add(const uint8_t* src, uint8_t* dst, const uint8_t* prev) {
    jobs_[n_++] = Job{src, dst, prev};
    if (n_ == kWideLanes) flush();
  }
  void flush() {
    Block b[kWideLanes];
    for (size_t j = 0; j < n_; ++j) b[j] = load_block(jobs_[j].src);
    decrypt_many(ctx_, b, n_);
    for (size_t j = 0; j < n_; ++j)
      store_block(jobs_[j].dst, jobs_[j].prev ? xor_block(b[j], load_block(jobs_[j].prev)) : b[j]);
    n_ = 0;
  }

 private:
  struct Job {
    const uint8_t* src;
    uint8_t* dst;
    const uint8_t* prev;
  };
  const TwoFishContext* ctx_;
  Job jobs_[kWideLanes];
  size_t n_ = 0;
};

constexpr uint8_t kZeroBlock[16] = {};

}  // namespace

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
  EncChain lane[kWideLanes];
  Block x[kWideLanes];
  const size_t lanes = chain_lanes();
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
    encrypt_many(ctx, x, active);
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
    DecryptQueue q(ctx);
    // Every block whose chaining input is at hand, and each stolen block W (no chaining).
    for (size_t i = 0; i < n; ++i) {
      TwoFishMsg& m = msgs[base + i];
      m.result = 0;
      if (!message_args_ok(m.in, m.out, m.len, ctx) || m.len < 16) continue;
      const size_t blocks = (m.len + 15) / 16;
      const size_t tail = m.len - 16 * (blocks - 1);
      const size_t straight = tail == 16 ? blocks : blocks - 2;
      for (size_t b = 0; b < straight; ++b)
        q.add(m.in + 16 * b, m.out + 16 * b, b ? m.in + 16 * (b - 1) : kZeroBlock);
      if (tail != 16) q.add(m.in + 16 * straight, x[i], nullptr);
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
      q.add(z[i], m.out + at, at ? m.in + at - 16 : kZeroBlock);
    }
    q.flush();
  }
  return ok;
}

}  // namespace cvpn
