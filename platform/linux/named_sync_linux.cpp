// Named events on futexes (several waited on at once with futex_waitv), named mutexes as
// open-file-description locks with a futex word to wake their waiters, and named mappings.
// Every word here may have been written by any member of the group: a garbage value makes a
// wait return early or sleep until its time-out, never spin or touch memory elsewhere.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>

#include "platform/named_objects.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace cvpn::platform {
namespace {

using detail::ObjectFile;

// An event's shared state. state is the futex word: 1 set, anything else clear. A set always
// wakes the waiters: a count of them in shared memory could be zeroed to make sets go unheard.
struct EventBody {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> unused;
  uint32_t manual;
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

struct EventInit {
  bool manual;
  bool initially_set;
};

void init_event(void* body, const void* arg) {
  const auto* a = static_cast<const EventInit*>(arg);
  new (body) EventBody{{a->initially_set ? 1u : 0u}, {0u}, a->manual ? 1u : 0u};
}

// A mutex's shared state: the lock itself is the kernel's (see ObjectFile::try_lock_exclusive).
// wake is bumped at every release, so waiters sleep on it; holder is the holding thread's id
// while held, so that a holder that died without releasing shows (a hint only: a false one
// makes a wait report "abandoned", nothing more).
struct MutexBody {
  std::atomic<uint32_t> wake;
  std::atomic<uint32_t> holder;
};

void init_mutex(void* body, const void*) { new (body) MutexBody{{0u}, {0u}}; }

// How long a mutex waiter sleeps before it tries again: a holder that dies releases the lock
// without bumping the wake word.
constexpr int kMutexRetryMs = 100;

// The layout futex_waitv expects for each word (struct futex_waitv of linux/futex.h).
struct FutexWait {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};
constexpr uint32_t kFutex32 = 2;         // FUTEX_32, shared between processes
constexpr uint32_t kFutexPrivate = 128;  // FUTEX2_PRIVATE: a word of this process only
constexpr size_t kMaxWait = 128;         // FUTEX_WAITV_MAX

uint32_t* word(EventBody* b) { return reinterpret_cast<uint32_t*>(&b->state); }

timespec deadline_after(int timeout_ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool passed(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return !before(now, deadline);
}

// Consumes an auto-reset event or checks a manual-reset one.
bool take(EventBody* b) {
  if (b->manual) return b->state.load() == 1;
  uint32_t expected = 1;
  return b->state.compare_exchange_strong(expected, 0);
}

void wake_all(void* w) { ::syscall(SYS_futex, w, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

void set_body(EventBody* b) {
  // Every waiter is woken: one woken from a wait on several events may take another one.
  b->state.store(1);
  wake_all(word(b));
}

// Sleeps until one of the words may have changed from the value seen, the deadline passes or
// a signal arrives. The kernel compares each word with that value before sleeping, so a change
// between the caller's look and this call is never missed.
std::error_code sleep_until_changed(const FutexWait* waits, size_t n, const timespec* deadline) {
  long rc = ::syscall(SYS_futex_waitv, waits, static_cast<unsigned>(n), 0u, deadline, CLOCK_MONOTONIC);
  int err = rc < 0 ? errno : 0;
  if (rc >= 0 || err == EAGAIN || err == EINTR || err == ETIMEDOUT) return {};
  if (err == ENOSYS) return NamedObjectError::unsupported;
  return std::error_code(err, std::system_category());
}

WaitResult failure(std::error_code ec) {
  WaitResult r;
  r.status = WaitStatus::failed;
  r.error = ec;
  return r;
}

WaitResult success(WaitStatus status, size_t index = 0) {
  WaitResult r;
  r.status = status;
  r.index = index;
  return r;
}

// Takes every event or none: returns the index of one that is not set, or n when all were taken.
size_t take_all(EventBody* const* bodies, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bodies[i]->state.load() != 1) return i;
  for (size_t i = 0; i < n; ++i) {
    if (take(bodies[i])) continue;
    for (size_t j = 0; j < i; ++j)
      if (!bodies[j]->manual) set_body(bodies[j]);  // give back what was consumed
    return i;
  }
  return n;
}

WaitResult wait_events(std::span<NamedEvent* const> events, bool all, int timeout_ms,
                       EventBody* (*body_of)(NamedEvent*)) {
  size_t n = events.size();
  if (n == 0 || n > kMaxWait) return failure(std::make_error_code(std::errc::invalid_argument));
  EventBody* bodies[kMaxWait];
  for (size_t i = 0; i < n; ++i) {
    bodies[i] = events[i] ? body_of(events[i]) : nullptr;
    if (!bodies[i]) return failure(std::make_error_code(std::errc::bad_file_descriptor));
  }
  timespec deadline{};
  if (timeout_ms >= 0) deadline = deadline_after(timeout_ms);
  FutexWait waits[kMaxWait];
  for (;;) {
    // The values seen before looking: whatever changes after this wakes the sleep below.
    for (size_t i = 0; i < n; ++i)
      waits[i] =
          FutexWait{bodies[i]->state.load(), reinterpret_cast<uintptr_t>(word(bodies[i])), kFutex32, 0};
    size_t blocker = 0;
    if (all) {
      blocker = take_all(bodies, n);
      if (blocker == n) return success(WaitStatus::signalled);
    } else {
      for (size_t i = 0; i < n; ++i)
        if (take(bodies[i])) return success(WaitStatus::signalled, i);
    }
    if (timeout_ms >= 0 && passed(deadline)) return success(WaitStatus::timed_out);
    // For all: wait for the one that is missing, then look at the whole set again.
    const FutexWait* sleep_set = all ? &waits[blocker] : waits;
    if (auto ec = sleep_until_changed(sleep_set, all ? 1 : n, timeout_ms >= 0 ? &deadline : nullptr))
      return failure(ec);
  }
}

pid_t this_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

uint32_t current_thread_id() { return static_cast<uint32_t>(this_thread()); }

// ---- events ----

std::error_code NamedEvent::create(std::string_view name, Mode mode, bool initially_set) {
  EventInit init{mode == Mode::manual_reset, initially_set};
  return file_.open(name, ObjectFile::Kind::event, true, 0, init_event, &init);
}

std::error_code NamedEvent::open(std::string_view name) {
  return file_.open(name, ObjectFile::Kind::event, false, 0, nullptr, nullptr);
}

std::error_code NamedEvent::create_anonymous(Mode mode, bool initially_set) {
  EventInit init{mode == Mode::manual_reset, initially_set};
  return file_.open_anonymous(ObjectFile::Kind::event, init_event, &init);
}

void NamedEvent::set() {
  if (auto* b = static_cast<EventBody*>(file_.body())) set_body(b);
}

void NamedEvent::reset() {
  if (auto* b = static_cast<EventBody*>(file_.body())) b->state.store(0);
}

bool NamedEvent::is_set() const {
  auto* b = static_cast<EventBody*>(file_.body());
  return b && b->state.load() == 1;
}

WaitResult NamedEvent::wait(int timeout_ms) {
  NamedEvent* self = this;
  return wait_any(std::span<NamedEvent* const>(&self, 1), timeout_ms);
}

WaitResult wait_any(std::span<NamedEvent* const> events, int timeout_ms) {
  return wait_events(events, false, timeout_ms,
                     [](NamedEvent* e) { return static_cast<EventBody*>(e->file_.body()); });
}

WaitResult wait_all(std::span<NamedEvent* const> events, int timeout_ms) {
  return wait_events(events, true, timeout_ms,
                     [](NamedEvent* e) { return static_cast<EventBody*>(e->file_.body()); });
}

// ---- mutexes ----

NamedMutex::NamedMutex(NamedMutex&& other) noexcept { *this = std::move(other); }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::move(other.file_);
    owner_tid_ = other.owner_tid_.exchange(0);
    depth_ = std::exchange(other.depth_, 0);
  }
  return *this;
}

std::error_code NamedMutex::create(std::string_view name) {
  close();
  return file_.open(name, ObjectFile::Kind::mutex, true, 0, init_mutex, nullptr);
}

std::error_code NamedMutex::open(std::string_view name) {
  close();
  return file_.open(name, ObjectFile::Kind::mutex, false, 0, nullptr, nullptr);
}

void NamedMutex::close() {
  if (file_.is_open() && owner_tid_ == current_thread_id() && depth_ > 0) {
    depth_ = 1;
    release();
  }
  file_.close();  // closing the file also drops the kernel's lock
}

namespace {

// Sleeps on word (seen holding value) and on the stop event, until one changes, the deadline
// passes or kMutexRetryMs go by.
void sleep_for_mutex(std::atomic<uint32_t>* w, uint32_t value, bool shared, EventBody* stop,
                     const timespec* deadline) {
  timespec until = deadline_after(kMutexRetryMs);
  if (deadline && before(*deadline, until)) until = *deadline;
  FutexWait waits[2];
  waits[0] = FutexWait{value, reinterpret_cast<uintptr_t>(w), kFutex32 | (shared ? 0 : kFutexPrivate), 0};
  size_t n = 1;
  if (stop) waits[n++] = FutexWait{stop->state.load(), reinterpret_cast<uintptr_t>(word(stop)), kFutex32, 0};
  if (stop && stop->state.load() == 1) return;
  sleep_until_changed(waits, n, &until);
}

}  // namespace

WaitResult NamedMutex::wait(int timeout_ms, NamedEvent* stop) {
  auto* b = static_cast<MutexBody*>(file_.body());
  if (!b) return failure(std::make_error_code(std::errc::bad_file_descriptor));
  EventBody* stop_body = stop ? static_cast<EventBody*>(stop->file_.body()) : nullptr;
  uint32_t me = current_thread_id();
  if (owner_tid_ == me) {
    ++depth_;
    return success(WaitStatus::signalled);
  }
  timespec deadline{};
  if (timeout_ms >= 0) deadline = deadline_after(timeout_ms);
  const timespec* limit = timeout_ms >= 0 ? &deadline : nullptr;
  auto given_up = [&]() -> const WaitResult* {
    static const WaitResult stopped = success(WaitStatus::stopped),
                            timed_out = success(WaitStatus::timed_out);
    if (stop_body && stop_body->state.load() == 1) return &stopped;
    if (limit && passed(deadline)) return &timed_out;
    return nullptr;
  };
  // First among this process's threads: the kernel's lock belongs to the open file, which they
  // share.
  for (;;) {
    uint32_t holder = 0;
    if (owner_tid_.compare_exchange_strong(holder, me)) break;
    if (const WaitResult* r = given_up()) return *r;
    sleep_for_mutex(&owner_tid_, holder, false, stop_body, limit);
  }
  // Then among processes.
  for (;;) {
    uint32_t seen = b->wake.load();
    if (file_.try_lock_exclusive()) break;
    if (const WaitResult* r = given_up()) {
      owner_tid_ = 0;
      ::syscall(SYS_futex, &owner_tid_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
      return *r;
    }
    sleep_for_mutex(&b->wake, seen, true, stop_body, limit);
  }
  depth_ = 1;
  bool abandoned = b->holder.exchange(me) != 0;
  return success(abandoned ? WaitStatus::abandoned : WaitStatus::signalled);
}

std::error_code NamedMutex::release() {
  auto* b = static_cast<MutexBody*>(file_.body());
  if (!b) return std::make_error_code(std::errc::bad_file_descriptor);
  if (owner_tid_ != current_thread_id() || depth_ == 0) return NamedObjectError::not_owner;
  if (--depth_ > 0) return {};
  b->holder.store(0);
  file_.unlock_exclusive();
  b->wake.fetch_add(1);
  wake_all(&b->wake);
  owner_tid_ = 0;
  ::syscall(SYS_futex, &owner_tid_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  return {};
}

// ---- mappings ----

std::error_code NamedMapping::create(std::string_view name, size_t size) {
  return file_.open(name, ObjectFile::Kind::mapping, true, size, nullptr, nullptr);
}

std::error_code NamedMapping::open(std::string_view name) {
  return file_.open(name, ObjectFile::Kind::mapping, false, 0, nullptr, nullptr);
}

}  // namespace cvpn::platform
