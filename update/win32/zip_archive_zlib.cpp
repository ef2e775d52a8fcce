// ZIP archives read and written over zlib's deflate: a reader of the central directory written
// here (no ZIP library is packaged for this target). The archive comes from the network, so
// every count, size and offset is checked against the buffer before it is used.
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "update/zip_archive.h"

namespace cvpn::update {
namespace {

constexpr uint32_t kLocalMagic = 0x04034b50, kCentralMagic = 0x02014b50, kEndMagic = 0x06054b50;
constexpr size_t kLocalBytes = 30, kCentralBytes = 46, kEndBytes = 22;
constexpr uint16_t kStored = 0, kDeflated = 8;
constexpr uint16_t kEncrypted = 1 << 0, kUtf8Names = 1 << 11;

uint32_t Le(std::string_view s, uint64_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void PutLe(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
}

// The end record: the last one whose comment reaches exactly to the end of the buffer.
std::optional<uint64_t> FindEnd(std::string_view zip) {
  if (zip.size() < kEndBytes) return std::nullopt;
  const uint64_t last = zip.size() - kEndBytes;
  const uint64_t first = last > 0xFFFF ? last - 0xFFFF : 0;
  for (uint64_t at = last + 1; at-- > first;)
    if (Le(zip, at, 4) == kEndMagic && at + kEndBytes + Le(zip, at + 20, 2) == zip.size()) return at;
  return std::nullopt;
}

// Inflates a raw deflate stream that must make exactly size bytes and end where it says.
bool Inflate(std::string_view in, size_t size, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  out.assign(size, '\0');
  char spare;  // room for one byte more than declared, to notice a longer stream
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(size);
  int rc = inflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END && z.avail_out == 0) {
    z.next_out = reinterpret_cast<Bytef*>(&spare);
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
    if (z.avail_out == 0) rc = Z_DATA_ERROR;
  }
  const bool ok = rc == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  return ok;
}

}  // namespace

std::optional<std::vector<std::string>> ReadZipMembers(std::string_view zip, size_t max_member_bytes) {
  std::optional<uint64_t> end = FindEnd(zip);
  if (!end) return std::nullopt;
  // One disk only, and no ZIP64 (whose markers are all-ones fields): the server writes neither.
  const uint32_t disk = Le(zip, *end + 4, 2), cd_disk = Le(zip, *end + 6, 2);
  const uint32_t here = Le(zip, *end + 8, 2), count = Le(zip, *end + 10, 2);
  const uint64_t cd_size = Le(zip, *end + 12, 4), cd_offset = Le(zip, *end + 16, 4);
  if (disk != 0 || cd_disk != 0 || here != count || count == 0xFFFF || cd_size == 0xFFFFFFFF ||
      cd_offset == 0xFFFFFFFF || cd_offset + cd_size != *end)
    return std::nullopt;
  std::vector<std::string> members;
  uint64_t at = cd_offset;
  // Members' data must follow each other in archive order: no two share bytes.
  uint64_t data_floor = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kCentralBytes > *end || Le(zip, at, 4) != kCentralMagic) return std::nullopt;
    const uint32_t flags = Le(zip, at + 8, 2), method = Le(zip, at + 10, 2), crc = Le(zip, at + 16, 4);
    const uint64_t packed = Le(zip, at + 20, 4), size = Le(zip, at + 24, 4);
    const uint64_t name = Le(zip, at + 28, 2), extra = Le(zip, at + 30, 2), comment = Le(zip, at + 32, 2);
    const uint64_t local = Le(zip, at + 42, 4);
    at += kCentralBytes + name + extra + comment;
    if (at > *end) return std::nullopt;
    if ((flags & kEncrypted) || (method != kStored && method != kDeflated) || size > max_member_bytes ||
        (method == kStored && packed != size))
      return std::nullopt;
    if (local < data_floor || local + kLocalBytes > cd_offset || Le(zip, local, 4) != kLocalMagic)
      return std::nullopt;
    const uint64_t data = local + kLocalBytes + Le(zip, local + 26, 2) + Le(zip, local + 28, 2);
    if (data + packed > cd_offset) return std::nullopt;
    data_floor = data + packed;
    std::string content;
    std::string_view in = zip.substr(data, packed);
    if (method == kStored)
      content.assign(in);
    else if (!Inflate(in, size, content))
      return std::nullopt;
    if (crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())) != crc)
      return std::nullopt;
    members.push_back(std::move(content));
  }
  if (at != *end) return std::nullopt;  // the directory holds exactly the members counted
  return members;
}

std::optional<std::string> WriteZip(const std::vector<std::pair<std::string, std::string_view>>& members) {
  if (members.size() >= 0xFFFF) return std::nullopt;
  std::string zip, directory;
  for (const auto& member : members) {
    const std::string& name = member.first;
    const std::string_view data = member.second;
    if (name.size() > 0xFFFF || data.size() >= 0xFFFFFFFF) return std::nullopt;
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return std::nullopt;
    std::string packed(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    packed.resize(z.total_out);
    deflateEnd(&z);
    if (!done || packed.size() >= 0xFFFFFFFF || zip.size() >= 0xFFFFFFFF) return std::nullopt;
    const uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    const auto offset = static_cast<uint32_t>(zip.size());
    // Version 2.0, UTF-8 name, deflated, 1980-01-01 00:00, then the CRC and both sizes.
    auto common = [&](std::string& out) {
      PutLe(out, 20, 2);
      PutLe(out, kUtf8Names, 2);
      PutLe(out, kDeflated, 2);
      PutLe(out, 0, 2);
      PutLe(out, 0x21, 2);
      PutLe(out, crc, 4);
      PutLe(out, static_cast<uint32_t>(packed.size()), 4);
      PutLe(out, static_cast<uint32_t>(data.size()), 4);
      PutLe(out, static_cast<uint32_t>(name.size()), 2);
      PutLe(out, 0, 2);
    };
    PutLe(zip, kLocalMagic, 4);
    common(zip);
    zip += name;
    zip += packed;
    PutLe(directory, kCentralMagic, 4);
    PutLe(directory, 20, 2);  // made by: version 2.0
    common(directory);
    PutLe(directory, 0, 2);  // comment
    PutLe(directory, 0, 2);  // disk
    PutLe(directory, 0, 2);  // internal attributes
    PutLe(directory, 0, 4);  // external attributes
    PutLe(directory, offset, 4);
    directory += name;
  }
  if (zip.size() + directory.size() >= 0xFFFFFFFF) return std::nullopt;
  const auto cd_offset = static_cast<uint32_t>(zip.size());
  zip += directory;
  PutLe(zip, kEndMagic, 4);
  PutLe(zip, 0, 2);
  PutLe(zip, 0, 2);
  PutLe(zip, static_cast<uint32_t>(members.size()), 2);
  PutLe(zip, static_cast<uint32_t>(members.size()), 2);
  PutLe(zip, static_cast<uint32_t>(directory.size()), 4);
  PutLe(zip, cd_offset, 4);
  PutLe(zip, 0, 2);
  return zip;
}

}  // namespace cvpn::update
