#include "engine/twofish_vector.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace cvpn::twofish_vector {

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

#define CVPN_ALWAYS_INLINE inline __attribute__((always_inline))
#define CVPN_AVX512 __attribute__((target("avx512f")))
#define CVPN_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

// GCC 12 takes the undefined pass-through operand of unmasked AVX-512 intrinsics (gathers,
// rotations, broadcasts) for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

// ---- Gathers ----

// Up to 16 blocks at once in AVX-512 registers, word j of every block in one register: each
// S-box lookup is one gather over all blocks. The same rounds as the scalar code.
CVPN_AVX512 CVPN_ALWAYS_INLINE __m512i lookup(const uint32_t* table, __m512i index) {
  return _mm512_i32gather_epi32(index, table, 4);
}

CVPN_AVX512 CVPN_ALWAYS_INLINE __m512i g0_gather(const TwoFishContext* c, __m512i x) {
  const __m512i ff = _mm512_set1_epi32(0xFF);
  return _mm512_xor_si512(_mm512_xor_si512(lookup(c->sbox[0], _mm512_and_si512(x, ff)),
                                           lookup(c->sbox[1], _mm512_and_si512(_mm512_srli_epi32(x, 8), ff))),
                          _mm512_xor_si512(lookup(c->sbox[2], _mm512_and_si512(_mm512_srli_epi32(x, 16), ff)),
                                           lookup(c->sbox[3], _mm512_srli_epi32(x, 24))));
}

