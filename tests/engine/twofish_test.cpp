/*
 * Checks a Twofish block cipher, and a message mode built on it, against published known answers
 * and against libgcrypt, which serves as an independent implementation. Contexts come from
 * TwoFishInit and are freed through a unique_ptr deleter. Single blocks go through
 * twofish_encrypt_block and twofish_decrypt_block, whole messages through TwoFishEncryptMessage
 * and TwoFishDecryptMessage, and batches through the Messages variants. Each batch result is
 * compared with the single-message calls for every batch code the processor can run, and the
 * automatic choice is restored afterwards. Random inputs come from fixed-seed mt19937 generators,
 * so a failure repeats on every run.
 */
#include "engine/twofish.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace cvpn {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte, so "57FF" gives {0x57, 0xFF}. The loop needs both characters of a
// pair, so a trailing odd digit is dropped.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lets std::unique_ptr free a context with TwoFishRelease. unique_ptr never calls its deleter for
// null, so a failed TwoFishInit leaves an empty Context, which ASSERT_TRUE(ctx) catches.
struct ContextDeleter {
  void operator()(TwoFishContext* c) const { TwoFishRelease(c); }
};
using Context = std::unique_ptr<TwoFishContext, ContextDeleter>;

// The key length is passed as given; TwofishKey below shows how lengths other than 32 are treated.
Context make_context(const Bytes& key) { return Context(TwoFishInit(key.data(), key.size())); }

// Always yields 16 bytes; callers pass 16-byte blocks, because the block function is handed only
// the pointer.
Bytes encrypt_block(const TwoFishContext* ctx, const Bytes& in) {
  Bytes out(16);
  twofish_encrypt_block(ctx, in.data(), out.data());
  return out;
}

Bytes decrypt_block(const TwoFishContext* ctx, const Bytes& in) {
  Bytes out(16);
  twofish_decrypt_block(ctx, in.data(), out.data());
  return out;
}

// mt19937 gives 32-bit words and only the low byte of each is kept. A fixed seed draws the same
// bytes on every run.
Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// libgcrypt's Twofish with a 256-bit key in ECB mode: the independent implementation that
// our block function and message mode are checked against.
class GcryptEcb {
 public:
  explicit GcryptEcb(const Bytes& key) {
    // The function-local static runs this lambda on the first construction only, so libgcrypt gets
    // its version check and INITIALIZATION_FINISHED once per process, before any cipher is opened.
    static const bool ready = [] {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
      return true;
    }();
    (void)ready;
    // EXPECT marks a failed open or key as a test failure without leaving the constructor.
    EXPECT_EQ(gcry_cipher_open(&h_, GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_ECB, 0), 0u);
    EXPECT_EQ(gcry_cipher_setkey(h_, key.data(), key.size()), 0u);
  }
  ~GcryptEcb() { gcry_cipher_close(h_); }
  // ECB keeps no state between blocks, so one handle serves both directions in any order; each
  // call handles exactly one 16-byte block.
  void encrypt(const uint8_t* in, uint8_t* out) { gcry_cipher_encrypt(h_, out, 16, in, 16); }
  void decrypt(const uint8_t* in, uint8_t* out) { gcry_cipher_decrypt(h_, out, 16, in, 16); }

 private:
  gcry_cipher_hd_t h_ = nullptr;
};

