// Named objects shared between processes: events, mutexes and shared-memory mappings.
//
// Names: "Global\NAME" is machine-wide; "Local\NAME" or a plain "NAME" is private to the
// calling user. NAME is 1 to 200 characters without '/', '\' or NUL. One name space holds
// every kind: a name taken by an event cannot be opened as a mutex.
//
// Where they live: machine-wide objects are files in one folder per access group
// (global_object_dir(), "/dev/shm/cvpn.g" for "cvpn"), owned by root and the group, mode 2770
// and not sticky: only root and members can make, open or remove names there, so an outsider
// cannot plant one, and a member can remove what a dead sender of another member left. Only
// root makes that folder (a member gets NamedObjectError::no_shared_dir until the service or a
// root user has run); root takes the name back from anything else found there, and refuses to
// follow links. Per-user objects live in a folder of the user's own, mode 0700.
//
// The trust rule: a member of the group may send commands; it must never reach root's memory
// or stop the service. Every byte of a machine-wide object is writable by every member, so
// nothing a process's memory safety or control flow depends on lives there: no pthread mutex
// or condition variable, no pointer, no size or index that is used unchecked. What lives there
// is futex words and data whose worst corruption is a refused or delayed command; a file cut
// short under a mapping gives private zero pages (the object then reads as broken, see intact()),
// not a crash. Locks are held by the kernel (open-file-description locks on the object's file),
// so they go with a process that dies. Every wait can be bounded and, for a process that must
// stop on request, also watches a stop event.
//
// An object lives while any process holds it open; the last close removes it, and an object
// left behind by processes that died is removed by the next open of its name. Machine-wide
// objects are open to root and the members of the group "cvpn" only (root alone when that
// group does not exist); a refused caller gets an error whose message says how to join.
//
// Waits block in the kernel; a mutex whose holder may have died is tried again at short
// intervals while it is waited for. When the thread that holds a mutex dies, the next waiter
// acquires it and is told it was abandoned.
//
// On Windows the names are the system's own named events, mutexes and file mappings, with the
// same "Global\" and "Local\" prefixes; they are open to every user (a security descriptor
// with no DACL), and a mapping keeps its size in a short header before the data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace cvpn::platform {

// Failures of the named objects that have no plain system error.
enum class NamedObjectError {
  access_refused = 1,  // machine-wide object; the caller is neither root nor in the group "cvpn"
  root_only,           // machine-wide object; the group "cvpn" does not exist and the caller is not root
  foreign_object,      // the name is held by a file of an owner or mode that cannot be trusted
  wrong_kind,          // the name is held by an object of another kind
  bad_name,            // empty, too long or with a forbidden character
  not_owner,           // release of a mutex that the calling thread does not hold
  unsupported,         // the kernel lacks a facility the waits need (futex_waitv, Linux 5.16)
  no_shared_dir,       // machine-wide object; its folder does not exist and only root may make it
};
const std::error_category& named_object_category();
std::error_code make_error_code(NamedObjectError e);

}  // namespace cvpn::platform

template <>
struct std::is_error_code_enum<cvpn::platform::NamedObjectError> : std::true_type {};

namespace cvpn::platform {

// The group that may use machine-wide objects besides root: "cvpn". Tests point it at another
// group. Takes effect for objects opened afterwards.
void set_global_group(std::string_view group_name);
const std::string& global_group();
// The folder that holds the machine-wide objects of the current group: "/dev/shm/cvpn.g" for
// "cvpn", "/dev/shm/cvpn.g-GROUP" for another.
std::string global_object_dir();

inline constexpr int kInfinite = -1;

// The calling thread's id, unique on the machine while the thread lives.
uint32_t current_thread_id();

enum class WaitStatus {
  signalled,  // the event was set / the mutex is now held by the caller
  abandoned,  // the mutex is now held by the caller; its previous holder died holding it
  timed_out,
  stopped,  // the stop event given to the wait was set first
  failed,
};

struct WaitResult {
  WaitStatus status = WaitStatus::failed;
  size_t index = 0;       // for a wait on several events: the one that was set
  std::error_code error;  // why it failed
  bool acquired() const { return status == WaitStatus::signalled || status == WaitStatus::abandoned; }
};

namespace detail {

// One object's shared memory: a header page (kind, state) and, for mappings, the data after it.
class ObjectFile {
 public:
  enum class Kind : uint32_t { event = 1, mutex = 2, mapping = 3 };
  ObjectFile() = default;
  ~ObjectFile() { close(); }
  ObjectFile(ObjectFile&& other) noexcept { *this = std::move(other); }
  ObjectFile& operator=(ObjectFile&& other) noexcept;
  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;

  // Opens the object of that name and kind; when absent and create is set, creates it with
  // data_size bytes after the header page (zero-filled) and lets init fill the header body.
  using Init = void (*)(void* body, const void* arg);
  std::error_code open(std::string_view name, Kind kind, bool create, uint64_t data_size, Init init,
                       const void* init_arg);
  // A nameless object in memory shared with children forked later.
  std::error_code open_anonymous(Kind kind, Init init, const void* init_arg);
  void close();

