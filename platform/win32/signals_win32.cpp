#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

#include "platform/signals.h"
#include "platform/win32/termination.h"

namespace cvpn::platform {

namespace {

// Requests wait in a queue until the waiting thread takes them; 0 is a release without a signal.
std::mutex mu;
std::condition_variable arrived;
std::deque<int> pending;
constexpr size_t kMaxPending = 64;  // requests beyond it are dropped, as a full pipe drops them

void push(int sig) {
  {
    std::lock_guard lock(mu);
    if (pending.size() < kMaxPending) pending.push_back(sig);
  }
  arrived.notify_one();
}

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      push(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      push(SIGTERM);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

namespace win32_detail {
void request_termination(int sig) { push(sig); }
}  // namespace win32_detail

void block_termination_signals() {
  static const bool installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  (void)installed;
}

void release_termination_wait() { push(0); }

int wait_termination_signal() {
  std::unique_lock lock(mu);
  arrived.wait(lock, [] { return !pending.empty(); });
  int sig = pending.front();
  pending.pop_front();
  return sig;
}

}  // namespace cvpn::platform
