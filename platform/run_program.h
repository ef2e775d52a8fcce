// Starting another program and waiting for it to end.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace cvpn::platform {

// Starts argv[0] (a path) with the arguments argv[1..], standard input and output on the null
// device and standard error shared, and waits for it to end, with no time limit. Returns its
// exit status (128 + signal number when a signal ended it), or -1 with err set when it could
// not be started.
int run_program(const std::vector<std::string>& argv, std::error_code& err);

}  // namespace cvpn::platform
