// Termination requests (Ctrl-C, a service stop) delivered to one waiting thread.
#pragma once

namespace cvpn::platform {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, so that
// wait_termination_signal can collect them. Call before starting threads.
void block_termination_signals();
// Waits until SIGINT or SIGTERM arrives; returns the signal number.
int wait_termination_signal();

}  // namespace cvpn::platform
