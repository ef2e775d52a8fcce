// The TAP-Windows driver itself: the device file, its control codes, overlapped frame I/O, and
// netsh from the system folder for the address settings.
#include <windows.h>

#include "platform/win32/tap_driver.h"
#include "platform/win32/tap_registry.h"
#include "platform/win32/wide.h"

namespace cvpn::platform::win32_detail {
namespace {

// Wraps a raw Win32 code as a system_category error, with no remapping; open and control use it
// for failures they pass through.
std::error_code win_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

// A read or write that failed because the adapter went away (disabled, removed, driver
// unloaded) says so in the one way the edge understands.
std::error_code io_error(DWORD code) {
  // The six codes listed all become errc::no_such_device, so a caller can test for a lost adapter
  // with one comparison whatever Win32 reported; any other code passes through as a system error.
  switch (code) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
      return std::make_error_code(std::errc::no_such_device);
    default:
      return win_error(code);
  }
}

// Owns the device handle and one OVERLAPPED per direction. Each OVERLAPPED keeps its event for the
// object's whole life and is reused by every start on that direction. The caller waits on
// read_event or write_event, then calls finish_*.
class SystemTapDriver final : public TapDriver {
 public:
  // Both events are manual-reset and start unsignaled. A failed CreateEventW leaves hEvent null,
  // which open reports as not_enough_memory instead of starting I/O without an event.
  SystemTapDriver() {
    read_ov_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_ov_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~SystemTapDriver() override {
    // Closing the device first cancels pending I/O before the events it signals are destroyed.
    close();
    for (HANDLE h : {read_ov_.hEvent, write_ov_.hEvent})
      if (h) ::CloseHandle(h);
  }

  // The outputs are written only when the registry lookup succeeds; on error they keep whatever
  // the caller put there.
  std::error_code find(const std::string& id, std::string& adapter_guid, std::string& connection) override {
    TapAdapterInfo info;
    if (std::error_code err = find_tap_adapter(id, info)) return err;
    adapter_guid = info.adapter_guid;
    connection = info.connection;
    return {};
  }

  std::error_code open(const std::string& path) override {
    if (!read_ov_.hEvent || !write_ov_.hEvent) return std::make_error_code(std::errc::not_enough_memory);
    // Share mode 0 asks for exclusive access. FILE_FLAG_OVERLAPPED is required because start_* and
    // finish pass an OVERLAPPED and poll it without blocking.
    handle_ = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle_ != INVALID_HANDLE_VALUE) return {};
    DWORD e = ::GetLastError();
    // A missing device path means no such adapter, the same error io_error gives for a vanished
    // adapter.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      return std::make_error_code(std::errc::no_such_device);
    // The driver lets one holder in; the next one is refused.
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_BUSY || e == ERROR_GEN_FAILURE)
      return std::make_error_code(std::errc::device_or_resource_busy);
    return win_error(e);
  }

  std::error_code control(uint32_t code, const void* in, uint32_t in_len, void* out,
                          uint32_t out_len) override {
    // Synchronous on an overlapped handle: a private event for this one request.
    OVERLAPPED ov{};
    // A private event keeps this request from signalling read_ov_ or write_ov_ events that the
    // caller may be waiting on.
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return win_error(::GetLastError());
    DWORD got = 0;
    BOOL ok = ::DeviceIoControl(handle_, code, const_cast<void*>(in), in_len, out, out_len, &got, &ov);
    // bWait TRUE blocks until the driver completes the request, so control returns only once the
    // output buffer is filled.
    if (!ok && ::GetLastError() == ERROR_IO_PENDING) ok = ::GetOverlappedResult(handle_, &ov, &got, TRUE);
    // The error is taken before CloseHandle, which could overwrite the thread's last error.
    DWORD e = ok ? 0 : ::GetLastError();
    ::CloseHandle(ov.hEvent);
    return ok ? std::error_code() : win_error(e);
  }

  IoResult start_read(void* buf, size_t cap, size_t& n, std::error_code& err) override {
    // The byte count argument is nullptr because the count is read back through
    // GetOverlappedResult in finish. cap is truncated to DWORD.
    return start(::ReadFile(handle_, buf, static_cast<DWORD>(cap), nullptr, reset(read_ov_)), read_ov_, n,
                 err);
  }
  // Polls without waiting: pending while the read is still running, done with the byte count in n
  // once it completes.
  IoResult finish_read(size_t& n, std::error_code& err) override { return finish(read_ov_, n, err); }
  HANDLE read_event() override { return read_ov_.hEvent; }

  IoResult start_write(const void* frame, size_t len, size_t& n, std::error_code& err) override {
    return start(::WriteFile(handle_, frame, static_cast<DWORD>(len), nullptr, reset(write_ov_)), write_ov_,
                 n, err);
  }
  IoResult finish_write(size_t& n, std::error_code& err) override { return finish(write_ov_, n, err); }
  HANDLE write_event() override { return write_ov_.hEvent; }

  void abort_read() override { abort(read_ov_); }
  void abort_write() override { abort(write_ov_); }

  // Calling close again is harmless because the handle is reset to INVALID_HANDLE_VALUE.
  // CancelIoEx with nullptr cancels every request on the handle, read and write alike.
  void close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    ::CancelIoEx(handle_, nullptr);
    ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

  // The UTF-8 arguments are widened here; the exit status, or -1 when netsh could not start, comes
  // back unchanged.
  int run_netsh(const std::string& arguments) override { return run_system_netsh(widen(arguments)); }

 private:
  // Clears Offset and the Internal fields left by the previous request, which must not carry into
  // the next ReadFile or WriteFile, while keeping the long-lived event.
  static OVERLAPPED* reset(OVERLAPPED& ov) {
    HANDLE event = ov.hEvent;
    ov = OVERLAPPED{};
    ov.hEvent = event;
    return &ov;
  }
  // An immediate success still goes through finish so the byte count comes from
  // GetOverlappedResult, because the start calls passed no count pointer.
  IoResult start(BOOL ok, OVERLAPPED& ov, size_t& n, std::error_code& err) {
    if (!ok && ::GetLastError() == ERROR_IO_PENDING) return IoResult::pending;
    if (!ok) {
      err = io_error(::GetLastError());
      return IoResult::failed;
    }
    return finish(ov, n, err);
  }
  IoResult finish(OVERLAPPED& ov, size_t& n, std::error_code& err) {
    DWORD got = 0;
    // bWait FALSE: ERROR_IO_INCOMPLETE means the request is still running and maps to pending, not
    // to a failure.
    if (::GetOverlappedResult(handle_, &ov, &got, FALSE)) {
      n = got;
      return IoResult::done;
    }
    DWORD e = ::GetLastError();
    if (e == ERROR_IO_INCOMPLETE) return IoResult::pending;
    err = io_error(e);
    return IoResult::failed;
  }
  // After cancelling this one request, it waits (TRUE) for the request to end, so the kernel is
  // done with the buffer and OVERLAPPED before the caller reuses them. The result of the wait is
  // ignored.
  void abort(OVERLAPPED& ov) {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    ::CancelIoEx(handle_, &ov);
    DWORD got = 0;
    ::GetOverlappedResult(handle_, &ov, &got, TRUE);
  }

  // INVALID_HANDLE_VALUE marks the driver as closed; close and abort test for it.
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  OVERLAPPED read_ov_{};
  OVERLAPPED write_ov_{};
};

}  // namespace

std::unique_ptr<TapDriver> make_system_tap_driver() { return std::make_unique<SystemTapDriver>(); }

}  // namespace cvpn::platform::win32_detail
