/*
 * Tests the packet transforms (null, Twofish and the cipherless AES object), their batch entry
 * points, Twofish security-association (SA) selection, and the random cookie and prefix generator.
 * Each TransformTest opens a trace log in a temporary directory, and the tests read that log to
 * check the exact error line a refusal writes. The fwd and rev helpers call the object's function
 * pointers on a buffer followed by canary bytes, so any write past the given output size fails the
 * test. put_sa writes SAs straight into the Twofish private state, and TearDown releases whatever
 * transform the test left in ops_.
 */
#include "engine/transform.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/random.h"
#include "engine/trace.h"
#include "engine/twofish.h"
#include "tests/support/temp_dir.h"

namespace cvpn {
namespace {

using Bytes = std::vector<uint8_t>;

// Fills the bytes past each output size; if any of them differs after a call, the call wrote
// beyond its limit.
constexpr uint8_t kCanary = 0xEE;

// Byte i is (i*7+1) mod 256, so the bytes run 1, 8, 15 and so on; 7 is odd, so no value repeats
// within 256 bytes, and a shifted or truncated copy cannot compare equal.
Bytes frame_of(size_t len) {
  Bytes f(len);
  for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(i * 7 + 1);
  return f;
}

// A transform object with the trace log in a temporary file, released at the end.
class TransformTest : public ::testing::Test {
 protected:
  // If the log cannot be opened the test stops here, because later logged() checks depend on the
  // file.
  void SetUp() override { ASSERT_TRUE(trace_open(log_, true)); }
  void TearDown() override {
    // Releases the last transform the test set up; tests that switch transforms rely on each setup
    // call releasing the one before it.
    release_transform(&ops_);
    trace_close();
  }
  std::string log() {
    // Flushes first so that buffered trace lines are in the file before it is read.
    trace_flush();
    return test::read_file(log_);
  }
  // Searches the whole log, so a match can come from any earlier call in the same test, not only
  // the last one.
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }

  // Runs fwd into a buffer of out_size bytes followed by canaries; checks the canaries.
  int fwd(const Bytes& in, size_t out_size, Bytes* out = nullptr) {
    // Only out_size bytes are offered to fwd; the 16 canary bytes after them must stay untouched.
    Bytes buf(out_size + 16, kCanary);
    int n = ops_.fwd(&ops_, buf.data(), out_size, in.data(), in.size());
    EXPECT_EQ(Bytes(buf.begin() + out_size, buf.end()), Bytes(16, kCanary)) << "fwd wrote past its output";
    // A zero or negative result leaves out empty instead of taking a negative length.
    if (out) out->assign(buf.begin(), buf.begin() + (n > 0 ? n : 0));
    return n;
  }
  int rev(const Bytes& in, size_t out_size, Bytes* out = nullptr) {
    Bytes buf(out_size + 16, kCanary);
    int n = ops_.rev(&ops_, buf.data(), out_size, in.data(), in.size());
    EXPECT_EQ(Bytes(buf.begin() + out_size, buf.end()), Bytes(16, kCanary)) << "rev wrote past its output";
    if (out) out->assign(buf.begin(), buf.begin() + (n > 0 ? n : 0));
    return n;
  }

