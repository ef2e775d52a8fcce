#include "update/install.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/trace.h"
#include "platform/random.h"
#include "update/release_signature.h"
#include "update/sha1.h"

namespace cvpn::update {
namespace fs = std::filesystem;
namespace {

// A name beside path that nobody else picks: the new file is created there exclusively, so a
// link planted under that name is never followed.
std::string NewFileName(const std::string& path) {
  uint32_t r = 0;
  platform::system_random(&r, sizeof r);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".new-%08x", r);
  return path + suffix;
}

bool WriteNew(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (!f) return false;
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

HResult Refuse(const std::string& temp, const char* why, const std::string& path) {
  traceEvent(TRACE_WARNING, "update of %s refused: %s", path.c_str(), why);
  if (!temp.empty()) {
    std::error_code ec;
    fs::remove(temp, ec);
  }
  return kFail;
}

}  // namespace

HResult InstallFile(const FileEntry& entry, const std::string& content) {
  const std::string& path = entry.local_path;
  if (!SameHash(Sha1Hex(content), entry.server_hash))
    return Refuse({}, "its SHA-1 differs from the server's hash", path);
  if (entry.verify) {
    SignatureCheck check = VerifyRelease(content);
    if (check != SignatureCheck::kValid) return Refuse({}, SignatureCheckText(check), path);
  }
  std::string temp = NewFileName(path);
  if (!WriteNew(temp, content)) return Refuse(temp, "the new file cannot be written", path);
  std::error_code ec;
  fs::perms mode = fs::status(path, ec).permissions();
  fs::permissions(temp, ec ? fs::perms(0755) : mode, ec);
  const std::string aside = path + kMovedAsideSuffix;
  fs::remove(aside, ec);
  const bool had_old = fs::exists(fs::symlink_status(path, ec));
  if (had_old) {
    fs::rename(path, aside, ec);
    if (ec) return Refuse(temp, "the old file cannot be moved aside", path);
  }
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code back;
    if (had_old) fs::rename(aside, path, back);
    return Refuse(temp, "the new file cannot take the old one's name", path);
  }
  traceEvent(TRACE_NORMAL, "updated %s; the old file is %s", path.c_str(), aside.c_str());
  return kOk;
}

bool CanReplace(const std::string& path) {
  std::string probe = NewFileName(path);
  if (!WriteNew(probe, {})) return false;
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
}

std::string ReadLocalFile(const std::string& path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  auto size = static_cast<std::streamoff>(in.tellg());
  if (size < 0 || static_cast<uint64_t>(size) > max_bytes) return {};
  std::string data(static_cast<size_t>(size), '\0');
  in.seekg(0);
  in.read(data.data(), size);
  if (in.gcount() != size) return {};
  return data;
}

std::vector<size_t> EntriesToFetch(const UpdateSession& session) {
  std::vector<size_t> wanted;
  for (size_t i = 0; i < session.files.size(); ++i) {
    const FileEntry& e = session.files[i];
    if (e.server_hash.empty() || !SameHash(e.server_hash, e.local_hash)) wanted.push_back(i);
  }
  return wanted;
}

}  // namespace cvpn::update
