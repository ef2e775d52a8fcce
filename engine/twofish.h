// Twofish (128-bit block, 16 rounds, 256-bit key) and the message mode that PACKET payloads
// use: CBC from an all-zero chaining block with ciphertext stealing for a short last block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvpn {

inline constexpr size_t kTwoFishBlockSize = 16;
inline constexpr size_t kTwoFishKeySize = 32;

// One keyed cipher. Read-only once keyed: every message starts from a fresh chaining state
// held by the call, so one context may serve several threads at once.
struct TwoFishContext {
  uint32_t sbox[4][256];         // key-dependent S-boxes folded with the MDS columns
  uint8_t sbyte[4][256];         // the same S-boxes before the MDS columns, as the vector code keeps them
  uint32_t subkey[40];           // 0..3 input whitening, 4..7 output whitening, 8..39 rounds
  uint8_t key[kTwoFishKeySize];  // the key repeated to 32 bytes
};

// Allocates a context keyed with key_len bytes of key; key_len 0 selects the built-in default
// key. A key shorter than 32 bytes is repeated cyclically; bytes beyond 32 take no part.
// Returns null when memory is exhausted. Release with TwoFishRelease.
TwoFishContext* TwoFishInit(const uint8_t* key, size_t key_len);
void TwoFishRelease(TwoFishContext* ctx);

// Keys a caller-owned context in place, as TwoFishInit does.
void twofish_set_key(TwoFishContext* ctx, const uint8_t* key, size_t key_len);

// One 16-byte block; in and out may be the same.
void twofish_encrypt_block(const TwoFishContext* ctx, const uint8_t* in, uint8_t* out);
void twofish_decrypt_block(const TwoFishContext* ctx, const uint8_t* in, uint8_t* out);

// Encrypts one whole message of len bytes. Writes max(len, 16) bytes to out (a message of up
// to 16 bytes becomes one zero-padded block) and returns that count. Returns 0 and writes
// nothing for a null pointer, a zero length or a length above INT32_MAX. in and out may be
// the same buffer (with room for 16 bytes) but must not otherwise overlap.
int TwoFishEncryptMessage(const uint8_t* in, uint8_t* out, size_t len, const TwoFishContext* ctx);

// Decrypts one whole message of len bytes, writes len bytes to out and returns len. A length
// below 16 cannot come from TwoFishEncryptMessage: it returns 0 and reads and writes nothing,
// as do null pointers and lengths above INT32_MAX. Same overlap rule as encryption.
int TwoFishDecryptMessage(const uint8_t* in, uint8_t* out, size_t len, const TwoFishContext* ctx);

// One message of a batch: input, output and length as for the single-message calls above, and
// after the call what that call would have returned for it.
struct TwoFishMsg {
  const uint8_t* in;
  uint8_t* out;
  size_t len;
  int result;
};

// Several messages at once, each with exactly the output and result of TwoFishEncryptMessage
// or TwoFishDecryptMessage alone. Encryption runs several CBC chains side by side and may work
// in place (in == out) per message; decryption works on independent blocks of all messages
// together and needs every output apart from every input. Messages must not overlap each
// other. Returns how many messages succeeded.
size_t TwoFishEncryptMessages(TwoFishMsg* msgs, size_t count, const TwoFishContext* ctx);
size_t TwoFishDecryptMessages(TwoFishMsg* msgs, size_t count, const TwoFishContext* ctx);

// The code behind the several-message calls. Each gives the same bytes; the fastest this
// processor runs is used unless the environment sets CVPN_TWOFISH_SCALAR or another is selected.
enum class TwoFishBatchCode {
  kScalar,    // several blocks side by side in general registers
  kGathers,   // AVX-512 gathers from the word tables
  kPermutes,  // AVX-512 byte permutes of the byte S-boxes and GF(2) affine MDS products
};
TwoFishBatchCode twofish_batch_code();

// Selects the code later batch calls use, for the whole process (to compare them, or to test
// each on one machine). Returns false and changes nothing when this processor lacks it.
bool twofish_select_batch_code(TwoFishBatchCode code);

}  // namespace cvpn