// The message mode written out from its definition on top of libgcrypt's ECB: one zero-padded
// block up to 16 bytes, otherwise CBC from a zero block whose short last piece is padded,
// chained and swapped with the last full block (which keeps only as many bytes as the piece).
Bytes reference_encrypt(GcryptEcb& ecb, const Bytes& plain) {
  const size_t len = plain.size();
  // Up to 16 bytes is plain ECB of the zero-padded block, so the output is always 16 bytes, longer
  // than the input for lengths below 16.
  if (len <= 16) {
    uint8_t block[16] = {};
    std::memcpy(block, plain.data(), len);
    Bytes out(16);
    ecb.encrypt(block, out.data());
    return out;
  }
  // For len 40: n = (40 + 15) / 16 = 3 blocks and r = 40 - 32 = 8 bytes in the last piece. For len
  // 32: n = 2 and r = 16, so a whole last block gives r = 16, not 0.
  const size_t n = (len + 15) / 16, r = len - 16 * (n - 1);
  std::vector<Bytes> z(n + 1, Bytes(16, 0));  // z[0] is the zero chaining block
  for (size_t i = 1; i <= n; ++i) {
    uint8_t block[16] = {};
    // Only r bytes of the last piece are copied into the zeroed block, which is its padding; the
    // XOR with z[i - 1] then chains it.
    std::memcpy(block, plain.data() + 16 * (i - 1), i < n ? 16 : r);
    for (int j = 0; j < 16; ++j) block[j] ^= z[i - 1][j];
    ecb.encrypt(block, z[i].data());
  }
  Bytes out;
  // Copies z[1] to z[n-2] unchanged; for len 40 that is only z[1]. The last two chain outputs are
  // placed below.
  for (size_t i = 1; i + 1 < n; ++i) out.insert(out.end(), z[i].begin(), z[i].end());
  // A whole last block leaves ordinary CBC output of 16 * n bytes.
  if (r == 16) {
    out.insert(out.end(), z[n - 1].begin(), z[n - 1].end());
    out.insert(out.end(), z[n].begin(), z[n].end());
  } else {
    // Otherwise the final chain output comes first, followed by only r bytes of the one before it,
    // so the output length equals len: 16 + 16 + 8 for len 40.
    out.insert(out.end(), z[n].begin(), z[n].end());  // W
    out.insert(out.end(), z[n - 1].begin(), z[n - 1].begin() + r);
  }
  return out;
}

// Known answers for 256-bit keys from the Twofish authors' submission package, as printed in
// the Twofish paper's test vectors (ecb_tbl.txt I=1..4, ecb_ival.txt, ecb_vk.txt I=1).
TEST(TwofishBlock, KnownAnswers256) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
       "57FF739D4DC92C1BD7FC01700CC8216F"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "57FF739D4DC92C1BD7FC01700CC8216F",
       "D43BB7556EA32E46F2A282B7D45B4E0D"},
      {"57FF739D4DC92C1BD7FC01700CC8216F00000000000000000000000000000000", "D43BB7556EA32E46F2A282B7D45B4E0D",
       "90AFE91BB288544F2C32DC239B2635E6"},
      {"D43BB7556EA32E46F2A282B7D45B4E0D57FF739D4DC92C1BD7FC01700CC8216F", "90AFE91BB288544F2C32DC239B2635E6",
       "6CB4561C40BF0A9705931CB6D408E7FA"},
      {"0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF", "00000000000000000000000000000000",
       "37527BE0052334B89F0CFCCAE87CFA20"},
      {"8000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
       "785229B51B515F30A1FCC88B969A4E47"},
  };
  // Each case is checked in both directions, and the key is streamed into the failure message to
  // tell the cases apart.
  for (const auto& c : cases) {
    auto ctx = make_context(from_hex(c.key));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(encrypt_block(ctx.get(), from_hex(c.plain)), from_hex(c.cipher)) << c.key;
    EXPECT_EQ(decrypt_block(ctx.get(), from_hex(c.cipher)), from_hex(c.plain)) << c.key;
  }
}

