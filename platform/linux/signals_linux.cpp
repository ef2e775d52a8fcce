#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/signals.h"

namespace cvpn::platform {

namespace {
// The handler only writes the signal number into a pipe (async-signal-safe); the waiting
// thread reads it. Works whichever thread the signal lands on.
int g_pipe[2] = {-1, -1};

void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}
}  // namespace

void block_termination_signals() {
  if (g_pipe[0] >= 0) return;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The reading end blocks; the writing end never does (a full pipe drops the extra byte).
  ::fcntl(g_pipe[0], F_SETFL, 0);
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void release_termination_wait() {
  unsigned char b = 0;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
}

int wait_termination_signal() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
  }
}

}  // namespace cvpn::platform
