// Starting system tools as child processes: argv arrays, never a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

namespace cvpn::platform::linux_detail {

// The first of the candidate paths that is executable, else the bare name (found on PATH).
std::string find_tool(const std::vector<std::string>& candidates, const std::string& name);

// Starts argv[0] (a path, or a name looked up on PATH) with stdin and stdout on /dev/null;
// stderr is inherited unless quiet. The child gets default signal handling and an empty
// signal mask. Returns its pid, or -1 with err set.
pid_t spawn_child(const std::vector<std::string>& argv, bool quiet, std::error_code& err);

// Waits for the child and returns its exit status (128+signal when killed), or -1 when it
// cannot be waited for (already reaped elsewhere).
int wait_child(pid_t pid);

// Sends SIGTERM, waits up to grace for the child to end, then SIGKILL; reaps it.
void stop_child(pid_t pid, std::chrono::milliseconds grace);

// Runs argv to completion and returns its exit status, or -1 with err set when it cannot
// be started.
int run_tool(const std::vector<std::string>& argv, std::error_code& err);

// The argv as one line, for messages.
std::string command_text(const std::vector<std::string>& argv);

}  // namespace cvpn::platform::linux_detail
