/*
 * Starts a program as a child without a shell and waits for it. spawn_child quotes argv into one
 * line with command_line, gives the child the null device as input and output, limits inheritance
 * to those handles when it can, and returns the process handle; run_program waits on it with
 * wait_child and then closes it.
 */
#include <windows.h>

#include "platform/run_program.h"
#include "platform/win32/child_process.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {

namespace win32_detail {

// The C runtime's rules: an argument with blanks or quotes is quoted; a run of backslashes is
// doubled where a quote follows it, and a quote inside is escaped.
std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::wstring arg = widen(argv[i]);
    if (i) line += L' ';
    // Arguments without blanks or quotes go in unchanged; an empty one falls through and becomes a
    // pair of quotes.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Before a quote, n backslashes become 2n+1 and the last one escapes the quote: x\"y is
      // written "x\\\"y". Before any other character they stay as they are.
      if (c == L'"') backslashes = backslashes * 2 + 1;
      line.append(backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

void* spawn_child(const std::vector<std::string>& argv, bool quiet, std::error_code& err) {
  if (argv.empty()) {
    err = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  HANDLE null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = null_out;
  si.hStdError = quiet ? null_out : GetStdHandle(STD_ERROR_HANDLE);
  // Only these three handles are inherited.
  HANDLE handles[3] = {null_in, null_out, si.hStdError};
  // Two entries when standard error is already the null handle or is missing. The handle list
  // accepts only inheritable handles, which is why standard error gets the inherit flag.
  DWORD n_handles = quiet || !si.hStdError || si.hStdError == INVALID_HANDLE_VALUE ? 2 : 3;
  if (!quiet && n_handles == 3) SetHandleInformation(si.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attr_buf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  STARTUPINFOEXW six{};
  six.StartupInfo = si;
  six.StartupInfo.cb = sizeof six;
  bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                             n_handles * sizeof(HANDLE), nullptr, nullptr);
  if (have_list) six.lpAttributeList = attrs;

  std::wstring app = widen(argv[0]);
  std::wstring line = command_line(argv);
  PROCESS_INFORMATION pi{};
  // Without a slash in argv[0] the application name is null and the system searches for the
  // program. The line is passed through data() because CreateProcessW may write into it.
  BOOL ok = CreateProcessW(app.find_first_of(L"\\/") == std::wstring::npos ? nullptr : app.c_str(),
                           line.data(), nullptr, nullptr, TRUE, have_list ? EXTENDED_STARTUPINFO_PRESENT : 0,
                           nullptr, nullptr, have_list ? &six.StartupInfo : &si, &pi);
  // The error is read before the cleanup calls can change the last error.
  if (!ok) err = last_error();
  if (have_list) DeleteProcThreadAttributeList(attrs);
  CloseHandle(null_in);
  CloseHandle(null_out);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  err.clear();
  return pi.hProcess;
}

int wait_child(void* process) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace win32_detail

int run_program(const std::vector<std::string>& argv, std::error_code& err) {
  void* process = win32_detail::spawn_child(argv, false, err);
  if (!process) return -1;
  int status = win32_detail::wait_child(process);
  CloseHandle(process);
  return status;
}

}  // namespace cvpn::platform
