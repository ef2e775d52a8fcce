// Crash reports: a fatal signal in any thread writes a short report (signal, faulting address,
// thread, backtrace) to a file, then the signal's default action ends the process as the
// system decides (with a core dump where the system is set up for one).
#pragma once

#include <string>
#include <system_error>

namespace cvpn::platform {

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGSYS. Every crash
// first writes out the trace log's buffered lines, then replaces the report named name in the
// folder dir. That folder must be private to this process's user: it is created (mode 0700)
// when missing, opened without following a symbolic link, and refused (permission_denied) when
// another user owns it or others may write in it. The handler keeps the folder open and creates
// the report in it without following links. Call early, from the main thread: that thread
// also gets a stack of its own for the handler, so that its stack overflowing is still
// reported. A later call only changes the folder and name.
std::error_code install_crash_handler(const std::string& dir, const std::string& name);

}  // namespace cvpn::platform
