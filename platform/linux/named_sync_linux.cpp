// Named events on futexes (several waited on at once with futex_waitv), named mutexes as
// robust process-shared pthread mutexes, and named mappings.
#include <linux/futex.h>
#include <pthread.h>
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

// An event's shared state. state is the futex word: 1 set, 0 clear. waiters counts the threads
// that may sleep on it, so that a set with nobody waiting costs no system call.
struct EventBody {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> waiters;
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

struct MutexBody {
  pthread_mutex_t mutex;
};

void init_mutex(void* body, const void*) {
  auto* b = new (body) MutexBody;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&b->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// The layout futex_waitv expects for each word (struct futex_waitv of linux/futex.h).
struct FutexWait {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};
constexpr uint32_t kFutex32 = 2;  // FUTEX_32, shared between processes (no FUTEX_PRIVATE_FLAG)
constexpr size_t kMaxWait = 128;  // FUTEX_WAITV_MAX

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

bool passed(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Consumes an auto-reset event or checks a manual-reset one.
bool take(EventBody* b) {
  if (b->manual) return b->state.load() == 1;
  uint32_t expected = 1;
  return b->state.compare_exchange_strong(expected, 0);
}

void set_body(EventBody* b) {
  // Every waiter is woken: one woken from a wait on several events may take another one.
  if (b->state.exchange(1) == 0 && b->waiters.load() > 0)
    ::syscall(SYS_futex, word(b), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps until one of the events may have been set, the deadline passes or a signal arrives.
// The kernel compares each word with 0 before sleeping, so a set between the caller's look and
// this call is never missed.
std::error_code sleep_on(EventBody* const* bodies, size_t n, const timespec* deadline) {
  FutexWait waits[kMaxWait];
  for (size_t i = 0; i < n; ++i) {
    bodies[i]->waiters.fetch_add(1);
    waits[i] = FutexWait{0, reinterpret_cast<uintptr_t>(word(bodies[i])), kFutex32, 0};
  }
  long rc = ::syscall(SYS_futex_waitv, waits, static_cast<unsigned>(n), 0u, deadline, CLOCK_MONOTONIC);
  int err = rc < 0 ? errno : 0;
  for (size_t i = 0; i < n; ++i) bodies[i]->waiters.fetch_sub(1);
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
  for (;;) {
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
    EventBody* const* sleep_set = all ? &bodies[blocker] : bodies;
    if (auto ec = sleep_on(sleep_set, all ? 1 : n, timeout_ms >= 0 ? &deadline : nullptr)) return failure(ec);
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
  // Unmapping a mutex that this thread holds would leave it on the thread's robust list.
  auto* b = static_cast<MutexBody*>(file_.body());
  if (b && owner_tid_ == this_thread()) {
    for (; depth_ > 0; --depth_) pthread_mutex_unlock(&b->mutex);
    owner_tid_ = 0;
  }
  file_.close();
}

WaitResult NamedMutex::wait(int timeout_ms) {
  auto* b = static_cast<MutexBody*>(file_.body());
  if (!b) return failure(std::make_error_code(std::errc::bad_file_descriptor));
  int rc;
  if (timeout_ms < 0) {
    rc = pthread_mutex_lock(&b->mutex);
  } else if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(&b->mutex);
    if (rc == EBUSY) rc = ETIMEDOUT;
  } else {
    timespec deadline = deadline_after(timeout_ms);
    rc = pthread_mutex_clocklock(&b->mutex, CLOCK_MONOTONIC, &deadline);
  }
  if (rc == ETIMEDOUT) return success(WaitStatus::timed_out);
  WaitStatus status = WaitStatus::signalled;
  if (rc == EOWNERDEAD) {
    // The holder died: the mutex is ours now, with a count of one whatever it held.
    pthread_mutex_consistent(&b->mutex);
    depth_ = 0;
    status = WaitStatus::abandoned;
  } else if (rc != 0) {
    return failure(std::error_code(rc, std::system_category()));
  }
  owner_tid_ = this_thread();
  ++depth_;
  return success(status);
}

std::error_code NamedMutex::release() {
  auto* b = static_cast<MutexBody*>(file_.body());
  if (!b) return std::make_error_code(std::errc::bad_file_descriptor);
  if (owner_tid_ != this_thread() || depth_ == 0) return NamedObjectError::not_owner;
  if (--depth_ == 0) owner_tid_ = 0;
  int rc = pthread_mutex_unlock(&b->mutex);
  return rc == 0 ? std::error_code() : std::error_code(rc, std::system_category());
}

// ---- mappings ----

std::error_code NamedMapping::create(std::string_view name, size_t size) {
  return file_.open(name, ObjectFile::Kind::mapping, true, size, nullptr, nullptr);
}

std::error_code NamedMapping::open(std::string_view name) {
  return file_.open(name, ObjectFile::Kind::mapping, false, 0, nullptr, nullptr);
}

}  // namespace cvpn::platform
