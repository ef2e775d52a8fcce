#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/crash_handler.h"
#include "platform/log_file.h"
#include "platform/paths.h"

namespace cvpn::platform {
namespace {

// Everything the handler touches is set up beforehand: it may only make async-signal-safe calls.
constexpr size_t kMaxName = 256;
char g_report_name[kMaxName];
std::atomic<int> g_dir_fd{-1};  // the report's folder, held open
std::atomic<bool> g_crashing{false};
alignas(16) char g_alt_stack[64 * 1024];

struct SignalName {
  int number;
  const char* name;
};
constexpr SignalName kFatalSignals[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
                                        {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"}, {SIGSYS, "SIGSYS"}};

void put(int fd, const char* text) {
  size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void put_number(int fd, uint64_t value, unsigned base) {
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = '\0';
  do {
    *--p = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  if (base == 16) put(fd, "0x");
  put(fd, p);
}

void write_report(int sig, const siginfo_t* info) {
  int fd =
      ::openat(g_dir_fd.load(), g_report_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* name = "?";
  for (const SignalName& s : kFatalSignals)
    if (s.number == sig) name = s.name;
  put(fd, "Corvane VPN crash report\nsignal ");
  put_number(fd, static_cast<uint64_t>(sig), 10);
  put(fd, " (");
  put(fd, name);
  put(fd, "), code ");
  put_number(fd, static_cast<uint64_t>(static_cast<uint32_t>(info ? info->si_code : 0)), 10);
  put(fd, "\naddress ");
  put_number(fd, reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16);
  put(fd, "\nprocess ");
  put_number(fd, static_cast<uint64_t>(::getpid()), 10);
  put(fd, "\nthread ");
  put_number(fd, static_cast<uint64_t>(::syscall(SYS_gettid)), 10);
  put(fd, "\nbacktrace:\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
  ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  // One report: a second thread that crashes meanwhile waits for the first to end the process.
  if (g_crashing.exchange(true)) {
    for (;;) ::pause();
  }
  // The trace log's buffered lines first: they tell what led up to the crash.
  LogFile::write_buffered_for_crash();
  write_report(sig, info);
  // SA_RESETHAND restored the default action. A fault happens again when the handler returns; a
  // signal that was sent (abort, kill) is raised again and delivered once the handler returns.
  ::raise(sig);
  errno = saved;
}

// Opens dir, creating it private to this user when missing, and checks that it is.
std::error_code open_private_dir(const std::string& dir, int& fd) {
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_dirs(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    fd = -1;
    return std::make_error_code(std::errc::permission_denied);
  }
  return {};
}

}  // namespace

std::error_code install_crash_handler(const std::string& dir, const std::string& name) {
  if (name.empty() || name.size() >= kMaxName || name.find('/') != std::string::npos)
    return std::make_error_code(std::errc::invalid_argument);
  int fd = -1;
  if (std::error_code ec = open_private_dir(dir, fd)) return ec;
  std::memcpy(g_report_name, name.c_str(), name.size() + 1);
  int old = g_dir_fd.exchange(fd);
  if (old >= 0) ::close(old);
  // backtrace loads its unwinder on first use, which may allocate: not inside the handler.
  void* warm[1];
  ::backtrace(warm, 1);

  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof g_alt_stack;
  if (::sigaltstack(&stack, nullptr) != 0) return {errno, std::system_category()};

  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  for (const SignalName& s : kFatalSignals)
    if (::sigaction(s.number, &sa, nullptr) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace cvpn::platform
