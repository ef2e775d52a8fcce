// The calls into the TAP-Windows driver and into netsh, behind an interface so that the device
// logic above them (exclusive open, overlapped reads and writes, cancel and close, the address
// commands) also runs against an in-memory driver in tests.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/adapter_device.h"

namespace cvpn::platform::win32_detail {

// The driver's control codes: device type 0x22 (unknown), buffered method, any access.
inline constexpr uint32_t kTapGetMac = 0x220004;          // function 1: out the 6-byte MAC
inline constexpr uint32_t kTapSetMediaStatus = 0x220018;  // function 6: in a 32-bit 1 = connected

// The device path of the adapter whose adapter GUID (network configuration id) is guid.
std::string tap_device_path(const std::string& guid);

enum class IoResult { done, pending, failed };

class TapDriver {
 public:
  virtual ~TapDriver() = default;

  // The adapter GUID and connection name of the adapter known by id: its adapter GUID, the
  // alias we gave it, or its connection name. no_such_device when there is none.
  virtual std::error_code find(const std::string& id, std::string& adapter_guid, std::string& connection) = 0;
  // Opens the device at path for exclusive overlapped I/O. no_such_device when nothing is
  // there, device_or_resource_busy when another holder has it.
  virtual std::error_code open(const std::string& path) = 0;
  // One control request with its input and output buffers.
  virtual std::error_code control(uint32_t code, const void* in, uint32_t in_len, void* out,
                                  uint32_t out_len) = 0;

  // Starts a read of one frame into buf: done with n, pending (read_event() is set when it
  // completes, then finish_read collects it without waiting), or failed with err.
  virtual IoResult start_read(void* buf, size_t cap, size_t& n, std::error_code& err) = 0;
  virtual IoResult finish_read(size_t& n, std::error_code& err) = 0;
  virtual HANDLE read_event() = 0;
  // The same for one write.
  virtual IoResult start_write(const void* frame, size_t len, size_t& n, std::error_code& err) = 0;
  virtual IoResult finish_write(size_t& n, std::error_code& err) = 0;
  virtual HANDLE write_event() = 0;
  // Cancel the read (or write) in flight and wait until the driver lets go of its buffer.
  virtual void abort_read() = 0;
  virtual void abort_write() = 0;
  virtual void close() = 0;

  // Runs netsh with arguments (the command line after "netsh "); its exit status, or -1 when
  // it could not be started.
  virtual int run_netsh(const std::string& arguments) = 0;
};

// The adapter device on top of driver.
std::unique_ptr<AdapterDevice> make_tap_device(std::unique_ptr<TapDriver> driver);
// The driver of this machine's TAP-Windows adapters.
std::unique_ptr<TapDriver> make_system_tap_driver();

}  // namespace cvpn::platform::win32_detail
