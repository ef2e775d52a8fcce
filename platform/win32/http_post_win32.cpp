// HTTP requests through WinInet: direct access, nothing cached, content decoding on, time-outs on
// every handle. POST follows no redirect.
#include <windows.h>
// WinInet needs the types of windows.h.
#include <wininet.h>

#include <cwctype>
#include <vector>

#include "platform/http_post.h"
#include "platform/win32/http_request.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {
namespace {

using win32_detail::widen;

// Owns one WinInet handle. Locals are destroyed in reverse order, so the request closes before its
// connection and the connection before the session.
struct Internet {
  HINTERNET h = nullptr;
  explicit Internet(HINTERNET handle) : h(handle) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h) ::InternetCloseHandle(h);
  }
};

// The default argument reads GetLastError at the call, so this must run right after the failing
// WinInet call. Codes not listed pass through as system errors.
std::error_code failure(DWORD code = ::GetLastError()) {
  switch (code) {
    case ERROR_INTERNET_TIMEOUT:
      return std::make_error_code(std::errc::timed_out);
    case ERROR_INTERNET_CONNECTION_ABORTED:  // also what Wine reports when the receive time-out ends a wait
      return std::make_error_code(std::errc::connection_aborted);
    case ERROR_INTERNET_CANNOT_CONNECT:
      return std::make_error_code(std::errc::connection_refused);
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
      return std::make_error_code(std::errc::host_unreachable);
    case ERROR_INTERNET_INVALID_URL:
    case ERROR_INTERNET_UNRECOGNIZED_SCHEME:
      return std::make_error_code(std::errc::invalid_argument);
    default:
      return win32_detail::system_error(code);
  }
}

// Only the text is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(text[i]) != prefix[i]) return false;
  return true;
}

void SetDecoding(HINTERNET h) {
  BOOL on = TRUE;
  ::InternetSetOptionW(h, INTERNET_OPTION_HTTP_DECODING, &on, sizeof on);
}

// The announced body length; 0 when the header is missing or not a number.
uint64_t ContentLength(HINTERNET request) {
  wchar_t text[32];
  DWORD size = sizeof text;
  if (!::HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) return 0;
  uint64_t n = 0;
  for (const wchar_t* p = text; *p; ++p) {
    // Any non-digit gives 0, and so does a value whose next digit could overflow. A failed query,
    // such as a header longer than the buffer, also gives 0.
    if (*p < L'0' || *p > L'9' || n > (UINT64_MAX - 9) / 10) return 0;
    n = n * 10 + static_cast<uint64_t>(*p - L'0');
  }
  return n;
}

}  // namespace