  bool is_open() const { return base_ != nullptr; }
  bool created() const { return created_; }
  const std::string& name() const { return name_; }
  // The kind-specific state after the header.
  void* body() const;
  // The mapping's data and its size.
  void* data() const;
  uint64_t data_size() const { return data_size_; }
  // True when a handle other than this one (in any process) holds the object open; false for
  // a nameless object.
  bool held_elsewhere() const;
  // True while the object is still the file under its name, of its size, with its header
  // unharmed and its pages not replaced after the file was cut short. Always true for a
  // nameless object.
  bool intact() const;
  // The kernel-held exclusive lock of a mutex, on this handle: taken without waiting (false
  // when another handle holds it), and released.
  bool try_lock_exclusive();
  void unlock_exclusive();
  // The system object behind the name: its file descriptor, or its handle on Windows.
  intptr_t native_handle() const { return fd_; }

 private:
  int dir_fd_ = -1;
  intptr_t fd_ = -1;
  void* base_ = nullptr;
  size_t length_ = 0;
  uint64_t data_size_ = 0;
  bool created_ = false;
  int guard_ = -1;
  std::string name_;
  std::string leaf_;
};

}  // namespace detail

// An event: auto-reset (one wait that sees it set consumes it) or manual-reset (stays set
// until reset). Safe to set, reset and wait on from any thread of any process.
class NamedEvent {
 public:
  enum class Mode { auto_reset, manual_reset };
  NamedEvent() = default;

  // Creates the event, or opens it when it exists (then mode and initial state are those it was
  // created with). created() tells which happened.
  std::error_code create(std::string_view name, Mode mode, bool initially_set = false);
  // Opens an existing event; std::errc::no_such_file_or_directory when there is none.
  std::error_code open(std::string_view name);
  // An event without a name, to be waited on together with named ones (such as a stop request).
  std::error_code create_anonymous(Mode mode, bool initially_set = false);
  void close() { file_.close(); }

  bool is_open() const { return file_.is_open(); }
  bool created() const { return file_.created(); }
  const std::string& name() const { return file_.name(); }

  // Sets the event, waking its waiters. No-op on a closed event.
  void set();
  // Clears the event.
  void reset();
  // Waits until set (consuming it when auto-reset) or timeout_ms passes (kInfinite: no limit).
  WaitResult wait(int timeout_ms = kInfinite);
  // True when set, without consuming it.
  bool is_set() const;
  // True when another handle, in this or another process, holds this event open: a way to tell
  // that the thread which made an event for its own use still has it.
  bool open_elsewhere() const { return file_.held_elsewhere(); }
  // See detail::ObjectFile::intact.
  bool intact() const { return file_.intact(); }

 private:
  friend class NamedMutex;
  friend WaitResult wait_any(std::span<NamedEvent* const>, int);
  friend WaitResult wait_all(std::span<NamedEvent* const>, int);
  detail::ObjectFile file_;
};

// Waits until one of the events is set (index says which; an auto-reset one is consumed) or
// timeout_ms passes. At most 128 events.
WaitResult wait_any(std::span<NamedEvent* const> events, int timeout_ms = kInfinite);
// Waits until all the events are set at once (auto-reset ones are consumed together) or
// timeout_ms passes. At most 128 events.
WaitResult wait_all(std::span<NamedEvent* const> events, int timeout_ms = kInfinite);

// A recursive mutex owned by a thread. Waited on alone: it takes part in no multi-object wait.
// Between processes it is an open-file-description lock on the object's file, so a holder that
// dies releases it; its shared memory holds only a wake-up word and a hint of who held it.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex() { close(); }
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;

  // Creates the mutex (not held), or opens it when it exists.
  std::error_code create(std::string_view name);
  // Opens an existing mutex; std::errc::no_such_file_or_directory when there is none.
  std::error_code open(std::string_view name);
  // Releases the mutex if the calling thread still holds it, then closes.
  void close();

  bool is_open() const { return file_.is_open(); }
  bool created() const { return file_.created(); }
  const std::string& name() const { return file_.name(); }
  bool intact() const { return file_.intact(); }

  // Acquires the mutex (again, when the calling thread holds it already) within timeout_ms.
  // abandoned: acquired, but its previous holder died holding it; what it guards may be
  // half-written. With stop: gives up (stopped) as soon as stop is set.
  WaitResult wait(int timeout_ms = kInfinite, NamedEvent* stop = nullptr);
  // Releases one acquisition; NamedObjectError::not_owner when the calling thread holds none.
  std::error_code release();

 private:
  detail::ObjectFile file_;
  std::atomic<uint32_t> owner_tid_{0};  // this process's holder: keeps out its other threads
  int depth_ = 0;
};

// Shared memory of a fixed size, mapped for reading and writing.
class NamedMapping {
 public:
  NamedMapping() = default;

  // Creates the mapping with size bytes, zero-filled, or opens it when it exists (then its
  // size is the one it was created with).
  std::error_code create(std::string_view name, size_t size);
  // Opens an existing mapping; std::errc::no_such_file_or_directory when there is none.
  std::error_code open(std::string_view name);
  void close() { file_.close(); }

  bool is_open() const { return file_.is_open(); }
  bool created() const { return file_.created(); }
  const std::string& name() const { return file_.name(); }
  void* data() const { return file_.data(); }
  size_t size() const { return static_cast<size_t>(file_.data_size()); }
  bool intact() const { return file_.intact(); }

 private:
  detail::ObjectFile file_;
};

}  // namespace cvpn::platform
