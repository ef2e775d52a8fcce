/*
 * Installs one downloaded file in place of a local one. InstallFile checks the content's SHA-1
 * against the server's hash and writes it to a fresh, randomly named file beside the target. When
 * the entry asks for it, the release signature of that written file is also checked. The new file
 * then takes the target's name, with the old file renamed aside first. Refuse is the common
 * failure exit, and CanReplace probes the same file-creation step before anything is downloaded.
 */
#include "update/install.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/trace.h"
#include "platform/new_file.h"
#include "platform/random.h"
#include "update/release_check.h"
#include "update/sha1.h"

namespace cvpn::update {
namespace fs = std::filesystem;
namespace {

// Paths are UTF-8 text on every system.
fs::path FsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// A name beside path that nobody else picks: the new file is created there exclusively, so a
// link planted under that name is never followed.
std::string NewFileName(const std::string& path) {
  // Random 32 bits formatted as eight hex digits; for example, r = 0x1a2b gives path +
  // ".new-00001a2b".
  uint32_t r = 0;
  platform::system_random(&r, sizeof r);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".new-%08x", r);
  return path + suffix;
}

bool WriteNew(const std::string& path, const std::string& content) {
  // Negated, so this returns true when write_new_file's result is false, which this code treats as
  // the file having been written.
  return !platform::write_new_file(path, content);
}

HResult Refuse(const std::string& temp, const char* why, const std::string& path) {
  traceEvent(TRACE_WARNING, "update of %s refused: %s", path.c_str(), why);
  // An empty temp means nothing was written yet; errors from the removal are ignored because the
  // refusal is already logged.
  if (!temp.empty()) {
    std::error_code ec;
    fs::remove(FsPath(temp), ec);
  }
  return kFail;
}

}  // namespace

HResult InstallFile(const FileEntry& entry, const std::string& content) {
  const std::string& path = entry.local_path;
  if (!SameHash(Sha1Hex(content), entry.server_hash))
    return Refuse({}, "its SHA-1 differs from the server's hash", path);
  std::string temp = NewFileName(path);
  if (!WriteNew(temp, content)) return Refuse(temp, "the new file cannot be written", path);
  // Checked as the file written, which is what a system's own signature check reads.
  if (entry.verify) {
    std::string why = ReleaseRefusal(temp, content);
    if (!why.empty()) return Refuse(temp, why.c_str(), path);
  }
  const fs::path target = FsPath(path), fresh = FsPath(temp), aside = FsPath(path + kMovedAsideSuffix);
  std::error_code ec;
  // When the target does not exist, status fails and the new file gets 0755 instead of the old
  // file's permissions.
  fs::perms mode = fs::status(target, ec).permissions();
  fs::permissions(fresh, ec ? fs::perms(0755) : mode, ec);
  // Clears a leftover moved-aside file so that the old file can take that name; an error here is
  // ignored.
  fs::remove(aside, ec);
  // Uses symlink_status, so a link at the target counts as an old file to move aside even when the
  // link is dangling.
  const bool had_old = fs::exists(fs::symlink_status(target, ec));
  if (had_old) {
    fs::rename(target, aside, ec);
    if (ec) return Refuse(temp, "the old file cannot be moved aside", path);
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    std::error_code back;
    // Best effort: the old file is put back under its name, and a failure to do so is not reported
    // beyond the refusal.
    if (had_old) fs::rename(aside, target, back);
    return Refuse(temp, "the new file cannot take the old one's name", path);
  }
  traceEvent(TRACE_NORMAL, "updated %s; the old file is %s%s", path.c_str(), path.c_str(), kMovedAsideSuffix);
  return kOk;
}

bool CanReplace(const std::string& path) {
  std::string probe = NewFileName(path);
  if (!WriteNew(probe, {})) return false;
  std::error_code ec;
  fs::remove(FsPath(probe), ec);
  return true;
}

std::string ReadLocalFile(const std::string& path, size_t max_bytes) {
  std::ifstream in(FsPath(path), std::ios::binary | std::ios::ate);
  if (!in) return {};
  auto size = static_cast<std::streamoff>(in.tellg());
  // A negative tellg means the size is unknown; a file over max_bytes yields empty, the same as a
  // missing file.
  if (size < 0 || static_cast<uint64_t>(size) > max_bytes) return {};
  std::string data(static_cast<size_t>(size), '\0');
  in.seekg(0);
  in.read(data.data(), size);
  // A short read also yields empty rather than partial content.
  if (in.gcount() != size) return {};
  return data;
}

std::vector<size_t> EntriesToFetch(const UpdateSession& session) {
  std::vector<size_t> wanted;
  for (size_t i = 0; i < session.files.size(); ++i) {
    const FileEntry& e = session.files[i];
    // An empty server hash forces a fetch, because nothing can confirm the local copy.
    if (e.server_hash.empty() || !SameHash(e.server_hash, e.local_hash)) wanted.push_back(i);
  }
  return wanted;
}

}  // namespace cvpn::update