// ecb_tbl.txt chains 49 encryptions, each keyed with the two ciphertexts before the last.
TEST(TwofishBlock, KnownAnswerChain256) {
  // older and old start as zero blocks. Each round keys with old followed by older and encrypts
  // the previous round's ciphertext. Round 3, for example, keys with C1 followed by a zero block
  // and encrypts C2, which is the third row of KnownAnswers256.
  Bytes older(16, 0), old(16, 0), plain(16, 0), key;
  for (int i = 1; i <= 49; ++i) {
    key = old;
    key.insert(key.end(), older.begin(), older.end());
    auto ctx = make_context(key);
    Bytes cipher = encrypt_block(ctx.get(), plain);
    // Shifting after the encryption leaves key, old and plain as the key, plaintext and ciphertext
    // of round 49: the three values compared below.
    older = old;
    old = plain;
    plain = cipher;
  }
  EXPECT_EQ(key, from_hex("248A7F3528B168ACFDD1386E3F51E30C2E2158BC3E5FC714C1EEECA0EA696D48"));
  EXPECT_EQ(old, from_hex("431058F4DBC7F734DA4F02F04CC4F459"));
  EXPECT_EQ(plain, from_hex("37FE26FF1CF66175F5DDF4C33B97A205"));
}

// Uses 200 random keys with 20 blocks each. Decryption is compared on the same random block, since
// ECB decryption gives a result for any 16 bytes. ASSERT stops at the first mismatch instead of
// reporting thousands.
TEST(TwofishBlock, MatchesLibgcryptForRandomKeysAndBlocks) {
  std::mt19937 rng(20240611);
  for (int k = 0; k < 200; ++k) {
    Bytes key = random_bytes(rng, 32);
    auto ctx = make_context(key);
    GcryptEcb ecb(key);
    for (int b = 0; b < 20; ++b) {
      Bytes block = random_bytes(rng, 16), expect(16);
      ecb.encrypt(block.data(), expect.data());
      ASSERT_EQ(encrypt_block(ctx.get(), block), expect) << "key " << k;
      ecb.decrypt(block.data(), expect.data());
      ASSERT_EQ(decrypt_block(ctx.get(), block), expect) << "key " << k;
    }
  }
}

TEST(TwofishMessage, MatchesReferenceForEveryLength) {
  std::mt19937 rng(7);
  std::vector<size_t> lengths;
  // Lengths 1 to 100 reach every last-piece size r from 1 to 16, with up to seven blocks.
  for (size_t n = 1; n <= 100; ++n) lengths.push_back(n);
  // Long enough for one message to go through the vector code too (from 256 bytes).
  for (size_t n : {255, 256, 257, 1400, 1514}) lengths.push_back(n);
  for (int k = 0; k < 4; ++k) {
    Bytes key = random_bytes(rng, 32);
    auto ctx = make_context(key);
    GcryptEcb ecb(key);
    for (size_t len : lengths) {
      Bytes plain = random_bytes(rng, len);
      Bytes expect = reference_encrypt(ecb, plain);
      // Eight spare bytes of 0xEE follow the expected length. The last one must still be 0xEE
      // afterwards, which catches an overrun that reaches it.
      Bytes cipher(expect.size() + 8, 0xEE);
      // The return value is the ciphertext length: 16 for messages up to 16 bytes, otherwise len
      // itself.
      ASSERT_EQ(TwoFishEncryptMessage(plain.data(), cipher.data(), len, ctx.get()),
                static_cast<int>(expect.size()));
      EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + expect.size()), expect) << "length " << len;
      EXPECT_EQ(cipher.back(), 0xEE) << "wrote past the output, length " << len;

      Bytes back(expect.size() + 8, 0xEE);
      // Decryption takes the ciphertext length, not the original one, and returns the same count.
      ASSERT_EQ(TwoFishDecryptMessage(expect.data(), back.data(), expect.size(), ctx.get()),
                static_cast<int>(expect.size()));
      // For short messages the decrypted block still carries the zero padding, so the expectation
      // is plain zero-extended to the ciphertext size. For longer messages the resize changes
      // nothing.
      Bytes padded = plain;
      padded.resize(expect.size(), 0);
      EXPECT_EQ(Bytes(back.begin(), back.begin() + expect.size()), padded) << "length " << len;
      EXPECT_EQ(back.back(), 0xEE) << "wrote past the output, length " << len;

      // In place gives the same bytes in both directions.
      Bytes inplace = padded;
      // inplace starts as padded, so a short message still has the 16 bytes of room that its one
      // output block needs; len tells the call the real message length.
      TwoFishEncryptMessage(inplace.data(), inplace.data(), len, ctx.get());
      EXPECT_EQ(inplace, expect) << "in place, length " << len;
      TwoFishDecryptMessage(inplace.data(), inplace.data(), inplace.size(), ctx.get());
      EXPECT_EQ(inplace, padded) << "in place, length " << len;
    }
  }
}

