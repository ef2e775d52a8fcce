// The TAP-Windows adapter device: exclusive open by adapter GUID, MAC and media status through
// the driver's control codes, overlapped frame reads and writes that a cancel or a close
// interrupts, and the adapter's IPv4 settings through netsh.
//
// A read that a cancel interrupts stays pending in the driver: the next read_frame waits for
// that same read, so no frame is lost to a cancel. close() aborts it.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win32/tap_driver.h"

namespace cvpn::platform::win32_detail {

std::string tap_device_path(const std::string& guid) { return "\\\\.\\Global\\" + guid + ".tap"; }

namespace {

// The largest frame the driver hands out; the caller's buffer may be smaller.
constexpr size_t kReadBuffer = 65536;

std::error_code errc(std::errc e) { return std::make_error_code(e); }

// The four numbers of a dotted IPv4 text; false when it is not one.
bool parse_ipv4(const std::string& text, uint32_t& value) {
  value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    unsigned n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
      n = n * 10 + static_cast<unsigned>(text[pos++] - '0');
    if (pos == start || n > 255) return false;
    value = (value << 8) | n;
  }
  return pos == text.size();
}

bool contiguous_mask(uint32_t mask) {
  uint32_t inverted = ~mask;
  return (inverted & (inverted + 1)) == 0;
}

class TapWindowsDevice final : public AdapterDevice {
 public:
  explicit TapWindowsDevice(std::unique_ptr<TapDriver> driver) : driver_(std::move(driver)) {}
  ~TapWindowsDevice() override { close(); }

  std::error_code open(const std::string& adapter_guid) override;
  std::string interface_name() const override;
  std::error_code read_mac(uint8_t mac[6]) override;
  std::error_code set_connected() override;
  std::error_code set_mtu(int mtu) override;
  long read_frame(void* buf, size_t cap, std::error_code& err) override;
  void cancel_read() override;
  long write_frame(const void* frame, size_t len, std::error_code& err) override;
  std::error_code set_static_address(const std::string& address, const std::string& netmask,
                                     std::string& failed_command) override;
  std::error_code set_dhcp(std::string& failed_command) override;
  void close() override;
  bool is_open() const override { return !closed_.load(); }

 private:
  // Frame I/O brackets itself so that close() can wait for it before releasing the driver.
  bool enter() {
    std::lock_guard lock(io_mu_);
    if (closed_.load()) return false;
    ++in_flight_;
    return true;
  }
  void leave() {
    std::lock_guard lock(io_mu_);
    if (--in_flight_ == 0) io_done_.notify_all();
  }
  std::error_code netsh(const std::string& arguments, std::string& failed_command);
  std::error_code connected_locked();

  std::unique_ptr<TapDriver> driver_;
  // control_ serialises open, close and the settings; frame I/O never takes it.
  mutable std::mutex control_;
  std::atomic<bool> closed_{true};
  std::mutex io_mu_;  // guards in_flight_ and, with closed_, the entry to frame I/O
  std::condition_variable io_done_;
  int in_flight_ = 0;
  std::atomic<bool> cancel_requested_{false};
  HANDLE close_event_ = nullptr;   // manual-reset, set by close()
  HANDLE cancel_event_ = nullptr;  // auto-reset, set by cancel_read()
  bool read_pending_ = false;      // the reader's (or, once it left, close()'s)
  std::vector<uint8_t> read_buf_;
  std::string guid_, connection_;
};

std::error_code TapWindowsDevice::open(const std::string& adapter_guid) {
  std::lock_guard lock(control_);
  if (!closed_.load()) return errc(std::errc::device_or_resource_busy);
  std::string guid, connection;
  if (std::error_code err = driver_->find(adapter_guid, guid, connection)) return err;
  if (std::error_code err = driver_->open(tap_device_path(guid))) return err;
  close_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  cancel_event_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!close_event_ || !cancel_event_) {
    std::error_code err(static_cast<int>(::GetLastError()), std::system_category());
    for (HANDLE h : {close_event_, cancel_event_})
      if (h) ::CloseHandle(h);
    close_event_ = cancel_event_ = nullptr;
    driver_->close();
    return err;
  }
  read_buf_.resize(kReadBuffer);
  read_pending_ = false;
  guid_ = guid;
  connection_ = connection;
  cancel_requested_.store(false);
  closed_.store(false);
  return {};
}

std::string TapWindowsDevice::interface_name() const {
  std::lock_guard lock(control_);
  return closed_.load() ? std::string() : connection_;
}

std::error_code TapWindowsDevice::read_mac(uint8_t mac[6]) {
  std::lock_guard lock(control_);
  if (closed_.load()) return errc(std::errc::bad_file_descriptor);
  uint8_t out[6] = {};
  if (std::error_code err = driver_->control(kTapGetMac, out, sizeof out, out, sizeof out)) return err;
  std::memcpy(mac, out, 6);
  return {};
}

std::error_code TapWindowsDevice::connected_locked() {
  uint32_t status = 1;
  uint32_t out = 0;
  return driver_->control(kTapSetMediaStatus, &status, sizeof status, &out, sizeof out);
}

std::error_code TapWindowsDevice::set_connected() {
  std::lock_guard lock(control_);
  if (closed_.load()) return errc(std::errc::bad_file_descriptor);
  return connected_locked();
}

std::error_code TapWindowsDevice::netsh(const std::string& arguments, std::string& failed_command) {
  int status = driver_->run_netsh(arguments);
  if (status == 0) return {};
  failed_command = "netsh " + arguments;
  return status < 0 ? errc(std::errc::no_such_file_or_directory) : errc(std::errc::io_error);
}

