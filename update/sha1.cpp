/*
 * Computes SHA-1 in the upper-case hex the server uses, for strings and, read in 64 KiB chunks,
 * for files. SameHash compares such texts while ignoring letter case.
 */
#include "update/sha1.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "platform/sha1.h"

namespace cvpn::update {
namespace {

std::string Hex(const platform::Sha1Digest& digest) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

}  // namespace

std::string Sha1Hex(std::string_view data) { return Hex(platform::sha1(data)); }

std::string FileSha1Hex(const std::string& path) {
  // Paths are UTF-8 text on every system.
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  if (!in) return {};
  platform::Sha1 hash;
  char buf[65536];
  // Reads until end of file; the last, partial chunk is still hashed through gcount.
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) hash.Update(std::string_view(buf, static_cast<size_t>(in.gcount())));
  }
  // Only a read error fails; reaching end of file sets eof and fail, which is the normal end.
  if (in.bad()) return {};
  return Hex(hash.Final());
}

bool SameHash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace cvpn::update