CVPN_AVX512 CVPN_ALWAYS_INLINE __m512i g1_gather(const TwoFishContext* c, __m512i x) {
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

CVPN_AVX512 CVPN_ALWAYS_INLINE void enc_round_gather(const TwoFishContext* ctx, __m512i a, __m512i b,
                                                     __m512i& c, __m512i& d, const uint32_t* k) {
  __m512i t0 = g0_gather(ctx, a), t1 = g1_gather(ctx, b);
  __m512i f0 = _mm512_add_epi32(_mm512_add_epi32(t0, t1), key(k));
  __m512i f1 = _mm512_add_epi32(_mm512_add_epi32(t0, _mm512_slli_epi32(t1, 1)), key(k + 1));
  c = _mm512_ror_epi32(_mm512_xor_si512(c, f0), 1);
  d = _mm512_xor_si512(_mm512_rol_epi32(d, 1), f1);
}

CVPN_AVX512 CVPN_ALWAYS_INLINE void dec_round_gather(const TwoFishContext* ctx, __m512i a, __m512i b,
                                                     __m512i& c, __m512i& d, const uint32_t* k) {
  __m512i t0 = g0_gather(ctx, a), t1 = g1_gather(ctx, b);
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

CVPN_AVX512 void encrypt_gathers_impl(const TwoFishContext* ctx, Block* b, size_t n) {
  const uint32_t* k = ctx->subkey;
  __m512i x0 = _mm512_xor_si512(load_words(b, n, 0), key(k));
  __m512i x1 = _mm512_xor_si512(load_words(b, n, 1), key(k + 1));
  __m512i x2 = _mm512_xor_si512(load_words(b, n, 2), key(k + 2));
  __m512i x3 = _mm512_xor_si512(load_words(b, n, 3), key(k + 3));
  for (unsigned r = 0; r < 8; ++r) {
    enc_round_gather(ctx, x0, x1, x2, x3, k + 8 + 4 * r);
    enc_round_gather(ctx, x2, x3, x0, x1, k + 10 + 4 * r);
  }
  store_words(b, n, 0, _mm512_xor_si512(x2, key(k + 4)));
  store_words(b, n, 1, _mm512_xor_si512(x3, key(k + 5)));
  store_words(b, n, 2, _mm512_xor_si512(x0, key(k + 6)));
  store_words(b, n, 3, _mm512_xor_si512(x1, key(k + 7)));
}

CVPN_AVX512 void decrypt_gathers_impl(const TwoFishContext* ctx, Block* b, size_t n) {
  const uint32_t* k = ctx->subkey;
  __m512i x2 = _mm512_xor_si512(load_words(b, n, 0), key(k + 4));
  __m512i x3 = _mm512_xor_si512(load_words(b, n, 1), key(k + 5));
  __m512i x0 = _mm512_xor_si512(load_words(b, n, 2), key(k + 6));
  __m512i x1 = _mm512_xor_si512(load_words(b, n, 3), key(k + 7));
  for (int r = 7; r >= 0; --r) {
    dec_round_gather(ctx, x2, x3, x0, x1, k + 10 + 4 * r);
    dec_round_gather(ctx, x0, x1, x2, x3, k + 8 + 4 * r);
  }
  store_words(b, n, 0, _mm512_xor_si512(x0, key(k)));
  store_words(b, n, 1, _mm512_xor_si512(x1, key(k + 1)));
  store_words(b, n, 2, _mm512_xor_si512(x2, key(k + 2)));
  store_words(b, n, 3, _mm512_xor_si512(x3, key(k + 3)));
}

// ---- Byte permutes ----

// Byte j (0 the lowest) of every 32-bit word of a register.
constexpr __mmask64 kLane[4] = {0x1111111111111111ull, 0x2222222222222222ull, 0x4444444444444444ull,
                                0x8888888888888888ull};

// The four byte S-boxes in sixteen registers: t[j][q] holds bytes 64q..64q+63 of S-box j.
struct ByteTables {
  __m512i t[4][4];
};

CVPN_VBMI CVPN_ALWAYS_INLINE ByteTables load_tables(const TwoFishContext* ctx) {
  ByteTables s;
#pragma GCC unroll 16
  for (int j = 0; j < 4; ++j)
#pragma GCC unroll 16
    for (int q = 0; q < 4; ++q) s.t[j][q] = _mm512_loadu_si512(ctx->sbyte[j] + 64 * q);
  return s;
}

// Byte p of every word through S-box (p + r) mod 4. A byte permute of two registers reaches 128
// table bytes: one merging chain per table half fills each lane's bytes in turn, and the top
// bit of each input byte picks the half.
template <unsigned r>
CVPN_VBMI CVPN_ALWAYS_INLINE __m512i sboxes(const ByteTables& s, __m512i x) {
  __m512i lo = x, hi = x;
#pragma GCC unroll 16
  for (unsigned j = 0; j < 4; ++j) {
    lo = _mm512_mask2_permutex2var_epi8(s.t[j][0], lo, kLane[(j - r) & 3], s.t[j][1]);
    hi = _mm512_mask2_permutex2var_epi8(s.t[j][2], hi, kLane[(j - r) & 3], s.t[j][3]);
  }
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
}

// A linear map of bytes as the affine instruction takes it: output bit i from the row in
// byte 7 - i of the matrix, row i holding bit i of the image of each basis byte.
constexpr uint64_t affine_matrix(const uint8_t (&image)[8]) {
  uint64_t m = 0;
  for (unsigned i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (unsigned k = 0; k < 8; ++k) row |= uint64_t{(image[k] >> i) & 1u} << k;
    m |= row << (8 * (7 - i));
  }
  return m;
}

// The way back from the multiply field: the bytes that map to each basis byte.
constexpr uint64_t from_mul_field_matrix() {
  uint8_t image[8] = {};
  for (unsigned x = 0; x < 256; ++x) {
    const uint8_t y = to_mul_field(static_cast<uint8_t>(x));
    for (unsigned k = 0; k < 8; ++k)
      if (y == 1u << k) image[k] = static_cast<uint8_t>(x);
  }
  return affine_matrix(image);
}

constexpr uint64_t kFromMulField = from_mul_field_matrix();

// Diagonal d of the MDS matrix (output byte i takes input byte (i + d) mod 4) as factors for
// the input bytes, in the multiply field, each word rotated right by 8r bits.
constexpr uint32_t diagonal_factors(unsigned d, unsigned r) {
  uint32_t w = 0;
  for (unsigned j = 0; j < 4; ++j) w |= uint32_t{to_mul_field(kMds[(j - d) & 3][j])} << (8 * j);
  return r ? (w >> (8 * r)) | (w << (32 - 8 * r)) : w;
}

// The MDS product of y rotated left by 8r bits: each diagonal is one byte multiply, rotated to
// the output bytes it feeds (rotating the factors instead of y saves the rotation of y).
template <unsigned d, unsigned r>
CVPN_VBMI CVPN_ALWAYS_INLINE __m512i diagonal(__m512i y) {
  constexpr uint32_t factors = diagonal_factors(d, r);
  const __m512i u = _mm512_gf2p8mul_epi8(y, _mm512_set1_epi32(static_cast<int>(factors)));
  constexpr unsigned turn = (8 * (d + 4 - r)) % 32;
  if constexpr (turn == 0) {
    return u;
  } else {
    return _mm512_ror_epi32(u, turn);
  }
}

template <unsigned r>
CVPN_VBMI CVPN_ALWAYS_INLINE __m512i mds(__m512i y) {
  const __m512i d0 = diagonal<0, r>(y), d1 = diagonal<1, r>(y), d2 = diagonal<2, r>(y);
  const __m512i sum = _mm512_xor_si512(_mm512_ternarylogic_epi32(d0, d1, d2, 0x96), diagonal<3, r>(y));
  return _mm512_gf2p8affine_epi64_epi8(sum, _mm512_set1_epi64(static_cast<long long>(kFromMulField)), 0);
}

// g(x) and g(rotl(x, 8)); the second looks byte p up in S-box p + 1 and lets the MDS step
// rotate.
CVPN_VBMI CVPN_ALWAYS_INLINE __m512i g0_bytes(const ByteTables& s, __m512i x) {
  return mds<0>(sboxes<0>(s, x));
}
CVPN_VBMI CVPN_ALWAYS_INLINE __m512i g1_bytes(const ByteTables& s, __m512i x) {
  return mds<1>(sboxes<1>(s, x));
}

CVPN_VBMI CVPN_ALWAYS_INLINE __m512i round_key(const uint32_t* k) {
  return _mm512_set1_epi32(static_cast<int>(*k));
}

CVPN_VBMI CVPN_ALWAYS_INLINE void enc_round_bytes(const ByteTables& s, __m512i a, __m512i b, __m512i& c,
                                                  __m512i& d, const uint32_t* k) {
  const __m512i t0 = g0_bytes(s, a), t1 = g1_bytes(s, b);
  const __m512i f0 = _mm512_add_epi32(_mm512_add_epi32(t0, t1), round_key(k));
  const __m512i f1 = _mm512_add_epi32(_mm512_add_epi32(t0, _mm512_slli_epi32(t1, 1)), round_key(k + 1));
  c = _mm512_ror_epi32(_mm512_xor_si512(c, f0), 1);
  d = _mm512_xor_si512(_mm512_rol_epi32(d, 1), f1);
}

CVPN_VBMI CVPN_ALWAYS_INLINE void dec_round_bytes(const ByteTables& s, __m512i a, __m512i b, __m512i& c,
                                                  __m512i& d, const uint32_t* k) {
  const __m512i t0 = g0_bytes(s, a), t1 = g1_bytes(s, b);
  const __m512i f0 = _mm512_add_epi32(_mm512_add_epi32(t0, t1), round_key(k));
  const __m512i f1 = _mm512_add_epi32(_mm512_add_epi32(t0, _mm512_slli_epi32(t1, 1)), round_key(k + 1));
  c = _mm512_xor_si512(_mm512_rol_epi32(c, 1), f0);
  d = _mm512_ror_epi32(_mm512_xor_si512(d, f1), 1);
}

// Sixteen blocks (four to a register) to word j of each in register j, and back: a 4x4 word
// transpose in every 128-bit lane, its own inverse. The blocks' order among the lanes changes,
// the same way both times. Blocks from n on are neither read nor written.
constexpr __mmask16 quad_mask(size_t n, size_t first) {
  const size_t have = n > first ? n - first : 0;
  return static_cast<__mmask16>(have >= 4 ? 0xFFFF : (1u << (4 * have)) - 1);
}

CVPN_VBMI CVPN_ALWAYS_INLINE void transpose(__m512i& r0, __m512i& r1, __m512i& r2, __m512i& r3) {
  const __m512i t0 = _mm512_unpacklo_epi32(r0, r1), t1 = _mm512_unpackhi_epi32(r0, r1);
  const __m512i t2 = _mm512_unpacklo_epi32(r2, r3), t3 = _mm512_unpackhi_epi32(r2, r3);
  r0 = _mm512_unpacklo_epi64(t0, t2);
  r1 = _mm512_unpackhi_epi64(t0, t2);
  r2 = _mm512_unpacklo_epi64(t1, t3);
  r3 = _mm512_unpackhi_epi64(t1, t3);
}

CVPN_VBMI CVPN_ALWAYS_INLINE void load16(const Block* b, size_t n, __m512i (&w)[4]) {
#pragma GCC unroll 16
  for (size_t q = 0; q < 4; ++q) w[q] = _mm512_maskz_loadu_epi32(quad_mask(n, 4 * q), b + 4 * q);
  transpose(w[0], w[1], w[2], w[3]);
}

CVPN_VBMI CVPN_ALWAYS_INLINE void store16(Block* b, size_t n, __m512i (&w)[4]) {
  transpose(w[0], w[1], w[2], w[3]);
#pragma GCC unroll 16
  for (size_t q = 0; q < 4; ++q) _mm512_mask_storeu_epi32(b + 4 * q, quad_mask(n, 4 * q), w[q]);
}

// G groups of sixteen blocks side by side, so one group's permute latency is filled with the
// others' work.
template <size_t G>
CVPN_VBMI void encrypt_bytes(const TwoFishContext* ctx, Block* b, size_t n) {
  const ByteTables s = load_tables(ctx);
  const uint32_t* k = ctx->subkey;
  __m512i x0[G], x1[G], x2[G], x3[G];
#pragma GCC unroll 16
  for (size_t g = 0; g < G; ++g) {
    __m512i w[4];
    load16(b + 16 * g, n > 16 * g ? n - 16 * g : 0, w);
    x0[g] = _mm512_xor_si512(w[0], round_key(k));
    x1[g] = _mm512_xor_si512(w[1], round_key(k + 1));
    x2[g] = _mm512_xor_si512(w[2], round_key(k + 2));
    x3[g] = _mm512_xor_si512(w[3], round_key(k + 3));
  }
#pragma GCC unroll 16
  for (unsigned r = 0; r < 8; ++r) {
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) enc_round_bytes(s, x0[g], x1[g], x2[g], x3[g], k + 8 + 4 * r);
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) enc_round_bytes(s, x2[g], x3[g], x0[g], x1[g], k + 10 + 4 * r);
  }
#pragma GCC unroll 16
  for (size_t g = 0; g < G; ++g) {
    __m512i w[4] = {_mm512_xor_si512(x2[g], round_key(k + 4)), _mm512_xor_si512(x3[g], round_key(k + 5)),
                    _mm512_xor_si512(x0[g], round_key(k + 6)), _mm512_xor_si512(x1[g], round_key(k + 7))};
    store16(b + 16 * g, n > 16 * g ? n - 16 * g : 0, w);
  }
}

