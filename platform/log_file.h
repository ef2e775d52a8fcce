// An append-only log file shared by every thread of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace cvpn::platform {

// Each append writes one whole line in one system call under a lock, so lines from several
// threads never interleave. The file stays open between lines; about once a second the path is
// checked and the file reopened when another process deleted or replaced it. Past max_bytes the
// file is renamed to "<path>.1" (replacing an older one) and a fresh file started.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Starts logging to path. fresh: an existing file is first rotated to "<path>.1".
  // Returns false when the file cannot be opened (lines are then dropped).
  bool open(const std::string& path, size_t max_bytes, bool fresh);
  void close();
  // Appends the bytes as they are; dropped when no file is open.
  void append(const char* data, size_t len);
  std::string path() const;

 private:
  void reopen_locked();
  void rotate_locked();

  mutable std::mutex mu_;
  std::string path_;
  size_t max_bytes_ = 0;
  size_t size_ = 0;
  int fd_ = -1;
  uint64_t inode_ = 0;
  time_t last_check_ = 0;
};

// Formats t as local time with the strftime format into buf (cap bytes). Returns the length.
size_t format_local_time(time_t t, const char* format, char* buf, size_t cap);

}  // namespace cvpn::platform
