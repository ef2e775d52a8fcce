// An append-only log file shared by every thread of the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace cvpn::platform {

// Lines are collected in a buffer under a lock and written in whole lines, so lines from
// several threads never interleave and a busy writer costs a copy, not a system call. The
// buffer goes to the file when it fills, when an urgent line arrives, and at least once a
// second (a background flusher). The file stays open; about once a second its path is checked
// and the file reopened when another process deleted or replaced it. Past max_bytes the file
// is renamed to "<path>.1" (replacing an older one) and a fresh file started.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Starts logging to path. fresh: an existing file is first rotated to "<path>.1".
  // Returns false when the file cannot be opened (lines are then dropped).
  bool open(const std::string& path, size_t max_bytes, bool fresh);
  // Writes what is buffered and stops logging.
  void close();
  // Appends the bytes as they are; urgent lines reach the file before append returns.
  void append(const char* data, size_t len, bool urgent = true);
  // Writes what is buffered.
  void flush();
  std::string path() const;

  // For the crash handler: writes what the last opened log holds buffered, with
  // async-signal-safe calls only and without the lock (the thread that crashed may hold it).
  // A line that a flush writes at that very moment may then appear twice.
  static void write_buffered_for_crash() noexcept;

 private:
  static constexpr size_t kBufferBytes = 64 * 1024;
  void reopen_locked();
  void rotate_locked();
  void flush_locked();
  void write_locked(const char* data, size_t len);
  void flusher();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::thread flusher_;
  bool stopping_ = false;
  std::string path_;
  std::string buffer_;
  size_t max_bytes_ = 0;
  size_t size_ = 0;
  int fd_ = -1;
  uint64_t inode_ = 0;
  time_t last_check_ = 0;
  // What the crash handler reads: the file, the buffer's bytes (reserved once, so they never
  // move while the log is open) and how many of them are filled.
  std::atomic<int> crash_fd_{-1};
  std::atomic<const char*> crash_data_{nullptr};
  std::atomic<size_t> crash_len_{0};
};

// Formats t as local time with the strftime format into buf (cap bytes). Returns the length.
size_t format_local_time(time_t t, const char* format, char* buf, size_t cap);

}  // namespace cvpn::platform
