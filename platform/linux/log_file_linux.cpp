/*
 * Appends log data to a file and rotates it to path ".1" once the next write would pass max_bytes.
 * Writes follow the path, so a file another process deleted or rotated is reopened. open()
 * publishes the object in g_crash_log so write_buffered_for_crash can flush from a crash path
 * without mu_. close() withdraws it before joining the flusher thread. The _locked methods expect
 * mu_ held.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/log_file.h"

namespace cvpn::platform {

namespace {
std::atomic<LogFile*> g_crash_log{nullptr};
}  // namespace

LogFile::~LogFile() { close(); }

// Reads only atomics and calls write, taking no lock.
void LogFile::write_buffered_for_crash() noexcept {
  LogFile* log = g_crash_log.load();
  if (!log) return;
  int fd = log->crash_fd_.load();
  const char* data = log->crash_data_.load();
  size_t len = log->crash_len_.load();
  if (fd < 0 || !data) return;
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Returns whether the file opened; the flusher thread starts either way.
bool LogFile::open(const std::string& path, size_t max_bytes, bool fresh) {
  close();
  std::lock_guard lock(mu_);
  path_ = path;
  max_bytes_ = max_bytes;
  buffer_.reserve(kBufferBytes);
  crash_data_ = buffer_.data();
  crash_len_ = buffer_.size();
  g_crash_log = this;
  if (fresh) std::rename(path_.c_str(), (path_ + ".1").c_str());
  reopen_locked();
  stopping_ = false;
  flusher_ = std::thread([this] { flusher(); });
  return fd_ >= 0;
}

void LogFile::close() {
  {
    std::lock_guard lock(mu_);
    if (!flusher_.joinable()) return;
    flush_locked();
    stopping_ = true;
  }
  LogFile* self = this;
  // Clears the global only if it still points here, so a LogFile registered later stays.
  g_crash_log.compare_exchange_strong(self, nullptr);
  wake_.notify_all();
  flusher_.join();
  std::lock_guard lock(mu_);
  crash_fd_ = -1;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

void LogFile::reopen_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  crash_fd_ = fd_;
  size_ = 0;
  inode_ = 0;
  struct stat st;
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    size_ = static_cast<size_t>(st.st_size);
    inode_ = st.st_ino;
  }
  last_check_ = ::time(nullptr);
}

void LogFile::rotate_locked() {
  std::rename(path_.c_str(), (path_ + ".1").c_str());
  reopen_locked();
}

void LogFile::write_locked(const char* data, size_t len) {
  time_t now = ::time(nullptr);
  // The inode is checked at most once per second, when time() changes.
  if (fd_ < 0 || now != last_check_) {
    // Another process may have deleted or rotated the file: follow the path, not the old inode.
    struct stat st;
    if (fd_ < 0 || ::stat(path_.c_str(), &st) != 0 || st.st_ino != inode_) reopen_locked();
    last_check_ = now;
    if (fd_ < 0) return;
  }
  // size_ > 0 stops repeated rotation: with max 1000, size 900 and len 200 the file rotates, but
  // 200 bytes into an empty file are written unrotated.
  if (max_bytes_ && size_ + len > max_bytes_ && size_ > 0) rotate_locked();
  if (fd_ < 0) return;
  while (len > 0) {
    ssize_t n = ::write(fd_, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_ += static_cast<size_t>(n);
    data += n;
    len -= static_cast<size_t>(n);
  }
}

size_t format_local_time(time_t t, const char* format, char* buf, size_t cap) {
  struct tm tmv;
  if (!::localtime_r(&t, &tmv)) return 0;
  // strftime returns 0 when the result does not fit cap.
  return ::strftime(buf, cap, format, &tmv);
}

}  // namespace cvpn::platform
