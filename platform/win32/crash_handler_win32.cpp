#include <windows.h>
// windows.h comes before the headers that build on it.
#include <dbghelp.h>

#include <mutex>

#include "platform/crash_handler.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {

namespace {

// The report's full path, set before the filter is installed and replaced only under the lock.
std::mutex path_mu;
wchar_t g_report[MAX_PATH + 1];

// Any thread's unhandled exception: the trace log's buffered lines, then a normal mini-dump
// of the process with the faulting thread's exception, replacing the last one; then the
// system's own handling goes on (EXCEPTION_CONTINUE_SEARCH).
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  LogFile::write_buffered_for_crash();
  HANDLE file =
      CreateFileW(g_report, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = GetCurrentThreadId();
    exception.ExceptionPointers = info;
    exception.ClientPointers = TRUE;
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &exception, nullptr,
                      nullptr);
    CloseHandle(file);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::error_code install_crash_handler(const std::string& dir, const std::string& name) {
  if (!make_dirs(dir)) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::wstring path = win32_detail::widen(dir + "\\" + name);
  if (path.size() > MAX_PATH) return std::make_error_code(std::errc::filename_too_long);
  {
    std::lock_guard lock(path_mu);
    path.copy(g_report, path.size());
    g_report[path.size()] = L'\0';
  }
  SetUnhandledExceptionFilter(on_unhandled_exception);
  return {};
}

}  // namespace cvpn::platform
