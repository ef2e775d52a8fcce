// ICMP echo through IP Helper: IcmpSendEcho2Ex with a completion event, so that a wait can be
// cancelled. The system's echo service needs no privilege; the source address travels with each
// request.
#include <winsock2.h>
// Winsock 2 comes before windows.h, windows.h before IP Helper, IP Helper before ICMP.
#include <windows.h>
//
#include <iphlpapi.h>
//
#include <icmpapi.h>

#include <cstring>
#include <vector>

#include "platform/event.h"
#include "platform/ping.h"

// In iphlpapi since Vista; the tool chain's header leaves it out.
extern "C" DWORD WINAPI IcmpSendEcho2Ex(HANDLE icmp, HANDLE event, FARPROC apc, PVOID apc_context,
                                        IPAddr source, IPAddr destination, LPVOID data, WORD size,
                                        PIP_OPTION_INFORMATION options, LPVOID reply, DWORD reply_size,
                                        DWORD timeout);

namespace cvpn::platform {

namespace {
constexpr size_t kMaxData = 1024;
HANDLE icmp_handle(intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }
}  // namespace

// The endpoint keeps the source address in id_ (high half) and seq_ (low half): the system
// numbers the requests itself.
std::error_code IcmpEcho::open(const uint8_t source[4], const std::string&) {
  close();
  HANDLE h = ::IcmpCreateFile();
  if (h == INVALID_HANDLE_VALUE) return {static_cast<int>(::GetLastError()), std::system_category()};
  fd_ = reinterpret_cast<intptr_t>(h);
  raw_ = false;
  std::memcpy(&id_, source, 2);
  std::memcpy(&seq_, source + 2, 2);
  return {};
}

std::error_code IcmpEcho::echo(const uint8_t target[4], const void* data, size_t len, int timeout_ms,
                               Event* cancel) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (len > kMaxData) return std::make_error_code(std::errc::invalid_argument);
  if (cancel && cancel->wait(0)) return std::make_error_code(std::errc::operation_canceled);
  IPAddr source = 0, dest = 0;
  std::memcpy(&source, &id_, 2);
  std::memcpy(reinterpret_cast<uint8_t*>(&source) + 2, &seq_, 2);
  std::memcpy(&dest, target, 4);
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done) return {static_cast<int>(::GetLastError()), std::system_category()};
  std::vector<unsigned char> reply(sizeof(ICMP_ECHO_REPLY) + len + 8 + 64);
  const DWORD wait_ms = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  DWORD n = ::IcmpSendEcho2Ex(icmp_handle(fd_), done, nullptr, nullptr, source, dest, const_cast<void*>(data),
                              static_cast<WORD>(len), nullptr, reply.data(), static_cast<DWORD>(reply.size()),
                              timeout_ms < 0 ? 60000 : wait_ms);
  if (n == 0 && ::GetLastError() != ERROR_IO_PENDING) {
    DWORD e = ::GetLastError();
    ::CloseHandle(done);
    if (e == IP_REQ_TIMED_OUT) return std::make_error_code(std::errc::timed_out);
    return {static_cast<int>(e), std::system_category()};
  }
  HANDLE waits[2] = {done, cancel ? reinterpret_cast<HANDLE>(cancel->native_handle()) : nullptr};
  // The system ends the request at its own time-out; a little more here covers the delivery.
  DWORD w =
      ::WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE, wait_ms == INFINITE ? INFINITE : wait_ms + 1000);
  std::error_code result;
  if (w == WAIT_OBJECT_0) {
    DWORD replies = ::IcmpParseReplies(reply.data(), static_cast<DWORD>(reply.size()));
    auto* r = reinterpret_cast<ICMP_ECHO_REPLY*>(reply.data());
    if (replies == 0 || r->Status != IP_SUCCESS) result = std::make_error_code(std::errc::timed_out);
  } else {
    result = w == WAIT_OBJECT_0 + 1 ? std::make_error_code(std::errc::operation_canceled)
                                    : std::make_error_code(std::errc::timed_out);
    // The request still owns reply: closing the handle ends every request on it, and waiting
    // for the event makes sure the system wrote its last into the buffer before it goes.
    uint8_t src[4];
    std::memcpy(src, &source, 4);
    ::IcmpCloseHandle(icmp_handle(fd_));
    ::WaitForSingleObject(done, 5000);
    fd_ = -1;
    open(src);
  }
  ::CloseHandle(done);
  return result;
}

void IcmpEcho::close() {
  if (fd_ < 0) return;
  ::IcmpCloseHandle(icmp_handle(fd_));
  fd_ = -1;
}

}  // namespace cvpn::platform
