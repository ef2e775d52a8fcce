// Crash reports: a fatal signal in any thread writes a short report (signal, faulting address,
// thread, backtrace) to a file, then the signal's default action ends the process as the
// system decides (with a core dump where the system is set up for one).
#pragma once

#include <string>
#include <system_error>

namespace cvpn::platform {

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGSYS. Every crash
// replaces the report at report_path (its folder must exist). Call early, from the main thread:
// that thread also gets a stack of its own for the handler, so that its stack overflowing is
// still reported. A later call only changes the path.
std::error_code install_crash_handler(const std::string& report_path);

}  // namespace cvpn::platform
