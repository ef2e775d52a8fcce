// Starting programs as child processes: an argument vector quoted into the one command line
// that Windows passes, never through a shell.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace cvpn::platform::win32_detail {

// The command line whose parsing by the C runtime gives back exactly argv.
std::wstring command_line(const std::vector<std::string>& argv);

// Starts argv[0] with standard input and output on the null device and standard error shared
// (or on the null device too when quiet). Returns the process handle (the caller closes it),
// or null with err set.
void* spawn_child(const std::vector<std::string>& argv, bool quiet, std::error_code& err);

// Waits for the process to end and returns its exit code (-1 when it cannot be waited for).
int wait_child(void* process);

}  // namespace cvpn::platform::win32_detail
