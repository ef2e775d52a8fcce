// The vector block code behind the several-message Twofish calls: many independent blocks (of
// many messages, or one block of each of many CBC chains) side by side in AVX-512 registers.
// Internal to the cipher; every function gives exactly what the scalar block function gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/twofish.h"

namespace cvpn::twofish_vector {

// One block as four little-endian words.
struct Block {
  uint32_t w[4];
};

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

inline constexpr unsigned kMdsPoly = 0x169;  // x^8 + x^6 + x^5 + x^3 + 1

inline constexpr uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};

// The MDS field and the field of the processor's GF(2^8) multiply instruction (modulo
// x^8 + x^4 + x^3 + x + 1) are isomorphic: x maps to a root of the MDS polynomial there. The
// permute code keeps its S-box bytes in that field, so the MDS products are one multiply each.
inline constexpr unsigned kMulPoly = 0x11B;

constexpr uint8_t mds_root_in_mul_field() {
  for (unsigned a = 2; a < 256; ++a) {
    unsigned v = 0, power = 1;  // sum of the MDS polynomial's terms at a
    for (unsigned k = 0; k <= 8; ++k, power = gf_mul(power, a, kMulPoly))
      if ((kMdsPoly >> k) & 1) v ^= power;
    if (v == 0) return static_cast<uint8_t>(a);
  }
  return 0;
}

inline constexpr uint8_t kMdsRoot = mds_root_in_mul_field();
static_assert(kMdsRoot != 0);

constexpr uint8_t to_mul_field(uint8_t v) {
  unsigned r = 0, power = 1;
  for (unsigned k = 0; k < 8; ++k, power = gf_mul(power, kMdsRoot, kMulPoly))
    if ((v >> k) & 1) r ^= power;
  return static_cast<uint8_t>(r);
}

// Whether this processor (and build) runs each kind of vector code.
bool has_gathers();   // AVX-512F
bool has_permutes();  // AVX-512F, BW, VBMI and GFNI

// At most kGatherBlocks blocks in place; each S-box lookup is a gather from the 32-bit tables.
inline constexpr size_t kGatherBlocks = 16;
void encrypt_gathers(const TwoFishContext* ctx, Block* b, size_t n);
void decrypt_gathers(const TwoFishContext* ctx, Block* b, size_t n);

// At most kPermuteBlocks blocks in place; the byte S-boxes (sbyte, in the multiply field) are
// looked up with byte permutes of the 1 KiB of tables held in registers, the MDS products are
// byte multiplies there and one GF(2)-affine map brings the sums back.
// Decryption takes up to four groups of sixteen side by side; encryption (one block of each
// CBC chain) one group.
inline constexpr size_t kPermuteBlocks = 64;
inline constexpr size_t kPermuteChains = 16;
void encrypt_permutes(const TwoFishContext* ctx, Block* b, size_t n);  // n <= kPermuteChains
void decrypt_permutes(const TwoFishContext* ctx, Block* b, size_t n);

}  // namespace cvpn::twofish_vector
