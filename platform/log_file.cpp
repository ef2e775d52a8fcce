// The trace log's buffering and its flushing thread, the same on every system; the files under linux/ and
// win32/ open, follow, rotate and write the file itself.
#include "platform/log_file.h"

#include <chrono>
#include <mutex>
#include <string>

namespace cvpn::platform {

std::string LogFile::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

void LogFile::flusher() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(1));
    flush_locked();
  }
}

void LogFile::flush_locked() {
  if (buffer_.empty() || path_.empty()) return;
  // Whole buffer in one write, unless it would cross the size limit: then line by line, so
  // rotation happens at a line boundary.
  if (!max_bytes_ || size_ + buffer_.size() <= max_bytes_) {
    write_locked(buffer_.data(), buffer_.size());
  } else {
    size_t start = 0;
    while (start < buffer_.size()) {
      size_t end = buffer_.find('\n', start);
      end = end == std::string::npos ? buffer_.size() : end + 1;
      write_locked(buffer_.data() + start, end - start);
      start = end;
    }
  }
  buffer_.clear();
  crash_len_ = 0;
}

void LogFile::flush() {
  std::lock_guard lock(mu_);
  flush_locked();
}

void LogFile::append(const char* data, size_t len, bool urgent) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return;
  if (buffer_.size() + len > kBufferBytes) flush_locked();
  // More than the buffer holds goes straight out: the buffer never grows, so its bytes never
  // move under the crash handler.
  if (len > kBufferBytes) {
    write_locked(data, len);
    return;
  }
  buffer_.append(data, len);
  crash_len_ = buffer_.size();
  if (urgent) flush_locked();
}

}  // namespace cvpn::platform