namespace win32_detail {

// Checks the scheme, cracks the URL, then opens the session, connection and request handles with
// time-outs on each and sends the body. It checks the status, then streams the body to the sink,
// which can cancel the transfer before each read and after each block.
std::error_code http_request(const wchar_t* verb, const HttpPost& r, bool follow_redirects,
                             const HttpSink& sink) {
  const std::wstring url = widen(r.url);
  const bool https = StartsWithNoCase(url, L"https://");
  if (!https && !StartsWithNoCase(url, L"http://")) return std::make_error_code(std::errc::invalid_argument);
  // Each cracked part has a fixed buffer. A part longer than its buffer makes InternetCrackUrlW
  // fail, and that is reported as an invalid argument.
  std::vector<wchar_t> host(256), user(256), password(256), path(4096), extra(4096);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host.data();
  parts.dwHostNameLength = static_cast<DWORD>(host.size());
  parts.lpszUserName = user.data();
  parts.dwUserNameLength = static_cast<DWORD>(user.size());
  parts.lpszPassword = password.data();
  parts.dwPasswordLength = static_cast<DWORD>(password.size());
  parts.lpszUrlPath = path.data();
  parts.dwUrlPathLength = static_cast<DWORD>(path.size());
  parts.lpszExtraInfo = extra.data();
  parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
  if (!::InternetCrackUrlW(url.c_str(), 0, 0, &parts))
    return std::make_error_code(std::errc::invalid_argument);

  // Direct access means no proxy from the system settings is used.
  Internet session(::InternetOpenW(widen(r.agent).c_str(), INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  if (!session.h) return failure();
  // The receive time-out bounds each wait for data, so it is the stall time-out.
  DWORD connect_ms = r.connect_timeout_seconds > 0 ? static_cast<DWORD>(r.connect_timeout_seconds * 1000) : 0;
  DWORD stall_ms = r.stall_timeout_seconds > 0 ? static_cast<DWORD>(r.stall_timeout_seconds * 1000) : 0;
  // Set on every handle: a handle need not take them from its parent (Wine's do not).
  auto set_timeouts = [&](HINTERNET h) {
    ::InternetSetOptionW(h, INTERNET_OPTION_CONNECT_TIMEOUT, &connect_ms, sizeof connect_ms);
    ::InternetSetOptionW(h, INTERNET_OPTION_SEND_TIMEOUT, &stall_ms, sizeof stall_ms);
    ::InternetSetOptionW(h, INTERNET_OPTION_RECEIVE_TIMEOUT, &stall_ms, sizeof stall_ms);
  };
  set_timeouts(session.h);
  // An empty user name or password is passed as null, not as an empty string.
  Internet connection(
      ::InternetConnectW(session.h, host.data(), parts.nPort, *user.data() ? user.data() : nullptr,
                         *password.data() ? password.data() : nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection.h) return failure();
  set_timeouts(connection.h);
  SetDecoding(connection.h);
  const wchar_t* accept[] = {L"*/*", nullptr};
  DWORD flags =
      INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES;
  // Without redirects, WinInet hands back the redirect response itself, and its status, being
  // below 400, passes the check further down.
  if (!follow_redirects) flags |= INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS | INTERNET_FLAG_NO_AUTO_REDIRECT;
  if (https) flags |= INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION;
  // The request object is the path with its query text appended.
  const std::wstring object = std::wstring(path.data()) + extra.data();
  Internet request(
      ::HttpOpenRequestW(connection.h, verb, object.c_str(), nullptr, nullptr, accept, flags, 0));
  if (!request.h) return failure();
  set_timeouts(request.h);
  SetDecoding(request.h);
  ::HttpAddRequestHeadersW(request.h, L"Accept-Encoding: */*\r\n", static_cast<DWORD>(-1),
                           HTTP_ADDREQ_FLAG_ADD_IF_NEW);
  // Content headers are sent only when there is a body, and they replace any existing ones; a GET
  // without a body adds none.
  if (!r.body.empty()) {
    std::wstring headers = L"Content-Type: " + widen(r.content_type) + L"\r\nContent-Length: " +
                           std::to_wstring(r.body.size()) + L"\r\n";
    ::HttpAddRequestHeadersW(request.h, headers.c_str(), static_cast<DWORD>(-1),
                             HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
  }
  if (!::HttpSendRequestW(request.h, nullptr, 0, const_cast<char*>(r.body.data()),
                          static_cast<DWORD>(r.body.size())))
    return failure();
  DWORD status = 0, size = sizeof status;
  // A status of 400 or more fails the request before any body is read. If the status cannot be
  // queried, the body is read anyway.
  if (::HttpQueryInfoW(request.h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) &&
      status >= 400)
    return std::make_error_code(std::errc::protocol_error);
  const uint64_t total = ContentLength(request.h);
  // Reads in blocks of block_bytes, or 10000 bytes when that is zero.
  std::string block(r.block_bytes ? r.block_bytes : 10000, '\0');
  for (;;) {
    // The sink may end the transfer before every block.
    if (!sink({}, total)) return std::make_error_code(std::errc::operation_canceled);
    DWORD n = 0;
    if (!::InternetReadFile(request.h, block.data(), static_cast<DWORD>(block.size()), &n)) {
      // A failed read is tried once more, with decoding set again.
      SetDecoding(request.h);
      if (!::InternetReadFile(request.h, block.data(), static_cast<DWORD>(block.size()), &n))
        return failure();
    }
    // A zero-byte read marks the end of the body and counts as success.
    if (n == 0) return {};
    if (!sink(std::string_view(block.data(), n), total))
      return std::make_error_code(std::errc::operation_canceled);
  }
}

}  // namespace win32_detail

// POST never follows redirects; http_get uses the same request with GET and redirects on.
std::error_code http_post(const HttpPost& r, const HttpSink& sink) {
  return win32_detail::http_request(L"POST", r, false, sink);
}

}  // namespace cvpn::platform
