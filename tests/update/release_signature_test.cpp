// The release signature: what the check accepts and refuses, and the key pair's forms.
#include "update/release_signature.h"

#include <gtest/gtest.h>

#include "tests/update/update_fixture.h"

namespace cvpn::update::test {
namespace {

// The cases tell apart three outcomes: no trailer recognised (kMissing), a trailer whose framing
// does not fit the file (kMalformed), and a well-framed trailer whose signature fails
// (kBadSignature).
TEST(ReleaseSignature, RefusesMissingTruncatedTamperedAndForeignSignatures) {
  const std::string content = RandomBytes(5000, 1);
  const std::string good = *SignRelease(content, TestKey().private_pem);
  ASSERT_EQ(good.size(), content.size() + kTrailerBytes);
  std::string length_changed = good;
  // Flips a bit in the byte 8 from the end, which the case below expects to read as a changed
  // length field.
  length_changed[good.size() - 8] ^= 1;
  struct Case {
    const char* name;
    std::string file;
    SignatureCheck expected;
  } cases[] = {
      {"signed", good, SignatureCheck::kValid},
      {"unsigned", content, SignatureCheck::kMissing},
      {"empty", "", SignatureCheck::kMissing},
      {"trailer only", good.substr(content.size()), SignatureCheck::kMalformed},
      {"cut by one byte", good.substr(0, good.size() - 1), SignatureCheck::kMissing},
      {"content cut", good.substr(1), SignatureCheck::kMalformed},
      {"length field changed", length_changed, SignatureCheck::kMalformed},
      {"content byte changed", Edited(good, {100}, 1), SignatureCheck::kBadSignature},
      {"signature byte changed", Edited(good, {content.size() + 20}, 1), SignatureCheck::kBadSignature},
      {"foreign key", *SignRelease(content, ForeignKey().private_pem), SignatureCheck::kBadSignature},
  };
  for (const Case& c : cases) EXPECT_EQ(VerifyRelease(c.file, TestKey().public_key), c.expected) << c.name;
}

TEST(ReleaseSignature, SigningASignedFileReplacesItsTrailer) {
  const std::string content = RandomBytes(300, 2);
  // The file is signed with the foreign key and then with the test key. The size stays the same,
  // the content comes back intact, and only the second signature verifies, so the first trailer is
  // replaced rather than kept.
  const std::string once = *SignRelease(content, ForeignKey().private_pem);
  const std::string twice = *SignRelease(once, TestKey().private_pem);
  EXPECT_EQ(twice.size(), once.size());
  EXPECT_EQ(UnsignedContent(twice), content);
  EXPECT_EQ(VerifyRelease(twice, TestKey().public_key), SignatureCheck::kValid);
  // Text that is not a private key makes SignRelease return no value.
  EXPECT_FALSE(SignRelease(content, "not a key").has_value());
}

TEST(ReleaseSignature, TrustedKeyIsTheOverrideOrNone) {
  const std::string file = *SignRelease("release", TestKey().private_pem);
  // With the override cleared, the one-argument VerifyRelease has no key to check against and
  // reports kNoTrustedKey.
  OverrideTrustedKey(std::nullopt);
  EXPECT_EQ(VerifyRelease(file), SignatureCheck::kNoTrustedKey);
  OverrideTrustedKey(TestKey().public_key);
  EXPECT_EQ(VerifyRelease(file), SignatureCheck::kValid);
  OverrideTrustedKey(ForeignKey().public_key);
  EXPECT_EQ(VerifyRelease(file), SignatureCheck::kBadSignature);
}

TEST(ReleaseSignature, PublicKeyTextRoundTripsAndRejectsOtherText) {
  const PublicKey& key = TestKey().public_key;
  // Leading spaces and a trailing newline are accepted when the hex form is parsed back.
  EXPECT_EQ(ParsePublicKeyHex(" " + PublicKeyHex(key) + "\n"), key);
  EXPECT_EQ(PublicKeyOf(TestKey().private_pem), key);
  // Empty text, a short hex string and text starting with non-hex characters are all refused.
  for (const char* bad : {"", "abcd",
                          "zz"
                          "000000000000000000000000000000000000000000000000000000000000"})
    EXPECT_FALSE(ParsePublicKeyHex(bad).has_value()) << bad;
}

}  // namespace
}  // namespace cvpn::update::test
