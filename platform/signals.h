// Termination requests (Ctrl-C, a service stop) delivered to one waiting thread.
#pragma once

namespace cvpn::platform {

// Catches SIGINT and SIGTERM from now on, whichever thread the system delivers them to, so that
// wait_termination_signal can collect them. Call once, early.
void block_termination_signals();
// Waits until SIGINT or SIGTERM arrives (its number) or release_termination_wait is called (0).
int wait_termination_signal();
// Ends a wait_termination_signal without a signal, so its thread can be joined.
void release_termination_wait();

}  // namespace cvpn::platform