template <size_t G>
CVPN_VBMI void decrypt_bytes(const TwoFishContext* ctx, Block* b, size_t n) {
  const ByteTables s = load_tables(ctx);
  const uint32_t* k = ctx->subkey;
  __m512i x0[G], x1[G], x2[G], x3[G];
#pragma GCC unroll 16
  for (size_t g = 0; g < G; ++g) {
    __m512i w[4];
    load16(b + 16 * g, n > 16 * g ? n - 16 * g : 0, w);
    x2[g] = _mm512_xor_si512(w[0], round_key(k + 4));
    x3[g] = _mm512_xor_si512(w[1], round_key(k + 5));
    x0[g] = _mm512_xor_si512(w[2], round_key(k + 6));
    x1[g] = _mm512_xor_si512(w[3], round_key(k + 7));
  }
#pragma GCC unroll 16
  for (int r = 7; r >= 0; --r) {
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) dec_round_bytes(s, x2[g], x3[g], x0[g], x1[g], k + 10 + 4 * r);
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) dec_round_bytes(s, x0[g], x1[g], x2[g], x3[g], k + 8 + 4 * r);
  }
#pragma GCC unroll 16
  for (size_t g = 0; g < G; ++g) {
    __m512i w[4] = {_mm512_xor_si512(x0[g], round_key(k)), _mm512_xor_si512(x1[g], round_key(k + 1)),
                    _mm512_xor_si512(x2[g], round_key(k + 2)), _mm512_xor_si512(x3[g], round_key(k + 3))};
    store16(b + 16 * g, n > 16 * g ? n - 16 * g : 0, w);
  }
}

}  // namespace