TEST(TwofishMessage, ShortMessagesTakeOnePaddedBlock) {
  auto ctx = make_context(from_hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"));
  Bytes sixteen = from_hex("00112233445566778899AABBCCDDEEFF"), out(16);
  // A message of exactly 16 bytes is one block with no chaining, so it equals the block function's
  // output.
  EXPECT_EQ(TwoFishEncryptMessage(sixteen.data(), out.data(), 16, ctx.get()), 16);
  EXPECT_EQ(out, encrypt_block(ctx.get(), sixteen));

  Bytes five = {1, 2, 3, 4, 5}, back(16);
  // Five bytes encrypt to a whole block and decrypt to 16 bytes ending in eleven zeros, so
  // decryption alone does not give back the original length.
  EXPECT_EQ(TwoFishEncryptMessage(five.data(), out.data(), 5, ctx.get()), 16);
  EXPECT_EQ(TwoFishDecryptMessage(out.data(), back.data(), 16, ctx.get()), 16);
  EXPECT_EQ(back, (Bytes{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(TwofishMessage, RefusesBadArgumentsWithoutWriting) {
  auto ctx = make_context({});
  // Every refused call must return 0 and leave out alone; the final comparison checks all 32 bytes
  // at once.
  Bytes in(32, 7), out(32, 0xEE);
  EXPECT_EQ(TwoFishEncryptMessage(nullptr, out.data(), 5, ctx.get()), 0);
  EXPECT_EQ(TwoFishEncryptMessage(in.data(), nullptr, 5, ctx.get()), 0);
  EXPECT_EQ(TwoFishEncryptMessage(in.data(), out.data(), 0, ctx.get()), 0);
  EXPECT_EQ(TwoFishEncryptMessage(in.data(), out.data(), 5, nullptr), 0);
  EXPECT_EQ(TwoFishDecryptMessage(nullptr, out.data(), 16, ctx.get()), 0);
  EXPECT_EQ(TwoFishDecryptMessage(in.data(), out.data(), 16, nullptr), 0);
  // No ciphertext is shorter than a block: refused, not read or written as one.
  for (size_t len : {1u, 4u, 15u}) EXPECT_EQ(TwoFishDecryptMessage(in.data(), out.data(), len, ctx.get()), 0);
  EXPECT_EQ(out, Bytes(32, 0xEE));
}

// Batches of mixed lengths (so the interleaved chains end at different steps), with refused
// messages among them, give per message what the single-message calls give.
void check_batches_equal_single(const Context& ctx, std::mt19937& rng) {
  std::vector<std::vector<size_t>> batches = {
      {1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400},
      {1, 15, 16, 17, 31, 32, 33, 47, 48, 49},
      {1400, 3, 1514, 64, 1399, 16, 1401, 200, 1400, 31, 1400, 17, 999, 1400, 48, 1400, 1300, 7},
      {1399, 60, 1514, 5, 0, 100, 2048, 17, 1404},  // 0: refused, the others carry on
      {33},
  };
  // One-block messages: decryption works on exactly this many blocks at once, filling the
  // vector registers partly, wholly and past a full step.
  for (size_t n : {2, 17, 33, 49, 63, 64, 65}) batches.emplace_back(n, 16);
  for (const auto& lengths : batches) {
    std::vector<Bytes> plain, single, batch, inplace;
    std::vector<TwoFishMsg> msgs, inplace_msgs;
    for (size_t len : lengths) {
      plain.push_back(random_bytes(rng, len));
      // The single-call buffer is at least 16 bytes because a short message still produces a whole
      // block. It is then cut to the returned length, or to nothing when the call refused, as it
      // does for length 0.
      Bytes one(len < 16 ? 16 : len, 0xEE);
      int r = TwoFishEncryptMessage(plain.back().data(), one.data(), len, ctx.get());
      one.resize(r > 0 ? static_cast<size_t>(r) : 0);
      single.push_back(one);
      batch.emplace_back(one.size() + 8, 0xEE);
      // The in-place buffer is plain zero-extended to the output size, so short messages have room
      // for their block; a refused message gets an empty buffer.
      inplace.push_back(plain.back());
      inplace.back().resize(one.size());
    }
    for (size_t i = 0; i < lengths.size(); ++i) {
      // result starts at -7 so the checks below show that every entry had its result written,
      // refused ones included.
      msgs.push_back(TwoFishMsg{plain[i].data(), batch[i].data(), lengths[i], -7});
      inplace_msgs.push_back(TwoFishMsg{inplace[i].data(), inplace[i].data(), lengths[i], -7});
    }
    // The batch call returns how many messages succeeded: 8 of the 9 in the batch with a zero
    // length.
    size_t good = 0;
    for (const auto& one : single) good += !one.empty();
    // The same batch is encrypted twice, into separate buffers and in place, and both must give
    // the single-call bytes.
    EXPECT_EQ(TwoFishEncryptMessages(msgs.data(), msgs.size(), ctx.get()), good);
    EXPECT_EQ(TwoFishEncryptMessages(inplace_msgs.data(), inplace_msgs.size(), ctx.get()), good);
    for (size_t i = 0; i < lengths.size(); ++i) {
      const size_t n = single[i].size();
      EXPECT_EQ(msgs[i].result, static_cast<int>(n)) << "length " << lengths[i];
      EXPECT_EQ(Bytes(batch[i].begin(), batch[i].begin() + n), single[i]) << "length " << lengths[i];
      // The eight spare bytes must stay 0xEE, also for the refused message, whose expected length
      // is 0.
      EXPECT_EQ(Bytes(batch[i].begin() + n, batch[i].end()), Bytes(8, 0xEE)) << "length " << lengths[i];
      EXPECT_EQ(inplace[i], single[i]) << "in place, length " << lengths[i];
    }

    // Decryption of the same ciphertexts, with a short ciphertext that must be refused.
    std::vector<Bytes> back;
    std::vector<TwoFishMsg> dec;
    Bytes too_short(15, 1);
    for (size_t i = 0; i < lengths.size(); ++i) back.emplace_back(single[i].size() + 8, 0xEE);
    for (size_t i = 0; i < lengths.size(); ++i)
      dec.push_back(TwoFishMsg{single[i].data(), back[i].data(), single[i].size(), -7});
    Bytes short_out(16, 0xEE);
    dec.push_back(TwoFishMsg{too_short.data(), short_out.data(), too_short.size(), -7});
    EXPECT_EQ(TwoFishDecryptMessages(dec.data(), dec.size(), ctx.get()), good);
    for (size_t i = 0; i < lengths.size(); ++i) {
      const size_t n = single[i].size();
      Bytes expect = plain[i];
      expect.resize(n, 0);
      EXPECT_EQ(dec[i].result, static_cast<int>(n)) << "length " << lengths[i];
      EXPECT_EQ(Bytes(back[i].begin(), back[i].begin() + n), expect) << "length " << lengths[i];
      EXPECT_EQ(Bytes(back[i].begin() + n, back[i].end()), Bytes(8, 0xEE)) << "length " << lengths[i];
    }
    EXPECT_EQ(dec.back().result, 0);
    EXPECT_EQ(short_out, Bytes(16, 0xEE));
  }
  // More messages than one decryption chunk holds, and an empty batch.
  std::vector<Bytes> many, out(40, Bytes(100));
  std::vector<TwoFishMsg> msgs;
  // Lengths 20 to 59 are all at least one block, so every random input is accepted as ciphertext.
  // Each is checked against a single decryption of the same bytes.
  for (size_t i = 0; i < 40; ++i) many.push_back(random_bytes(rng, 20 + i));
  for (size_t i = 0; i < 40; ++i)
    msgs.push_back(TwoFishMsg{many[i].data(), out[i].data(), many[i].size(), 0});
  EXPECT_EQ(TwoFishDecryptMessages(msgs.data(), msgs.size(), ctx.get()), 40u);
  for (size_t i = 0; i < 40; ++i) {
    Bytes expect(many[i].size());
    TwoFishDecryptMessage(many[i].data(), expect.data(), many[i].size(), ctx.get());
    EXPECT_EQ(Bytes(out[i].begin(), out[i].begin() + many[i].size()), expect) << i;
  }
  // An empty batch with a null array must return 0.
  EXPECT_EQ(TwoFishEncryptMessages(nullptr, 0, ctx.get()), 0u);
}

// Runs check with each batch code this processor has, then restores the automatic choice.
template <typename F>
void for_each_batch_code(F check) {
  // Saved first so the automatic choice can be put back after the checks.
  const TwoFishBatchCode before = twofish_batch_code();
  for (auto code : {TwoFishBatchCode::kScalar, TwoFishBatchCode::kGathers, TwoFishBatchCode::kPermutes}) {
    // twofish_select_batch_code returns false for a code this processor cannot run, and that code
    // is skipped. kScalar is listed with the vector codes so the scalar path is compared too.
    if (!twofish_select_batch_code(code)) continue;
    // Adds the numeric code to every failure reported inside check.
    SCOPED_TRACE("batch code " + std::to_string(static_cast<int>(code)));
    check();
  }
  twofish_select_batch_code(before);
}

// The vector codes read the key through their own copies of the S-boxes: several keys.
TEST(TwofishBatch, EqualsSingleMessagesForMixedLengths) {
  std::mt19937 rng(11);
  // One rng runs on across keys and codes, so each batch code sees different messages. That does
  // no harm because every comparison is against single calls with the same key.
  for (int k = 0; k < 3; ++k) {
    auto ctx = make_context(random_bytes(rng, 32));
    for_each_batch_code([&] { check_batches_equal_single(ctx, rng); });
  }
}

TEST(TwofishKey, ShortKeysRepeatToThirtyTwoBytes) {
  auto encrypt_with = [](const Bytes& key) {
    auto ctx = make_context(key);
    return encrypt_block(ctx.get(), Bytes(16, 0x5A));
  };
  // {0xAB, 0xCD} repeated fills 32 bytes with ABCD... sixteen times, the same 32 bytes as the
  // four-byte key repeated eight times.
  EXPECT_EQ(encrypt_with({0xAB, 0xCD}), encrypt_with({0xAB, 0xCD, 0xAB, 0xCD}));
  Bytes six = {1, 2, 3, 4, 5, 6}, expanded;
  // Six bytes give 1 to 6 five times and then 1, 2, filling 32 = 5 * 6 + 2 bytes.
  for (int i = 0; i < 32; ++i) expanded.push_back(six[i % 6]);
  EXPECT_EQ(encrypt_with(six), encrypt_with(expanded));
  // Only the first 32 bytes of a longer key count.
  Bytes long_key = expanded;
  long_key.resize(40, 0x99);
  EXPECT_EQ(encrypt_with(long_key), encrypt_with(expanded));
  // Changing the last key byte must change the output, so the equalities above do not come from a
  // constant result.
  EXPECT_NE(encrypt_with({0xAB, 0xCD}), encrypt_with({0xAB, 0xCE}));

  // An empty key is replaced by a fixed 32-byte text, visible in ctx->key, and encrypts exactly as
  // that text does when given as the key.
  auto ctx = make_context({});
  std::string text = "LanternMoss4BridgesCarryQuietAir";
  EXPECT_EQ(Bytes(ctx->key, ctx->key + 32), Bytes(text.begin(), text.end()));
  EXPECT_EQ(encrypt_with({}), encrypt_with(Bytes(text.begin(), text.end())));
}

}  // namespace
}  // namespace cvpn
