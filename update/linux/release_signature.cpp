/*
 * Implements the Ed25519 release trailer with OpenSSL. VerifyRelease finds the 80-byte trailer,
 * checks the magic and the recorded length, then verifies the signature over everything before the
 * trailer. SignRelease strips any existing trailer and appends a fresh one. The trusted key comes
 * from a process-wide, mutex-guarded state: an override set by OverrideTrustedKey wins, otherwise
 * the hex key from the build is parsed. The remaining helpers convert between raw 32-byte public
 * keys, hex text and PEM private keys.
 */
#include "update/release_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#ifndef CVPN_UPDATE_PUBLIC_KEY_HEX
#define CVPN_UPDATE_PUBLIC_KEY_HEX ""  // the deployment sets its release key at build time
#endif

namespace cvpn::update {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Shared by TrustedKey and OverrideTrustedKey; overridden separates an override to no key (key
// empty) from no override at all.
struct KeyState {
  std::mutex mu;
  bool overridden = false;
  std::optional<PublicKey> key;
};
// A function-local static, so the state is constructed on first use.
KeyState& key_state() {
  static KeyState s;
  return s;
}

// Little-endian: p[7] is shifted in first, so the bytes 01 00 00 00 00 00 00 00 read as 1.
uint64_t ReadLe64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The inverse of ReadLe64: out[0] holds the lowest byte, so 300 becomes 2C 01 followed by six zero
// bytes.
std::string Le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// A key of any type other than Ed25519 is dropped, so callers see such a PEM as no key.
Key LoadPrivate(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  return key;
}

std::optional<PublicKey> RawPublic(EVP_PKEY* key) {
  PublicKey pub{};
  size_t len = pub.size();
  // Fails unless exactly 32 raw bytes come back.
  if (!EVP_PKEY_get_raw_public_key(key, pub.data(), &len) || len != pub.size()) return std::nullopt;
  return pub;
}

}  // namespace

const char* SignatureCheckText(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kValid:
      return "valid release signature";
    case SignatureCheck::kMissing:
      return "the file carries no release signature";
    case SignatureCheck::kMalformed:
      return "the release signature is cut short or malformed";
    case SignatureCheck::kBadSignature:
      return "the release signature does not match the file or the trusted key";
    case SignatureCheck::kNoTrustedKey:
      return "this program trusts no release key";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

std::string_view UnsignedContent(std::string_view file) {
  // When the file is too short, has no magic, or its length disagrees, the whole file is taken as
  // content.
  if (file.size() < kTrailerBytes) return file;
  const char* trailer = file.data() + file.size() - kTrailerBytes;
  if (std::memcmp(trailer, kSignatureMagic, 8) != 0) return file;
  // The length field follows the magic (8 bytes) and the signature (64 bytes), at trailer offset
  // 72; for a 1000-byte file it must read 920.
  if (ReadLe64(trailer + 8 + kSignatureBytes) != file.size() - kTrailerBytes) return file;
  return file.substr(0, file.size() - kTrailerBytes);
}

SignatureCheck VerifyRelease(std::string_view file, const PublicKey& key) {
  // Same order of tests as UnsignedContent: missing magic gives kMissing, but a wrong length with
  // the right magic gives kMalformed.
  if (file.size() < kTrailerBytes) return SignatureCheck::kMissing;
  const char* trailer = file.data() + file.size() - kTrailerBytes;
  if (std::memcmp(trailer, kSignatureMagic, 8) != 0) return SignatureCheck::kMissing;
  if (ReadLe64(trailer + 8 + kSignatureBytes) != file.size() - kTrailerBytes)
    return SignatureCheck::kMalformed;
  Key pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest argument is null and the one-shot
  // EVP_DigestVerify below does the whole check.
  if (!pub || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()) != 1)
    return SignatureCheck::kBadSignature;
  // The signature sits right after the magic; the signed message is the file up to the start of
  // the trailer.
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(trailer + 8), kSignatureBytes,
                            reinterpret_cast<const unsigned char*>(file.data()), file.size() - kTrailerBytes);
  return ok == 1 ? SignatureCheck::kValid : SignatureCheck::kBadSignature;
}

SignatureCheck VerifyRelease(std::string_view file) {
  std::optional<PublicKey> key = TrustedKey();
  if (!key) return SignatureCheck::kNoTrustedKey;
  return VerifyRelease(file, *key);
}

std::optional<PublicKey> TrustedKey() {
  KeyState& s = key_state();
  std::lock_guard lock(s.mu);
  // An override wins even when it holds no key, which makes every check return kNoTrustedKey.
  if (s.overridden) return s.key;
  // Parsed on each call from the build-time hex; text that is not 64 hex digits yields no key.
  return ParsePublicKeyHex(CVPN_UPDATE_PUBLIC_KEY_HEX);
}

void OverrideTrustedKey(const std::optional<PublicKey>& key) {
  KeyState& s = key_state();
  std::lock_guard lock(s.mu);
  s.overridden = true;
  s.key = key;
}

std::optional<PublicKey> ParsePublicKeyHex(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  PublicKey key{};
  // Thirty-two bytes need exactly 64 digits once the surrounding blanks are trimmed.
  if (text.size() != 2 * key.size()) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < key.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits per byte, high nibble first: "a7" gives 0xA7.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

std::string PublicKeyHex(const PublicKey& key) {
  // Writes lower-case digits, which ParsePublicKeyHex reads back since it accepts either case.
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : key) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::optional<KeyPair> GenerateKeyPair() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) return std::nullopt;
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  // The private key is written without a cipher or password.
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return std::nullopt;
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out below while bio
  // is still alive.
  long len = BIO_get_mem_data(bio.get(), &data);
  std::optional<PublicKey> pub = RawPublic(key.get());
  if (!pub || len <= 0) return std::nullopt;
  return KeyPair{std::string(data, static_cast<size_t>(len)), *pub};
}

std::optional<PublicKey> PublicKeyOf(std::string_view private_pem) {
  Key key = LoadPrivate(private_pem);
  if (!key) return std::nullopt;
  return RawPublic(key.get());
}

std::optional<std::string> SignRelease(std::string_view content, std::string_view private_pem) {
  // Re-signing an already signed file signs only its content, never the old trailer.
  content = UnsignedContent(content);
  Key key = LoadPrivate(private_pem);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::nullopt;
  unsigned char sig[kSignatureBytes];
  size_t sig_len = sizeof sig;
  if (EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size()) != 1 ||
      sig_len != kSignatureBytes)
    return std::nullopt;
  std::string out(content);
  out.append(kSignatureMagic, 8);
  out.append(reinterpret_cast<const char*>(sig), kSignatureBytes);
  // The trailer ends with the content length, which VerifyRelease compares with the file size
  // minus 80.
  out += Le64(content.size());
  return out;
}

}  // namespace cvpn::update
