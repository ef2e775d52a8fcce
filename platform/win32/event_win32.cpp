#include <winsock2.h>
// Winsock 2 comes before windows.h.
#include <windows.h>

#include <cstdlib>

#include "platform/event.h"
#include "platform/win32/socket_events.h"

namespace cvpn::platform {

namespace {
HANDLE handle_of(const Event& e) { return reinterpret_cast<HANDLE>(e.native_handle()); }
}  // namespace

Event::Event(Reset mode, bool initially_set) : mode_(mode) {
  HANDLE h = CreateEventW(nullptr, mode == Reset::Manual, initially_set, nullptr);
  if (!h) std::abort();  // out of handles: nothing sensible to carry on with
  fd_ = reinterpret_cast<intptr_t>(h);
}

Event::~Event() { CloseHandle(handle_of(*this)); }

void Event::set() { SetEvent(handle_of(*this)); }

void Event::reset() { ResetEvent(handle_of(*this)); }

bool Event::try_consume() {
  if (mode_ == Reset::Manual) return true;
  return WaitForSingleObject(handle_of(*this), 0) == WAIT_OBJECT_0;
}

bool Event::wait(int timeout_ms) {
  return WaitForSingleObject(handle_of(*this), timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) ==
         WAIT_OBJECT_0;
}

// Events are waited on directly (an auto-reset one is consumed by the wait that reports it);
// a socket through its readiness event. That event only says a datagram arrived at some point:
// it is cleared, then the socket is asked whether one is queued, so a datagram that arrived
// before the wait is not missed and one already read does not wake it again.
int wait_any(std::span<const Waitable> items, int timeout_ms) {
  if (items.empty() || items.size() > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].event) {
      handles[i] = handle_of(*items[i].event);
      continue;
    }
    handles[i] = static_cast<HANDLE>(win32_detail::socket_event(items[i].socket_handle));
    if (!handles[i]) return kWaitFailed;
    ResetEvent(handles[i]);
  }
  // What is ready already, in item order, as a readiness poll would report it.
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].event) {
      // Consumes an auto-reset event; a manual-reset one stays set.
      if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) return static_cast<int>(i);
    } else if (win32_detail::socket_readable(items[i].socket_handle)) {
      return static_cast<int>(i);
    }
  }
  DWORD r = WaitForMultipleObjects(static_cast<DWORD>(items.size()), handles, FALSE,
                                   timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  if (r == WAIT_TIMEOUT) return kWaitTimeout;
  if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + items.size()) return static_cast<int>(r - WAIT_OBJECT_0);
  return kWaitFailed;
}

}  // namespace cvpn::platform
