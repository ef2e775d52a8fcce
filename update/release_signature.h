// The release signature: an Ed25519 signature over the executable, appended to it as a trailer
// so that the signed file stays one file (as an embedded code signature does).
//
// Trailer (80 bytes, at the very end): the magic "CVPNSIG1", the 64-byte signature, and the
// length of the signed content as 8 little-endian bytes, which must equal the file's size minus
// 80. The signed content is the file without its trailer.
//
// The trusted public key is built into the program (CVPN_UPDATE_PUBLIC_KEY at configure time;
// a build without one trusts no release). Tests replace it through OverrideTrustedKey, a call
// only code linked into the process can make: no environment variable or file can make an
// installed (root) program accept another key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvpn::update {

inline constexpr char kSignatureMagic[] = "CVPNSIG1";
inline constexpr size_t kSignatureBytes = 64;
inline constexpr size_t kTrailerBytes = 8 + kSignatureBytes + 8;

using PublicKey = std::array<uint8_t, 32>;

enum class SignatureCheck { kValid, kMissing, kMalformed, kBadSignature, kNoTrustedKey };
const char* SignatureCheckText(SignatureCheck check);

// Checks file (the whole signed file) against the trusted key.
SignatureCheck VerifyRelease(std::string_view file);
// The same against key.
SignatureCheck VerifyRelease(std::string_view file, const PublicKey& key);

// The content without a trailer that looks like one (magic and length agree); the file itself
// otherwise.
std::string_view UnsignedContent(std::string_view file);

// The key in use: the built-in one unless overridden; nothing when neither exists.
std::optional<PublicKey> TrustedKey();
// Replaces the trusted key for this process (tests); nothing restores the built-in key.
void OverrideTrustedKey(const std::optional<PublicKey>& key);

// 64 hex digits; nothing for any other text (blanks around it allowed).
std::optional<PublicKey> ParsePublicKeyHex(std::string_view text);
std::string PublicKeyHex(const PublicKey& key);

// Key pairs and signing, for the release tools. The private key is PKCS#8 PEM text.
struct KeyPair {
  std::string private_pem;
  PublicKey public_key{};
};
std::optional<KeyPair> GenerateKeyPair();
// The public key of a private key; nothing when private_pem is not an Ed25519 private key.
std::optional<PublicKey> PublicKeyOf(std::string_view private_pem);
// content followed by its trailer; nothing when private_pem is not an Ed25519 private key.
// A content that is already signed is signed afresh (its old trailer dropped).
std::optional<std::string> SignRelease(std::string_view content, std::string_view private_pem);

}  // namespace cvpn::update
