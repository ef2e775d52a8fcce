/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page calls, and wraps Win32 error
 * codes in std::system_category.
 */
#include <windows.h>

#include "platform/win32/wide.h"

namespace cvpn::platform::win32_detail {

// The first call, with a null buffer, returns the length needed; the second fills a string of
// exactly that size. Empty input returns early because a zero length would make the API fail.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The same two-pass sizing as widen, in the other direction.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::error_code system_error(unsigned long code) {
  return std::error_code(static_cast<int>(code), std::system_category());
}

// Reads the calling thread's last Win32 error, so it must be called before any other API call can
// overwrite it.
std::error_code last_error() { return system_error(GetLastError()); }

}  // namespace cvpn::platform::win32_detail
