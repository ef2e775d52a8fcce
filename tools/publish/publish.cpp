/*
 * Reads the binary, signs it with the Ed25519 private key and checks the signed result against the
 * public half of that same key before anything is written. It then writes the signed file and its
 * block signature into the release folder. A "busy" marker exists from before the first write
 * until after the second, and each file goes through WriteReplacing, which writes a ".publishing"
 * temporary and renames it over the target.
 */
#include "tools/publish/publish.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "update/block_signature.h"
#include "update/release_signature.h"

namespace cvpn::tools {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rename happens only after a successful flush, so a failed write leaves any earlier file of
// that name untouched and the temporary behind.
bool WriteReplacing(const fs::path& path, const std::string& data) {
  fs::path temp = path;
  temp += ".publishing";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

}  // namespace

std::string PublishRelease(const std::string& binary, const std::string& private_pem,
                           const std::string& release_dir, const std::string& name) {
  std::optional<std::string> content = ReadAll(binary);
  if (!content) return "cannot read " + binary;
  std::optional<std::string> signed_file = update::SignRelease(*content, private_pem);
  if (!signed_file) return "the key is not an Ed25519 private key";
  std::optional<update::PublicKey> pub = update::PublicKeyOf(private_pem);
  // Verifying with the key derived from the same PEM refuses a signed file that clients could not
  // check.
  if (!pub || update::VerifyRelease(*signed_file, *pub) != update::SignatureCheck::kValid)
    return "the signed file does not verify";
  std::string sig = update::MakeBlockSignature(*signed_file, update::ChooseBlockSize(signed_file->size()));
  std::error_code ec;
  fs::create_directories(release_dir, ec);
  const fs::path busy = fs::path(release_dir) / "busy";
  std::ofstream(busy).put('\n');
  bool ok = WriteReplacing(fs::path(release_dir) / name, *signed_file) &&
            WriteReplacing(fs::path(release_dir) / (name + ".sig"), sig);
  // The marker is removed even when a write failed, and the error code keeps remove from throwing.
  fs::remove(busy, ec);
  return ok ? std::string() : "cannot write into " + release_dir;
}

}  // namespace cvpn::tools
