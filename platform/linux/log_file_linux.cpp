#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/log_file.h"

namespace cvpn::platform {

LogFile::~LogFile() { close(); }

bool LogFile::open(const std::string& path, size_t max_bytes, bool fresh) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = path;
  max_bytes_ = max_bytes;
  if (fresh) std::rename(path_.c_str(), (path_ + ".1").c_str());
  reopen_locked();
  return fd_ >= 0;
}

void LogFile::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

std::string LogFile::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

void LogFile::reopen_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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

void LogFile::append(const char* data, size_t len) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return;
  time_t now = ::time(nullptr);
  if (fd_ < 0 || now != last_check_) {
    // Another process may have deleted or rotated the file: follow the path, not the old inode.
    struct stat st;
    if (fd_ < 0 || ::stat(path_.c_str(), &st) != 0 || st.st_ino != inode_) reopen_locked();
    last_check_ = now;
    if (fd_ < 0) return;
  }
  if (max_bytes_ && size_ + len > max_bytes_ && size_ > 0) rotate_locked();
  if (fd_ < 0) return;
  ssize_t n;
  do {
    n = ::write(fd_, data, len);
  } while (n < 0 && errno == EINTR);
  if (n > 0) size_ += static_cast<size_t>(n);
}

size_t format_local_time(time_t t, const char* format, char* buf, size_t cap) {
  struct tm tmv;
  if (!::localtime_r(&t, &tmv)) return 0;
  return ::strftime(buf, cap, format, &tmv);
}

}  // namespace cvpn::platform
