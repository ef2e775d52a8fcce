// Waitable events and the wait-for-any primitive the engine loops are built on.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace cvpn::platform {

// A process-local event, auto-reset (a wait that sees it set consumes it) or manual-reset
// (stays set until reset). Safe to set, reset and wait on from any thread.
class Event {
 public:
  enum class Reset { Auto, Manual };
  explicit Event(Reset mode = Reset::Auto, bool initially_set = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals the event; waking one waiter for auto-reset, every waiter for manual-reset.
  void set();
  // Clears the event; a no-op when it is not set.
  void reset();
  // Waits until set or until timeout_ms passes (-1: no time-out). True when it was set.
  bool wait(int timeout_ms = -1);
  bool is_auto_reset() const { return mode_ == Reset::Auto; }
  // Consumes the set state of an auto-reset event after a wait_any reported it; false when
  // another waiter took it first. Manual-reset events always report true.
  bool try_consume();
  // The descriptor a readiness wait polls on (system specific; not for engine use).
  intptr_t native_handle() const { return fd_; }

 private:
  Reset mode_;
  intptr_t fd_;
};

// One thing a wait_any can wait on: an event (its set state is consumed when it is
// reported for auto-reset) or a socket's read readiness.
struct Waitable {
  static Waitable of(Event& e) { return Waitable{&e, -1}; }
  static Waitable socket(intptr_t handle) { return Waitable{nullptr, handle}; }
  Event* event;
  intptr_t socket_handle;
};

inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Blocks until one of the items is ready or timeout_ms passes (-1: no time-out).
// Returns the index of the first ready item, kWaitTimeout, or kWaitFailed.
// Interrupted waits are resumed; no busy polling.
int wait_any(std::span<const Waitable> items, int timeout_ms = -1);

}  // namespace cvpn::platform