bool has_gathers() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

bool has_permutes() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
  return yes;
}

void encrypt_gathers(const TwoFishContext* ctx, Block* b, size_t n) { encrypt_gathers_impl(ctx, b, n); }
void decrypt_gathers(const TwoFishContext* ctx, Block* b, size_t n) { decrypt_gathers_impl(ctx, b, n); }

void encrypt_permutes(const TwoFishContext* ctx, Block* b, size_t n) { encrypt_bytes<1>(ctx, b, n); }

void decrypt_permutes(const TwoFishContext* ctx, Block* b, size_t n) {
  if (n > 48) return decrypt_bytes<4>(ctx, b, n);
  if (n > 32) return decrypt_bytes<3>(ctx, b, n);
  if (n > 16) return decrypt_bytes<2>(ctx, b, n);
  decrypt_bytes<1>(ctx, b, n);
}

#pragma GCC diagnostic pop
#else
bool has_gathers() { return false; }
bool has_permutes() { return false; }
void encrypt_gathers(const TwoFishContext*, Block*, size_t) {}
void decrypt_gathers(const TwoFishContext*, Block*, size_t) {}
void encrypt_permutes(const TwoFishContext*, Block*, size_t) {}
void decrypt_permutes(const TwoFishContext*, Block*, size_t) {}
#endif

}  // namespace cvpn::twofish_vector
