// One HTTP GET through WinInet: direct (no proxy), nothing written to the cache.
#include <windows.h>
// WinInet needs the types of windows.h.
#include <wininet.h>

#include "platform/http_get.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {

namespace {

struct Internet {
  HINTERNET h = nullptr;
  explicit Internet(HINTERNET handle) : h(handle) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h) ::InternetCloseHandle(h);
  }
};

std::error_code last() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

}  // namespace

std::error_code http_get(const std::string& url, const std::string& agent, size_t max_bytes,
                         long timeout_seconds, std::string& body) {
  body.clear();
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return std::make_error_code(std::errc::invalid_argument);
  Internet session(
      ::InternetOpenW(win32_detail::widen(agent).c_str(), INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  if (!session.h) return last();
  DWORD ms = timeout_seconds <= 0 ? 0 : static_cast<DWORD>(timeout_seconds * 1000);
  for (DWORD option :
       {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT})
    ::InternetSetOptionW(session.h, option, &ms, sizeof ms);
  Internet request(::InternetOpenUrlW(
      session.h, win32_detail::widen(url).c_str(), nullptr, 0,
      INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES,
      0));
  if (!request.h) return last();
  DWORD status = 0, size = sizeof status;
  if (::HttpQueryInfoW(request.h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) &&
      status >= 400)
    return std::make_error_code(std::errc::protocol_error);
  char buf[16384];
  // The whole time-out also bounds a server that trickles its body.
  const ULONGLONG deadline = ::GetTickCount64() + (ms ? ms : 0xFFFFFFFFull);
  for (;;) {
    DWORD n = 0;
    if (!::InternetReadFile(request.h, buf, sizeof buf, &n)) return last();
    if (n == 0) break;
    if (body.size() + n > max_bytes) {
      body.clear();
      return std::make_error_code(std::errc::file_too_large);
    }
    body.append(buf, n);
    if (::GetTickCount64() > deadline) return std::make_error_code(std::errc::timed_out);
  }
  return {};
}

}  // namespace cvpn::platform
