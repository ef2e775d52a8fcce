/*
 * Appends log text to a file through a C runtime descriptor over a Win32 handle that other
 * processes may delete or rename, so they can rotate or remove the file while it is open here.
 * open registers the object in g_crash_log and starts the flusher thread. write_locked, called
 * with mu_ held, checks once each new second whether the path still names the open file and
 * reopens it if not; it moves the file to path.1 when a write would pass max_bytes_.
 * write_buffered_for_crash writes through atomics alone, and close flushes and joins the flusher
 * before closing the descriptor.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/log_file.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {

namespace {
// The log whose buffer write_buffered_for_crash writes. open sets it, and close clears it only
// while it still points at the closing object.
std::atomic<LogFile*> g_crash_log{nullptr};

// Opened for appending and shared for deleting and renaming, so another process may remove or
// rotate the file while it is open here, as it may on other systems.
int open_append(const std::string& path) {
  HANDLE h = CreateFileW(win32_detail::widen(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // On success the descriptor owns h, so closing fd closes the handle; on failure h is closed
  // here.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

// The file's identity (its index on the volume) and size; false when it cannot be read.
bool identify(HANDLE h, uint64_t& id, uint64_t& size) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  // The two halves of the index make one 64-bit identity; a different identity under the same path
  // means another file now has that name.
  id = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

// The identity of the file now under path, 0 when there is none.
uint64_t identity_at(const std::string& path) {
  HANDLE h = CreateFileW(win32_detail::widen(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  uint64_t id = 0, size = 0;
  // A failed identify leaves id at 0, the same answer as a missing file.
  identify(h, id, size);
  CloseHandle(h);
  return id;
}

void rename_over(const std::string& from, const std::string& to) {
  // A failure, such as a missing source, is ignored.
  MoveFileExW(win32_detail::widen(from).c_str(), win32_detail::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING);
}
}  // namespace

LogFile::~LogFile() { close(); }

// Reads only crash_fd_, crash_data_ and crash_len_ and takes no lock, so it does not wait on a
// thread holding mu_; it stops at the first failed write.
void LogFile::write_buffered_for_crash() noexcept {
  LogFile* log = g_crash_log.load();
  if (!log) return;
  int fd = log->crash_fd_.load();
  const char* data = log->crash_data_.load();
  size_t len = log->crash_len_.load();
  if (fd < 0 || !data) return;
  while (len > 0) {
    // At most 1 GiB per call keeps the count within the int that _write returns; a 3 GiB buffer
    // takes three calls.
    int n = ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(len, 1u << 30)));
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

bool LogFile::open(const std::string& path, size_t max_bytes, bool fresh) {
  close();
  std::lock_guard lock(mu_);
  path_ = path;
  max_bytes_ = max_bytes;
  buffer_.reserve(kBufferBytes);
  // Taken after the reserve, so appends up to kBufferBytes do not move the storage this points at.
  crash_data_ = buffer_.data();
  crash_len_ = buffer_.size();
  g_crash_log = this;
  // A fresh log first moves any old file to path.1, replacing an earlier path.1.
  if (fresh) rename_over(path_, path_ + ".1");
  reopen_locked();
  stopping_ = false;
  flusher_ = std::thread([this] { flusher(); });
  // The flusher runs even when the file did not open; the result reports only whether fd_ is
  // valid.
  return fd_ >= 0;
}

void LogFile::close() {
  {
    std::lock_guard lock(mu_);
    // Without a flusher the log is not open, so a second close, or the destructor after close,
    // does nothing.
    if (!flusher_.joinable()) return;
    flush_locked();
    stopping_ = true;
  }
  LogFile* self = this;
  // Compare-and-swap: if a newer log is registered, it stays registered.
  g_crash_log.compare_exchange_strong(self, nullptr);
  wake_.notify_all();
  flusher_.join();
  std::lock_guard lock(mu_);
  crash_fd_ = -1;
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
  path_.clear();
}

void LogFile::reopen_locked() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = open_append(path_);
  crash_fd_ = fd_;
  size_ = 0;
  inode_ = 0;
  uint64_t id = 0, size = 0;
  if (fd_ >= 0 && identify(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), id, size)) {
    size_ = static_cast<size_t>(size);
    inode_ = id;
  }
  last_check_ = ::time(nullptr);
}

void LogFile::rotate_locked() {
  rename_over(path_, path_ + ".1");
  reopen_locked();
}

void LogFile::write_locked(const char* data, size_t len) {
  time_t now = ::time(nullptr);
  if (fd_ < 0 || now != last_check_) {
    // Another process may have deleted or rotated the file: follow the path, not the old inode.
    if (fd_ < 0 || identity_at(path_) != inode_) reopen_locked();
    last_check_ = now;
    if (fd_ < 0) return;
  }
  // Rotation needs a limit and a nonempty file: with a limit of 1000, size 900 and len 200 it
  // rotates, but one 2000-byte write into an empty file is written whole.
  if (max_bytes_ && size_ + len > max_bytes_ && size_ > 0) rotate_locked();
  if (fd_ < 0) return;
  while (len > 0) {
    int n = ::_write(fd_, data, static_cast<unsigned>(std::min<size_t>(len, 1u << 30)));
    if (n <= 0) return;
    size_ += static_cast<size_t>(n);
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Returns strftime's count: 0 when the conversion fails or the text does not fit in cap.
size_t format_local_time(time_t t, const char* format, char* buf, size_t cap) {
  struct tm tmv;
  if (::localtime_s(&tmv, &t) != 0) return 0;
  return ::strftime(buf, cap, format, &tmv);
}

}  // namespace cvpn::platform
