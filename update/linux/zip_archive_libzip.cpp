#include <zip.h>

#include <memory>

#include "update/zip_archive.h"

namespace cvpn::update {
namespace {

// Reads member index whole; false when it is larger than max or does not inflate cleanly.
bool ReadMember(zip_t* archive, zip_uint64_t index, size_t max, std::string& out) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > max)
    return false;
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return false;
  out.resize(static_cast<size_t>(st.size));
  zip_int64_t n = out.empty() ? 0 : zip_fread(file, out.data(), out.size());
  // One byte more than declared is an archive that lies about its sizes.
  char extra;
  bool ok = n == static_cast<zip_int64_t>(out.size()) && zip_fread(file, &extra, 1) == 0;
  // Closing reports a CRC mismatch of a member read to its end.
  return zip_fclose(file) == 0 && ok;
}

}  // namespace

std::optional<std::vector<std::string>> ReadZipMembers(std::string_view archive, size_t max_member_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!src) return std::nullopt;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (!za) {
    zip_source_free(src);
    return std::nullopt;
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(za, zip_discard);
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return std::nullopt;
  std::vector<std::string> members(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i)
    if (!ReadMember(za, static_cast<zip_uint64_t>(i), max_member_bytes, members[static_cast<size_t>(i)]))
      return std::nullopt;
  return members;
}

std::optional<std::string> WriteZip(const std::vector<std::pair<std::string, std::string_view>>& members) {
  // libzip writes no archive at all for no members; an empty archive is its end record alone.
  if (members.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!out) return std::nullopt;
  zip_source_keep(out);  // read back after the archive closes
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> out_guard(out, zip_source_free);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (!za) return std::nullopt;
  for (const auto& [name, data] : members) {
    zip_source_t* member = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!member || zip_file_add(za, name.c_str(), member, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(member);
      zip_discard(za);
      return std::nullopt;
    }
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return std::nullopt;
  }
  zip_stat_t st;
  if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0) return std::nullopt;
  std::string text(static_cast<size_t>(st.size), '\0');
  zip_int64_t n = text.empty() ? 0 : zip_source_read(out, text.data(), text.size());
  zip_source_close(out);
  if (n != static_cast<zip_int64_t>(text.size())) return std::nullopt;
  return text;
}

}  // namespace cvpn::update
