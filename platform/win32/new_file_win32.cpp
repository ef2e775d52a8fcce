/*
 * Creates a file whose name must not exist yet and writes the content into it, returning
 * file_exists when the name is taken and the system's error otherwise.
 */
#include <windows.h>

#include <algorithm>

#include "platform/new_file.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {

std::error_code write_new_file(const std::string& path, std::string_view content) {
  // CREATE_NEW fails on any existing name, a symbolic link or junction included.
  HANDLE h = ::CreateFileW(win32_detail::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
      return std::make_error_code(std::errc::file_exists);
    return win32_detail::system_error(code);
  }
  std::error_code ec;
  while (!content.empty()) {
    // At most 1 GiB per call, so the count fits a DWORD.
    DWORD n = 0, want = static_cast<DWORD>(std::min<size_t>(content.size(), 1u << 30));
    // A write of zero bytes counts as a failure, so the loop always ends.
    if (!::WriteFile(h, content.data(), want, &n, nullptr) || n == 0) {
      ec = win32_detail::last_error();
      break;
    }
    content.remove_prefix(n);
  }
  // A failed close is reported only when no write failed first.
  if (!::CloseHandle(h) && !ec) ec = win32_detail::last_error();
  return ec;
}

}  // namespace cvpn::platform
