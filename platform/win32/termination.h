// Termination requests from other sources than the console (the service control handler).
#pragma once

namespace cvpn::platform::win32_detail {

// Wakes wait_termination_signal with sig, as Ctrl-C does with SIGINT.
void request_termination(int sig);

}  // namespace cvpn::platform::win32_detail