  test::TempDir dir_;
  std::string log_ = dir_.file("trace.log");
  // Value-initialized, so priv is null until a setup or init call fills the object.
  TransformOps ops_{};
};

// ---- Null transform ----

TEST_F(TransformTest, NullCopiesFramesThatFit) {
  // The null transform copies the frame as it is; a 60-byte frame needs at least 60 bytes of
  // output in both directions.
  ASSERT_EQ(setup_null_transform(&ops_), 0);
  EXPECT_EQ(ops_.transform_id, TRANSFORM_ID_NULL);
  Bytes frame = frame_of(60), out;
  EXPECT_EQ(fwd(frame, 60, &out), 60);
  EXPECT_EQ(out, frame);
  EXPECT_EQ(rev(frame, 2048, &out), 60);
  EXPECT_EQ(out, frame);
  // One byte short of the frame length makes both directions return -1.
  EXPECT_EQ(fwd(frame, 59), -1);
  EXPECT_EQ(rev(frame, 59), -1);

  // Whatever the time, the null transform can always transmit, with a spec that runs from 0 to
  // kTimeForever.
  TransformStatus st = ops_.tick(&ops_, 1700000000);
  EXPECT_EQ(st.can_transmit, 1);
  EXPECT_EQ(st.tx_spec.transform, TRANSFORM_ID_NULL);
  EXPECT_EQ(st.tx_spec.valid_from, 0);
  EXPECT_EQ(st.tx_spec.valid_until, kTimeForever);
  EXPECT_EQ(ops_.addspec(&ops_, &st.tx_spec), 0);
}

// ---- Twofish payload ----

TEST_F(TransformTest, TwofishPayloadSizesAndRoundTrip) {
  const std::string password = "secret";
  ASSERT_EQ(init_twofish_transform(&ops_, reinterpret_cast<const uint8_t*>(password.data()), password.size()),
            0);
  EXPECT_EQ(ops_.transform_id, TRANSFORM_ID_TWOFISH);
  // Payload = 5 header bytes + ciphertext of a 4-byte prefix plus the frame, raised to at least 16
  // bytes. Frame 5: 9 becomes 16, giving 21, and the decode returns 16 - 4 = 12 bytes. Frame 13:
  // 17 gives 22. Frame 2044: 2048 gives 2053.
  struct Case {
    size_t frame, payload, back;
  } cases[] = {
      {0, 21, 12},  {5, 21, 12},  {11, 21, 12},       {12, 21, 12},
      {13, 22, 13}, {60, 69, 60}, {1514, 1523, 1514}, {2044, 2053, 2044},
  };
  for (const auto& c : cases) {
    Bytes frame = frame_of(c.frame), payload, back;
    // Output buffers of exactly the needed size: nothing may spill over.
    ASSERT_EQ(fwd(frame, c.payload, &payload), static_cast<int>(c.payload)) << c.frame;
    ASSERT_EQ(rev(payload, c.back, &back), static_cast<int>(c.back)) << c.frame;
    Bytes expect = frame;
    // Frames under 12 bytes come back as 12 bytes, because the minimum 16-byte block carries zero
    // padding after the prefix.
    expect.resize(c.back, 0);  // short frames come back padded with zero bytes
    EXPECT_EQ(back, expect) << c.frame;
  }
}

TEST_F(TransformTest, TwofishPayloadLayout) {
  const std::string password = "secret";
  ASSERT_EQ(init_twofish_transform(&ops_, reinterpret_cast<const uint8_t*>(password.data()), password.size()),
            0);
  // A separate context with the same password decrypts the ciphertext after the 5-byte header,
  // which proves the layout.
  TwoFishContext* peer = TwoFishInit(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  Bytes frame = frame_of(60), payload;
  std::set<uint32_t> prefixes;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(fwd(frame, 2048, &payload), 69);
    // Byte 0 is the format version, and bytes 1 to 4 are the SA id, which is 0 for a
    // password-keyed object.
    EXPECT_EQ(payload[0], 1);                                                         // version
    EXPECT_EQ(Bytes(payload.begin() + 1, payload.begin() + 5), (Bytes{0, 0, 0, 0}));  // SA id 0
    Bytes plain(64);
    ASSERT_EQ(TwoFishDecryptMessage(payload.data() + 5, plain.data(), 64, peer), 64);
    // The prefix is read little-endian from the first four plaintext bytes and must fit in 15
    // bits.
    uint32_t prefix = plain[0] | plain[1] << 8 | plain[2] << 16 | uint32_t{plain[3]} << 24;
    EXPECT_LT(prefix, 32768u);
    prefixes.insert(prefix);
    EXPECT_EQ(Bytes(plain.begin() + 4, plain.end()), frame);
  }
  // A fresh prefix per packet: the same frame never looks the same twice.
  EXPECT_GT(prefixes.size(), 40u);
  TwoFishRelease(peer);
}

TEST_F(TransformTest, EmptyPasswordUsesDefaultKey) {
  ASSERT_EQ(init_twofish_transform(&ops_, nullptr, 0), 0);
  // With a null password and zero length the object keys itself with this fixed string; a context
  // built from the string must decrypt its output.
  const std::string key = "LanternMoss4BridgesCarryQuietAir";
  TwoFishContext* peer = TwoFishInit(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  Bytes frame = frame_of(60), payload, plain(64);
  ASSERT_EQ(fwd(frame, 2048, &payload), 69);
  ASSERT_EQ(TwoFishDecryptMessage(payload.data() + 5, plain.data(), 64, peer), 64);
  EXPECT_EQ(Bytes(plain.begin() + 4, plain.end()), frame);
  TwoFishRelease(peer);
}

TEST_F(TransformTest, EncodeRefusesWhatDoesNotFit) {
  ASSERT_EQ(init_twofish_transform(&ops_, nullptr, 0), 0);
  // 2045 + 4 prefix bytes exceeds the 2048-byte plaintext limit, while 2044 just fits and yields
  // 2053.
  EXPECT_EQ(fwd(frame_of(2045), 4096), -1);
  EXPECT_TRUE(logged("ERROR: encode_twofish inbuf too big to encrypt."));
  EXPECT_EQ(fwd(frame_of(2044), 4096), 2053);

  // A 60-byte frame needs 69 bytes, so 68 is refused.
  EXPECT_EQ(fwd(frame_of(60), 68), -1);
  EXPECT_TRUE(logged("ERROR: encode_twofish outbuf too small."));
  // A 5-byte frame still takes 21 bytes: 14 (frame + 9) is not enough.
  EXPECT_EQ(fwd(frame_of(5), 14), -1);
  // Any output size from 14 to 20 fails, because the minimum block takes the payload to 21.
  EXPECT_EQ(fwd(frame_of(5), 20), -1);
  EXPECT_EQ(fwd(frame_of(5), 21), 21);
}

TEST_F(TransformTest, DecodeRefusesMalformedPayloads) {
  ASSERT_EQ(init_twofish_transform(&ops_, nullptr, 0), 0);
  Bytes good;
  ASSERT_EQ(fwd(frame_of(60), 2048, &good), 69);
  // Returns a copy of the good payload with one byte replaced, to hit a single check.
  auto with = [&](size_t at, uint8_t v) {
    Bytes p = good;
    p[at] = v;
    return p;
  };
  // The 15 ciphertext bytes after the 5-byte header are less than one 16-byte block.
  Bytes short_cipher(good.begin(), good.begin() + 20);  // header + 15 bytes: less than a block
  // Lengths 0 and 8 fail the size check and 2054 is over the 2053 maximum; 9 passes that check but
  // fails decryption.
  struct Case {
    const char* name;
    Bytes payload;
    size_t out_size;
    const char* line;
  } cases[] = {
      {"empty", {}, 2048, "ERROR: decode_twofish inbuf wrong size (0l) to decrypt."},
      {"8 bytes", Bytes(good.begin(), good.begin() + 8), 2048,
       "ERROR: decode_twofish inbuf wrong size (8l) to decrypt."},
      {"2054 bytes", Bytes(2054, 1), 2048, "ERROR: decode_twofish inbuf wrong size (2054l) to decrypt."},
      {"version 2", with(0, 2), 2048, "ERROR: decode_twofish unsupported twofish version 2."},
      {"version 0", with(0, 0), 2048, "ERROR: decode_twofish unsupported twofish version 0."},
      {"unknown SA", with(4, 7), 2048, "ERROR: decode_twofish SA number 7 not found."},
      {"9 bytes", Bytes(good.begin(), good.begin() + 9), 2048, "ERROR: decode_twofish decryption failed."},
      {"short ciphertext", short_cipher, 2048, "ERROR: decode_twofish decryption failed."},
      {"small output", good, 59, "ERROR: decode_twofish outbuf too small (59 bytes for 60)."},
  };
  for (const auto& c : cases) {
    // Every decode refusal returns 0, whereas refused encodes and the null transform return -1.
    EXPECT_EQ(rev(c.payload, c.out_size), 0) << c.name;
    EXPECT_TRUE(logged(c.line)) << c.name;
  }
  // An output of exactly the frame length is enough.
  EXPECT_EQ(rev(good, 60), 60);
}

// The batch slots against the single ones, both ways round, with failing messages in the batch:
// each message gets the result it would get alone, and the others are not disturbed.
TEST_F(TransformTest, BatchesMatchSingleMessages) {
  auto check = [&](const char* kind) {
    SCOPED_TRACE(kind);
    // More than one chunk of the batch code (16), lengths mixed so chains end at different steps.
    const size_t sizes[] = {1400, 0,    11,   12,   13,   60, 1514, 2044, 2045, 1400, 17, 1399,
                            1400, 1400, 1400, 1400, 1400, 64, 65,   1000, 1401, 1402, 5,  1400};
    // Each payload buffer is 2048 usable bytes followed by 16 canaries, checked after the batch.
    std::vector<Bytes> frames, payloads(std::size(sizes), Bytes(2048 + 16, kCanary));
    std::vector<TransformMsg> enc;
    for (size_t n : sizes) frames.push_back(frame_of(n));
    for (size_t i = 0; i < frames.size(); ++i)
      enc.push_back(TransformMsg{frames[i].data(), frames[i].size(), payloads[i].data(), 2048, 99});
    // Frame 12 needs 21 bytes, so a 20-byte output fails inside the batch while its neighbours
    // must still succeed.
    enc[3].out_size = 20;  // a whole block does not fit
    size_t good = 0;
    // Counts the messages that succeed when encoded one at a time; the batch must report the same
    // count.
    for (size_t i = 0; i < enc.size(); ++i) {
      Bytes alone(2048);
      good += ops_.fwd(&ops_, alone.data(), enc[i].out_size, enc[i].in, enc[i].in_len) > 0;
    }
    EXPECT_EQ(transform_fwd_batch(&ops_, enc.data(), enc.size()), good);
    std::vector<TransformMsg> dec;
    std::vector<Bytes> backs(enc.size(), Bytes(2048 + 16, kCanary));
    // Re-encodes each message alone to get the expected length; the random prefix changes the
    // bytes but not the length.
    for (size_t i = 0; i < enc.size(); ++i) {
      Bytes alone(2048);
      const int want = ops_.fwd(&ops_, alone.data(), enc[i].out_size, enc[i].in, enc[i].in_len);
      EXPECT_EQ(enc[i].result, want) << "frame " << sizes[i];
      EXPECT_EQ(Bytes(payloads[i].begin() + 2048, payloads[i].end()), Bytes(16, kCanary));
      if (want <= 0) continue;
      // Every batch payload decodes alone to the frame; the batch decode follows below.
      Bytes back;
      Bytes payload(payloads[i].begin(), payloads[i].begin() + want);
      EXPECT_GT(rev(payload, 2048, &back), 0) << "frame " << sizes[i];
      EXPECT_EQ(Bytes(back.begin(), back.begin() + sizes[i]), frames[i]) << "frame " << sizes[i];
      dec.push_back(TransformMsg{payloads[i].data(), static_cast<size_t>(want), backs[i].data(), 2048, 99});
    }
    // Flipping bits of the version byte makes Twofish refuse the message, while the null transform
    // passes it through.
    Bytes bad = Bytes(payloads[0].begin(), payloads[0].begin() + enc[0].result);
    bad[0] ^= 0x7F;  // refused by a version check (null: delivered as it is)
    // The bad message and the last one share backs.back() as output, so the last write overwrites
    // message 1's output; the check below skips index 1.
    dec.insert(dec.begin() + 1, TransformMsg{bad.data(), bad.size(), backs.back().data(), 2048, 99});
    // The same good payload with only 10 output bytes must fail without disturbing the rest of the
    // batch.
    dec.push_back(
        TransformMsg{payloads[0].data(), static_cast<size_t>(enc[0].result), backs.back().data(), 10, 99});
    size_t dec_good = 0;
    std::vector<int> want;
    for (auto& m : dec) {
      Bytes alone(2048);
      // Expected results come from decoding each message alone into a scratch buffer.
      want.push_back(ops_.rev(&ops_, alone.data(), m.out_size, m.in, m.in_len));
      dec_good += want.back() > 0;
    }
    EXPECT_EQ(transform_rev_batch(&ops_, dec.data(), dec.size()), dec_good);
    // The last message is left out of the loop because its buffer is shared; its result is checked
    // after the loop.
    for (size_t i = 0; i + 1 < dec.size(); ++i) {
      EXPECT_EQ(dec[i].result, want[i]) << "message " << i;
      if (i == 1 || want[i] <= 0) continue;
      Bytes alone(2048);
      ops_.rev(&ops_, alone.data(), 2048, dec[i].in, dec[i].in_len);
      EXPECT_EQ(Bytes(dec[i].out, dec[i].out + want[i]), Bytes(alone.begin(), alone.begin() + want[i]));
    }
    EXPECT_EQ(dec.back().result, want.back());
  };
  ASSERT_EQ(init_twofish_transform(&ops_, nullptr, 0), 0);
  check("twofish");
  ASSERT_EQ(setup_null_transform(&ops_), 0);
  check("null, through the loop");
  // Without a key the object holds no SA, so every encode in the batch fails and none may report
  // success.
  ASSERT_EQ(setup_twofish_transform(&ops_), 0);  // no SA: every message fails
  std::vector<Bytes> frames(3, frame_of(100)), outs(3, Bytes(2048));
  std::vector<TransformMsg> msgs;
  for (size_t i = 0; i < 3; ++i)
    msgs.push_back(TransformMsg{frames[i].data(), 100, outs[i].data(), 2048, 99});
  EXPECT_EQ(transform_fwd_batch(&ops_, msgs.data(), msgs.size()), 0u);
  for (const auto& m : msgs) EXPECT_LE(m.result, 0);
}

// A payload made with SA 0 by a keyed object is fed to a keyless one, which can neither decode nor
// encode it.
TEST_F(TransformTest, KeylessTwofishNeitherSendsNorReceives) {
  TransformOps keyed{};
  ASSERT_EQ(init_twofish_transform(&keyed, nullptr, 0), 0);
  Bytes payload(2048);
  int n = keyed.fwd(&keyed, payload.data(), payload.size(), frame_of(60).data(), 60);
  payload.resize(static_cast<size_t>(n));
  release_transform(&keyed);

  ASSERT_EQ(setup_twofish_transform(&ops_), 0);
  EXPECT_EQ(ops_.transform_id, TRANSFORM_ID_TWOFISH);
  EXPECT_EQ(rev(payload, 2048), 0);
  EXPECT_TRUE(logged("decode_twofish SA number 0 not found."));
  EXPECT_LE(fwd(frame_of(60), 2048), 0);
  EXPECT_TRUE(logged("ERROR: encode_twofish encryption failed."));
  EXPECT_EQ(ops_.tick(&ops_, 1000).can_transmit, 0);
  EXPECT_TRUE(logged("transop_tf no keys are currently valid. Keeping tx_sa=0"));
}

// ---- Security associations ----

TEST_F(TransformTest, PasswordSAExpiresButKeepsSending) {
  // The password SA is valid from 0 to 2147483647, so a tick at 2147483600 reports 47 seconds
  // left.
  ASSERT_EQ(init_twofish_transform(&ops_, nullptr, 0), 0);
  TransformStatus st = ops_.tick(&ops_, 2147483600);
  EXPECT_EQ(st.can_transmit, 1);
  EXPECT_EQ(st.tx_spec.transform, 0);
  EXPECT_EQ(st.tx_spec.valid_from, 0);
  EXPECT_EQ(st.tx_spec.valid_until, 2147483647);
  EXPECT_TRUE(logged("transop_tf choosing tx_sa=0 (valid for 47 sec)"));

  // Past the end the tick reports no valid key, yet tx_sa stays 0 and encoding still succeeds.
  st = ops_.tick(&ops_, 2147483648);
  EXPECT_EQ(st.can_transmit, 0);
  EXPECT_TRUE(logged("transop_tf no keys are currently valid. Keeping tx_sa=0"));
  EXPECT_EQ(fwd(frame_of(60), 2048), 69);
}

// Fills slot i of a Twofish object by hand: addspec has no source of SAs in this system.
void put_sa(TransformOps* ops, size_t i, uint32_t id, int64_t from, int64_t until, const std::string& key) {
  // Existing contexts in the slot are released before new ones are made; num_sa grows only to
  // cover slot i.
  auto* state = static_cast<TwofishSAState*>(ops->priv);
  TwofishSA& sa = state->sa[i];
  TwoFishRelease(sa.enc_tf);
  TwoFishRelease(sa.dec_tf);
  sa.sa_id = id;
  sa.spec = CipherSpec{};
  sa.spec.valid_from = from;
  sa.spec.valid_until = until;
  sa.enc_tf = TwoFishInit(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  sa.dec_tf = TwoFishInit(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  if (state->num_sa <= i) state->num_sa = i + 1;
}

// At time 500, slot 0 has expired, slot 1 has an inverted window and slot 2 is in the future;
// slots 3 and 4 are both valid, and tick takes the first of them, index 3.
TEST_F(TransformTest, TickTakesFirstValidSAAndDecodeFindsSAById) {
  ASSERT_EQ(setup_twofish_transform(&ops_), 0);
  put_sa(&ops_, 0, 10, 100, 200, "expired");
  put_sa(&ops_, 1, 11, 900, 800, "inverted");
  put_sa(&ops_, 2, 12, 600, 700, "future");
  put_sa(&ops_, 3, 13, 400, 1000, "current");
  put_sa(&ops_, 4, 14, 0, 2000, "also current");
  TransformStatus st = ops_.tick(&ops_, 500);
  ASSERT_EQ(st.can_transmit, 1);
  EXPECT_EQ(st.tx_spec.valid_from, 400);
  EXPECT_EQ(static_cast<TwofishSAState*>(ops_.priv)->tx_sa.load(), 3);

  // Sent with SA 13; received by an object that knows 13 only in its second slot.
  Bytes payload, back;
  ASSERT_EQ(fwd(frame_of(60), 2048, &payload), 69);
  // Byte 4 is the last byte of the SA id field, which holds 13 here.
  EXPECT_EQ(payload[4], 13);
  TransformOps receiver{};
  ASSERT_EQ(setup_twofish_transform(&receiver), 0);
  // The receiver's windows of 0 to 1 have long expired, but decoding still succeeds, so decoding
  // looks up the SA by id, not by time.
  put_sa(&receiver, 0, 12, 0, 1, "future");
  put_sa(&receiver, 1, 13, 0, 1, "current");
  back.resize(2048);
  ASSERT_EQ(receiver.rev(&receiver, back.data(), back.size(), payload.data(), payload.size()), 60);
  back.resize(60);
  EXPECT_EQ(back, frame_of(60));
  release_transform(&receiver);

  // Once nothing is valid the transmit SA stays where it was.
  EXPECT_EQ(ops_.tick(&ops_, 5000).can_transmit, 0);
  // The index tick chose last time stays 3 when no SA is valid.
  EXPECT_EQ(static_cast<TwofishSAState*>(ops_.priv)->tx_sa.load(), 3);
}

TEST_F(TransformTest, DeinitReleasesAndObjectCanBeSetUpAgain) {
  ASSERT_EQ(init_twofish_transform(&ops_, nullptr, 0), 0);
  Bytes payload;
  ASSERT_EQ(fwd(frame_of(60), 2048, &payload), 69);
  // deinit returns 0 and clears priv; after that, fwd gives -1, rev gives 0 and tick cannot
  // transmit.
  EXPECT_EQ(ops_.deinit(&ops_), 0);
  EXPECT_EQ(ops_.priv, nullptr);
  EXPECT_EQ(ops_.deinit(&ops_), 0);  // a second release is harmless
  EXPECT_EQ(fwd(frame_of(60), 2048), -1);
  EXPECT_EQ(rev(payload, 2048), 0);
  EXPECT_EQ(ops_.tick(&ops_, 0).can_transmit, 0);
  // Setting up over a live object releases it first.
  ASSERT_EQ(init_twofish_transform(&ops_, nullptr, 0), 0);
  // A second init over a live object must release the first; the new object still decodes the old
  // payload, since both use the same key and SA 0.
  ASSERT_EQ(init_twofish_transform(&ops_, nullptr, 0), 0);
  EXPECT_EQ(rev(payload, 2048), 60);
}

TEST_F(TransformTest, AesIsPresentWithoutCipher) {
  // The AES object allocates its state but has no cipher: addspec, fwd and rev all return -1.
  ASSERT_EQ(setup_aes_transform(&ops_), 0);
  EXPECT_EQ(ops_.transform_id, TRANSFORM_ID_AESCBC);
  EXPECT_NE(ops_.priv, nullptr);
  CipherSpec spec{};
  EXPECT_EQ(ops_.addspec(&ops_, &spec), -1);
  TransformStatus st = ops_.tick(&ops_, 1000);
  EXPECT_EQ(st.can_transmit, 0);
  EXPECT_EQ(st.tx_spec.transform, 0);
  EXPECT_EQ(fwd(frame_of(60), 2048), -1);
  EXPECT_EQ(rev(frame_of(60), 2048), -1);
  EXPECT_EQ(ops_.deinit(&ops_), 0);
  EXPECT_EQ(ops_.priv, nullptr);
}

// ---- Random numbers ----

TEST(RandomTest, CookieBytesAndPrefixesCoverTheirRanges) {
  // Builds histograms: cookie bytes by value, and prefixes by their top 8 of 15 bits (p >> 7), 128
  // values per bucket.
  std::array<int, 256> cookie{}, prefix_high{};
  for (int i = 0; i < 100000; ++i) {
    ++cookie[random_cookie_byte()];
    uint32_t p = random_prefix();
    ASSERT_LT(p, 32768u);
    ++prefix_high[p >> 7];
  }
  // The value 255 must never appear, and each of 0 to 254 appears about 100000 / 255 ≈ 392 times.
  EXPECT_EQ(cookie[255], 0);
  for (int v = 0; v < 255; ++v) EXPECT_GT(cookie[v], 200) << v;  // about 392 each
  for (int v = 0; v < 256; ++v) EXPECT_GT(prefix_high[v], 200) << v;
}

// The generator and one transform object are shared by sending threads (run under TSan too).
TEST_F(TransformTest, ThreadsShareGeneratorAndTransform) {
  // Four threads encode and decode on the same object while a fifth ticks it; a cookie byte of 255
  // or a mismatched round trip counts as a failure.
  ASSERT_EQ(init_twofish_transform(&ops_, nullptr, 0), 0);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &failures] {
      Bytes frame = frame_of(100 + t), payload(2048), back(2048);
      for (int i = 0; i < 500; ++i) {
        if (random_cookie_byte() == 255) ++failures[t];
        int n = ops_.fwd(&ops_, payload.data(), payload.size(), frame.data(), frame.size());
        int m = ops_.rev(&ops_, back.data(), back.size(), payload.data(), static_cast<size_t>(n));
        if (m != static_cast<int>(frame.size()) || std::memcmp(back.data(), frame.data(), frame.size()) != 0)
          ++failures[t];
      }
    });
  }
  // The edge ticks on its own thread while its reader thread sends.
  std::thread ticker([this] {
    // Times 1000 to 1199 all fall inside the password SA's window, so tx_sa should stay 0 while
    // the others send.
    for (int i = 0; i < 200; ++i) ops_.tick(&ops_, 1000 + i);
  });
  for (auto& th : threads) th.join();
  ticker.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace cvpn
