/*
 * An Event is an eventfd whose counter is nonzero while set; wait_any polls events and sockets
 * together, and for auto-reset events the read in try_consume both clears the event and decides
 * which of several waiters gets it.
 */
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/event.h"

namespace cvpn::platform {

Event::Event(Reset mode, bool initially_set) : mode_(mode) {
  // Non-blocking, so reading an unset event fails with EAGAIN instead of blocking.
  fd_ = ::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) std::abort();  // out of descriptors: nothing sensible to carry on with
}

Event::~Event() { ::close(static_cast<int>(fd_)); }

void Event::set() {
  // The counter saturates at 1 in practice: reset/consume read it back to 0 whatever it holds.
  uint64_t one = 1;
  while (::write(static_cast<int>(fd_), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::reset() {
  uint64_t v;
  // Without EFD_SEMAPHORE one read returns the whole count and zeroes it; on an unset event it
  // fails with EAGAIN and leaves it unset.
  while (::read(static_cast<int>(fd_), &v, sizeof v) < 0 && errno == EINTR) {
  }
}

bool Event::try_consume() {
  // A manual-reset event is left set; only reset clears it.
  if (mode_ == Reset::Manual) return true;
  uint64_t v;
  for (;;) {
    if (::read(static_cast<int>(fd_), &v, sizeof v) == sizeof v) return true;
    if (errno != EINTR) return false;
  }
}

bool Event::wait(int timeout_ms) {
  Waitable w = Waitable::of(*this);
  return wait_any(std::span<const Waitable>(&w, 1), timeout_ms) == 0;
}

int wait_any(std::span<const Waitable> items, int timeout_ms) {
  pollfd small[8];
  std::vector<pollfd> large;
  pollfd* fds = small;
  if (items.size() > 8) {
    large.resize(items.size());
    fds = large.data();
  }
  for (size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = static_cast<int>(items[i].event ? items[i].event->native_handle() : items[i].socket_handle);
    fds[i].events = POLLIN;
    fds[i].revents = 0;
  }
  using clock = std::chrono::steady_clock;
  // A negative timeout waits forever; the deadline lets each retry poll only for the time left.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int left = -1;
    if (timeout_ms >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      left = ms < 0 ? 0 : static_cast<int>(ms);
    }
    int n = ::poll(fds, items.size(), left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (n == 0) return kWaitTimeout;
    bool raced = false;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!fds[i].revents) continue;
      // POLLNVAL means a descriptor that is not open was passed.
      if (fds[i].revents & POLLNVAL) return kWaitFailed;
      // An auto-reset event that another waiter consumed first is not reported.
      if (items[i].event && !items[i].event->try_consume()) {
        raced = true;
        continue;
      }
      // The lowest ready index wins when several are ready.
      return static_cast<int>(i);
    }
    // Reached only when every ready item was an event lost to another waiter; the poll repeats for
    // the time left.
    if (!raced) return kWaitFailed;
  }
}

}  // namespace cvpn::platform
