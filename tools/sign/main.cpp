// cvpn-sign: the release key pair and release signatures.
//   cvpn-sign keygen PRIVATE_KEY PUBLIC_KEY   a new Ed25519 pair; the private key (PEM) is
//                                            created readable by its owner only, never replaced
//   cvpn-sign sign PRIVATE_KEY IN OUT         IN with a signature trailer, as OUT
//   cvpn-sign verify PUBLIC_KEY FILE          exit 0 when FILE carries a valid signature
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "update/release_signature.h"

namespace {

std::optional<std::string> ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes data to path; exclusive: only as a new file (never through a planted link), given
// mode before any byte is written.
bool WriteAll(const char* path, const std::string& data, std::filesystem::perms mode, bool exclusive) {
  std::FILE* f = std::fopen(path, exclusive ? "wbx" : "wb");
  if (!f) return false;
  std::error_code ec;
  std::filesystem::permissions(path, mode, ec);
  bool ok = !ec && std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

int Usage() {
  std::fprintf(stderr,
               "usage: cvpn-sign keygen PRIVATE_KEY PUBLIC_KEY\n"
               "       cvpn-sign sign PRIVATE_KEY IN OUT\n"
               "       cvpn-sign verify PUBLIC_KEY FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cvpn::update;
  if (argc < 2) return Usage();
  std::string verb = argv[1];
  if (verb == "keygen" && argc == 4) {
    std::optional<KeyPair> pair = GenerateKeyPair();
    if (!pair || !WriteAll(argv[2], pair->private_pem, std::filesystem::perms(0600), true)) {
      std::fprintf(stderr, "cvpn-sign: cannot create %s (it must not exist yet)\n", argv[2]);
      return 1;
    }
    if (!WriteAll(argv[3], PublicKeyHex(pair->public_key) + "\n", std::filesystem::perms(0644), false)) {
      std::fprintf(stderr, "cvpn-sign: cannot write %s\n", argv[3]);
      return 1;
    }
    return 0;
  }
  if (verb == "sign" && argc == 5) {
    std::optional<std::string> key = ReadAll(argv[2]), in = ReadAll(argv[3]);
    std::optional<std::string> out = key && in ? SignRelease(*in, *key) : std::nullopt;
    if (!out || !WriteAll(argv[4], *out, std::filesystem::perms(0755), false)) {
      std::fprintf(stderr, "cvpn-sign: signing failed\n");
      return 1;
    }
    return 0;
  }
  if (verb == "verify" && argc == 4) {
    std::optional<std::string> key_text = ReadAll(argv[2]), file = ReadAll(argv[3]);
    std::optional<PublicKey> key = key_text ? ParsePublicKeyHex(*key_text) : std::nullopt;
    if (!key || !file) {
      std::fprintf(stderr, "cvpn-sign: cannot read the key or the file\n");
      return 1;
    }
    SignatureCheck check = VerifyRelease(*file, *key);
    std::printf("%s: %s\n", argv[3], SignatureCheckText(check));
    return check == SignatureCheck::kValid ? 0 : 1;
  }
  return Usage();
}