std::error_code TapWindowsDevice::set_mtu(int mtu) {
  std::lock_guard lock(control_);
  if (closed_.load()) return errc(std::errc::bad_file_descriptor);
  if (mtu < 576 || mtu > 65535) return errc(std::errc::invalid_argument);
  std::string ignored;
  return netsh(
      "interface ipv4 set subinterface \"" + connection_ + "\" mtu=" + std::to_string(mtu) + " store=active",
      ignored);
}

long TapWindowsDevice::read_frame(void* buf, size_t cap, std::error_code& err) {
  err.clear();
  if (!enter()) {
    err = errc(std::errc::bad_file_descriptor);
    return -1;
  }
  long result = -1;
  for (;;) {
    if (cancel_requested_.exchange(false)) {
      err = errc(std::errc::operation_canceled);
      break;
    }
    if (closed_.load()) {
      err = errc(std::errc::bad_file_descriptor);
      break;
    }
    size_t n = 0;
    IoResult r = IoResult::pending;
    if (!read_pending_) {
      r = driver_->start_read(read_buf_.data(), read_buf_.size(), n, err);
      read_pending_ = r == IoResult::pending;
    }
    if (r == IoResult::pending) {
      HANDLE waits[] = {close_event_, cancel_event_, driver_->read_event()};
      DWORD w = ::WaitForMultipleObjects(3, waits, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 1) continue;  // the checks at the top decide
      if (w != WAIT_OBJECT_0 + 2) {
        err = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
        break;
      }
      r = driver_->finish_read(n, err);
      if (r == IoResult::pending) continue;  // the event without the completion
      read_pending_ = false;
    }
    if (r == IoResult::failed) break;
    if (n == 0) continue;
    if (n > cap) {
      err = errc(std::errc::message_size);
      break;
    }
    std::memcpy(buf, read_buf_.data(), n);
    result = static_cast<long>(n);
    break;
  }
  leave();
  return result;
}

void TapWindowsDevice::cancel_read() {
  std::lock_guard lock(control_);
  if (closed_.load()) return;
  cancel_requested_.store(true);
  ::SetEvent(cancel_event_);
}

long TapWindowsDevice::write_frame(const void* frame, size_t len, std::error_code& err) {
  err.clear();
  if (len == 0 || len > kMaxAdapterFrame) {
    err = errc(std::errc::invalid_argument);
    return -1;
  }
  if (!enter()) {
    err = errc(std::errc::bad_file_descriptor);
    return -1;
  }
  long result = -1;
  size_t n = 0;
  IoResult r = driver_->start_write(frame, len, n, err);
  while (r == IoResult::pending) {
    HANDLE waits[] = {close_event_, driver_->write_event()};
    DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 + 1) {
      // Closing: the frame's buffer is the caller's, so the write must be over before we return.
      driver_->abort_write();
      err = errc(std::errc::bad_file_descriptor);
      break;
    }
    r = driver_->finish_write(n, err);
  }
  if (r == IoResult::done) result = static_cast<long>(n);
  leave();
  return result;
}

std::error_code TapWindowsDevice::set_static_address(const std::string& address, const std::string& netmask,
                                                     std::string& failed_command) {
  std::lock_guard lock(control_);
  if (closed_.load()) return errc(std::errc::bad_file_descriptor);
  const std::string arguments =
      "interface ip set address \"" + connection_ + "\" static " + address + " " + netmask;
  uint32_t a = 0, m = 0;
  // The texts go into a command line: only well-formed ones, and a name netsh reads as one word.
  if (!parse_ipv4(address, a) || !parse_ipv4(netmask, m) || !contiguous_mask(m) ||
      connection_.find('"') != std::string::npos) {
    failed_command = "netsh " + arguments;
    return errc(std::errc::invalid_argument);
  }
  if (std::error_code err = netsh(arguments, failed_command)) return err;
  // The link comes up with the address, as on other systems.
  if (std::error_code err = connected_locked()) {
    failed_command = "set media status connected";
    return err;
  }
  return {};
}

std::error_code TapWindowsDevice::set_dhcp(std::string& failed_command) {
  std::lock_guard lock(control_);
  if (closed_.load()) return errc(std::errc::bad_file_descriptor);
  const std::string arguments = "interface ip set address \"" + connection_ + "\" dhcp";
  if (connection_.find('"') != std::string::npos) {
    failed_command = "netsh " + arguments;
    return errc(std::errc::invalid_argument);
  }
  // The system's DHCP client serves the adapter from now on; nothing of ours to stop later.
  if (std::error_code err = netsh(arguments, failed_command)) return err;
  if (std::error_code err = connected_locked()) {
    failed_command = "set media status connected";
    return err;
  }
  return {};
}

void TapWindowsDevice::close() {
  std::lock_guard lock(control_);
  if (closed_.load()) return;
  {
    std::unique_lock io(io_mu_);
    closed_.store(true);
    ::SetEvent(close_event_);
    io_done_.wait(io, [this] { return in_flight_ == 0; });
  }
  if (read_pending_) driver_->abort_read();
  read_pending_ = false;
  driver_->close();
  ::CloseHandle(close_event_);
  ::CloseHandle(cancel_event_);
  close_event_ = cancel_event_ = nullptr;
  guid_.clear();
  connection_.clear();
}

}  // namespace

std::unique_ptr<AdapterDevice> make_tap_device(std::unique_ptr<TapDriver> driver) {
  return std::make_unique<TapWindowsDevice>(std::move(driver));
}

}  // namespace cvpn::platform::win32_detail

namespace cvpn::platform {

std::unique_ptr<AdapterDevice> make_adapter_device() {
  return win32_detail::make_tap_device(win32_detail::make_system_tap_driver());
}

}  // namespace cvpn::platform
