/*
 * Gathers failure lines into one process-wide wide string guarded by a mutex; each line is built
 * before the lock is taken, and readers get a copy.
 */
#include "control/error_text.h"

#include <mutex>

#include "control/wide_text.h"

namespace cvpn::control {

namespace {
std::mutex text_lock;
std::wstring error_text;
}  // namespace

void AppendLastError(const std::error_code& err, std::wstring_view what) {
  // Each line starts with CR LF, so the collected text begins with a line break.
  std::wstring line =
      L"\r\n" + std::to_wstring(static_cast<unsigned>(err.value())) + L" -" + Utf8ToWide(err.message());
  if (!what.empty()) line.append(L": ").append(what);
  std::lock_guard lock(text_lock);
  error_text += line;
}

std::wstring LastErrorText() {
  std::lock_guard lock(text_lock);
  return error_text;
}

void ClearLastErrorText() {
  std::lock_guard lock(text_lock);
  error_text.clear();
}

}  // namespace cvpn::control
