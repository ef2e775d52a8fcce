#include <windows.h>
// windows.h first
#include <sddl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/named_objects.h"
#include "platform/win32/object_security.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {

namespace {

// The longest name allowed after its prefix, counted in bytes of the narrow name.
constexpr size_t kMaxName = 200;
// 64 MiB: the largest data size a mapping may be created with, or may claim in its header.
constexpr uint64_t kMaxData = 64ull << 20;
constexpr uint32_t kMagic = 0x4f4e5643;  // "CVNO"
// A mapping's header: the magic and its data size, written by the process that created it.
constexpr size_t kMappingHeader = 64;
// How long an opener waits for the creator's header before it calls the mapping foreign.
constexpr int kHeaderWaitMs = 1000;
// WaitForMultipleObjects takes at most this many handles, so wait_events rejects longer lists.
constexpr size_t kMaxWait = MAXIMUM_WAIT_OBJECTS;

// What an opener asks for: use, never ownership or permissions.
constexpr DWORD kEventRights = SYNCHRONIZE | EVENT_MODIFY_STATE | 0x0001 /* EVENT_QUERY_STATE */;
constexpr DWORD kMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
constexpr DWORD kMappingRights = FILE_MAP_READ | FILE_MAP_WRITE;

// Event and mutex objects have no memory of ours; base_ points here to mark them open.
char kernel_object_marker;

// The init_arg of an event: manual reset or not, and signalled at creation or not.
struct EventInit {
  bool manual;
  bool initially_set;
};

// Guards group_name, which set_global_group may change while object_security reads it.
std::mutex group_lock;
std::string group_name = "cvpn";

// The descriptor of every object we create: full access for the system, the Administrators and
// the creating user; read, write and wait, but never a change of owner or permissions, for the
// members of the service's group when that group exists. Nobody else may open them. Handles are
// not inherited: the service's children (netsh, the driver tools) have no business with them.
struct ObjectSecurity {
  // The group name this descriptor was built for; when the name changes, object_security builds a
  // new descriptor.
  std::wstring group;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};
  ~ObjectSecurity() {
    if (descriptor) LocalFree(descriptor);
  }
};

// Empty when sid is null or cannot be converted; the system's buffer is freed after the copy.
std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring out(text);
  LocalFree(text);
  return out;
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // 256 bytes hold the TOKEN_USER and the SID after it; a larger need makes the call fail and the
  // SID empty.
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  std::wstring out;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
    out = sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  CloseHandle(token);
  return out;
}

std::wstring group_sid(const std::wstring& group) {
  unsigned char sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  wchar_t domain[256];
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (group.empty() ||
      !LookupAccountNameW(nullptr, group.c_str(), sid, &sid_size, domain, &domain_size, &use))
    return {};
  // Only a group, alias or well-known group is granted access; an account of another kind with
  // that name adds no entry.
  if (use != SidTypeGroup && use != SidTypeAlias && use != SidTypeWellKnownGroup) return {};
  return sid_text(sid);
}

// Builds the attributes once for each group name and returns the cached ones while the name is
// unchanged; a new name replaces the previous object.
SECURITY_ATTRIBUTES* object_security() {
  static std::mutex lock;
  static std::unique_ptr<ObjectSecurity> current;
  std::lock_guard<std::mutex> guard(lock);
  std::wstring group;
  {
    std::lock_guard<std::mutex> g(group_lock);
    group = win32_detail::widen(group_name);
  }
  if (current && current->group == group) return &current->attributes;
  auto made = std::make_unique<ObjectSecurity>();
  made->group = group;
  // An unknown user or group leaves its entry out of the access list.
  std::wstring sddl = named_object_sddl(current_user_sid(), group_sid(group));
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made->descriptor,
                                                            nullptr))
    made->descriptor = nullptr;  // the system's default descriptor: the creator's own
  made->attributes.nLength = sizeof made->attributes;
  made->attributes.lpSecurityDescriptor = made->descriptor;
  made->attributes.bInheritHandle = FALSE;
  current = std::move(made);
  return &current->attributes;
}

// The system name: "Global\NAME" and "Local\NAME" as they are, a plain NAME as "Local\NAME".
std::error_code system_name(std::string_view name, std::wstring& out) {
  std::string_view prefix = "Local\\";
  for (std::string_view p : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (name.substr(0, p.size()) == p) {
      prefix = p;
      name.remove_prefix(p.size());
      break;
    }
  }
  // What follows the prefix must be 1 to 200 bytes with no slash, backslash or NUL; the view of
  // length 3 puts the NUL into the set.
  if (name.empty() || name.size() > kMaxName || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos)
    return make_error_code(NamedObjectError::bad_name);
  // Example: svc becomes Local\svc, and Global\svc keeps its prefix.
  out = win32_detail::widen(std::string(prefix) + std::string(name));
  return {};
}

std::error_code open_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_INVALID_HANDLE:  // the name belongs to an object of another kind
      return make_error_code(NamedObjectError::wrong_kind);
    case ERROR_ACCESS_DENIED:
      return make_error_code(NamedObjectError::access_refused);
    default:
      return win32_detail::system_error(code);
  }
}

// Calls into ntdll for what the documented interface lacks: an event's state without consuming
// it, and how many handles an object has.
struct EventBasicInformation {
  int type;
  LONG state;
};
struct ObjectBasicInformation {
  ULONG attributes;
  ACCESS_MASK granted_access;
  ULONG handle_count;
  ULONG pointer_count;
  ULONG reserved[10];
};
using QueryEventFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
using QueryObjectFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// Looks the symbol up in the ntdll already loaded; null when the module or the symbol is absent,
// and callers then answer false.
template <typename Fn>
Fn ntdll_function(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

HANDLE handle_of(const detail::ObjectFile& f) { return reinterpret_cast<HANDLE>(f.native_handle()); }

WaitResult failure(std::error_code ec) {
  WaitResult r;
  r.status = WaitStatus::failed;
  r.error = ec;
  return r;
}

WaitResult with_status(WaitStatus status, size_t index = 0) {
  WaitResult r;
  r.status = status;
  r.index = index;
  return r;
}

// A negative timeout waits forever, and 0 only polls.
DWORD wait_ms(int timeout_ms) { return timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms); }

WaitResult wait_events(std::span<NamedEvent* const> events, bool all, int timeout_ms,
                       HANDLE (*handle)(NamedEvent*)) {
  if (events.empty() || events.size() > kMaxWait)
    return failure(std::make_error_code(std::errc::invalid_argument));
  HANDLE handles[kMaxWait];
  for (size_t i = 0; i < events.size(); ++i) {
    // A closed event gives a null handle and fails the whole call before any wait starts.
    handles[i] = handle(events[i]);
    if (!handles[i]) return failure(std::make_error_code(std::errc::bad_file_descriptor));
  }
  DWORD r = WaitForMultipleObjects(static_cast<DWORD>(events.size()), handles, all, wait_ms(timeout_ms));
  if (r == WAIT_TIMEOUT) return with_status(WaitStatus::timed_out);
  // The result is WAIT_OBJECT_0 plus the index of the signalled handle; when all is set, any value
  // in that range means every event was signalled.
  if (r < WAIT_OBJECT_0 + events.size()) return with_status(WaitStatus::signalled, r - WAIT_OBJECT_0);
  return failure(win32_detail::last_error());
}

}  // namespace

std::wstring named_object_sddl(const std::wstring& creator_sid, const std::wstring& group_sid) {
  // Protected: nothing inherited from the name space's defaults.
  std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  // SY and BA are LocalSystem and the Administrators, and GA is generic all.
  if (!creator_sid.empty()) sddl += L"(A;;GA;;;" + creator_sid + L")";
  // Generic read, write and execute map to query, signal/map and wait for every kind of object.
  if (!group_sid.empty()) sddl += L"(A;;GRGWGX;;;" + group_sid + L")";
  return sddl;
}

void set_global_group(std::string_view name) {
  std::lock_guard<std::mutex> guard(group_lock);
  group_name = std::string(name);
}
const std::string& global_group() { return group_name; }
// Machine-wide objects live in the system's own "Global\" name space, not in a folder.
std::string global_object_dir() { return {}; }

class NamedObjectCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "named object"; }
  // access_refused and root_only share one message.
  std::string message(int code) const override {
    switch (static_cast<NamedObjectError>(code)) {
      case NamedObjectError::access_refused:
      case NamedObjectError::root_only:
        return "Access to the Corvane VPN service is refused: run the command from an elevated prompt, or "
               "ask an "
               "administrator to add you to the group cvpn (net localgroup cvpn /add, then net localgroup "
               "cvpn "
               "YOUR-NAME /add) and log on again";
      case NamedObjectError::foreign_object:
        return "a shared object of the Corvane VPN service is damaged or was made by another program";
      case NamedObjectError::no_shared_dir:
        return "the Corvane VPN service has not run yet; start the service, then try again";
      case NamedObjectError::wrong_kind:
        return "the name is taken by a shared object of another kind";
      case NamedObjectError::bad_name:
        return "invalid shared object name";
      case NamedObjectError::not_owner:
        return "the calling thread does not hold the mutex";
      case NamedObjectError::unsupported:
        return "the system lacks a facility the shared objects need";
    }
    // Reached by a code outside the enumeration.
    return "unknown named object error";
  }
};

const std::error_category& named_object_category() {
  static const NamedObjectCategory category;
  return category;
}

std::error_code make_error_code(NamedObjectError e) { return {static_cast<int>(e), named_object_category()}; }

uint32_t current_thread_id() { return GetCurrentThreadId(); }

namespace detail {

// Closes what this object holds, then takes other's handle, view and sizes, leaving other closed
// with fd_ at -1.
ObjectFile& ObjectFile::operator=(ObjectFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
    data_size_ = std::exchange(other.data_size_, 0);
    created_ = std::exchange(other.created_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

std::error_code ObjectFile::open(std::string_view name, Kind kind, bool create, uint64_t data_size, Init,
                                 const void* init_arg) {
  close();
  std::wstring wname;
  if (auto ec = system_name(name, wname)) return ec;
  // Checked before any object exists; events and mutexes pass 0.
  if (kind == Kind::mapping && data_size > kMaxData) return std::make_error_code(std::errc::invalid_argument);
  HANDLE h = nullptr;
  // The section is 64 header bytes larger than the data: 4096 data bytes make a 4160-byte mapping.
  const uint64_t length = kMappingHeader + data_size;
  switch (kind) {
    case Kind::event: {
      auto* init = static_cast<const EventInit*>(init_arg);
      h = create ? CreateEventW(object_security(), init->manual, init->initially_set, wname.c_str())
                 : OpenEventW(kEventRights, FALSE, wname.c_str());
      break;
    }
    case Kind::mutex:
      h = create ? CreateMutexW(object_security(), FALSE, wname.c_str())
                 : OpenMutexW(kMutexRights, FALSE, wname.c_str());
      break;
    case Kind::mapping:
      h = create ? CreateFileMappingW(INVALID_HANDLE_VALUE, object_security(), PAGE_READWRITE,
                                      static_cast<DWORD>(length >> 32), static_cast<DWORD>(length),
                                      wname.c_str())
                 : OpenFileMappingW(kMappingRights, FALSE, wname.c_str());
      break;
  }
  if (!h) return open_error(GetLastError());
  // Creating an existing name opens that object and sets ERROR_ALREADY_EXISTS, so created_ is true
  // only for the process that made it.
  created_ = create && GetLastError() != ERROR_ALREADY_EXISTS;
  fd_ = reinterpret_cast<intptr_t>(h);
  name_ = std::string(name);
  if (kind != Kind::mapping) {
    // Marks the object open without a view; close and data check for this address.
    base_ = &kernel_object_marker;
    return {};
  }

  // Length 0 maps the whole section; VirtualQuery then gives the mapped size in whole pages, kept
  // as length_.
  void* view = MapViewOfFile(h, kMappingRights, 0, 0, 0);
  MEMORY_BASIC_INFORMATION info{};
  if (!view || VirtualQuery(view, &info, sizeof info) == 0) {
    std::error_code ec = win32_detail::last_error();
    if (view) UnmapViewOfFile(view);
    close();
    return ec;
  }
  base_ = view;
  length_ = info.RegionSize;
  auto* header = static_cast<volatile uint64_t*>(view);
  if (created_) {
    // The size is written first and the magic last, the reverse of the opener, which waits for the
    // magic and then reads the size.
    header[1] = data_size;
    header[0] = kMagic;
  } else {
    // The creator writes the header right after making the mapping: wait for it, briefly.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeaderWaitMs);
    while (header[0] != kMagic && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t size = header[1];
    // The claimed size must fit the view: a 4096-byte view holds at most 4032 data bytes.
    if (header[0] != kMagic || size > kMaxData || size > length_ - kMappingHeader) {
      close();
      return make_error_code(NamedObjectError::foreign_object);
    }
    // An opener takes the creator's size, not its own argument.
    data_size = size;
  }
  data_size_ = data_size;
  return {};
}

// Only events and mutexes; an unnamed object has no name_ but gets the same access list.
std::error_code ObjectFile::open_anonymous(Kind kind, Init, const void* init_arg) {
  close();
  HANDLE h = nullptr;
  if (kind == Kind::event) {
    auto* init = static_cast<const EventInit*>(init_arg);
    h = CreateEventW(object_security(), init->manual, init->initially_set, nullptr);
  } else if (kind == Kind::mutex) {
    h = CreateMutexW(object_security(), FALSE, nullptr);
  } else {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (!h) return win32_detail::last_error();
  fd_ = reinterpret_cast<intptr_t>(h);
  base_ = &kernel_object_marker;
  created_ = true;
  return {};
}

void ObjectFile::close() {
  // The marker is not a view, so only a real view is unmapped.
  if (base_ && base_ != &kernel_object_marker) UnmapViewOfFile(base_);
  if (fd_ != -1) CloseHandle(reinterpret_cast<HANDLE>(fd_));
  fd_ = -1;
  base_ = nullptr;
  length_ = 0;
  data_size_ = 0;
  created_ = false;
  name_.clear();
}

void* ObjectFile::body() const { return nullptr; }
void* ObjectFile::data() const {
  // Data starts after the 64-byte header; null for events, mutexes and closed objects.
  return base_ && base_ != &kernel_object_marker ? static_cast<char*>(base_) + kMappingHeader : nullptr;
}

bool ObjectFile::held_elsewhere() const {
  static const auto query = ntdll_function<QueryObjectFn>("NtQueryObject");
  ObjectBasicInformation info{};
  if (fd_ == -1 || !query || query(handle_of(*this), 0, &info, sizeof info, nullptr) < 0) return false;
  // A count above 1 means another handle, in this process or another, still refers to the object;
  // false as well when the query is unavailable or fails.
  return info.handle_count > 1;
}

// Kernel objects cannot be cut short or replaced under their name by another process.
bool ObjectFile::intact() const { return true; }

bool ObjectFile::try_lock_exclusive() { return false; }
void ObjectFile::unlock_exclusive() {}

}  // namespace detail

// Creating a name that exists opens that event, with its own reset mode and state.
std::error_code NamedEvent::create(std::string_view name, Mode mode, bool initially_set) {
  EventInit init{mode == Mode::manual_reset, initially_set};
  return file_.open(name, detail::ObjectFile::Kind::event, true, 0, nullptr, &init);
}

std::error_code NamedEvent::open(std::string_view name) {
  // No init: open reads it only when creating an event.
  return file_.open(name, detail::ObjectFile::Kind::event, false, 0, nullptr, nullptr);
}

std::error_code NamedEvent::create_anonymous(Mode mode, bool initially_set) {
  EventInit init{mode == Mode::manual_reset, initially_set};
  return file_.open_anonymous(detail::ObjectFile::Kind::event, nullptr, &init);
}

void NamedEvent::set() {
  if (file_.is_open()) SetEvent(handle_of(file_));
}

void NamedEvent::reset() {
  if (file_.is_open()) ResetEvent(handle_of(file_));
}

bool NamedEvent::is_set() const {
  static const auto query = ntdll_function<QueryEventFn>("NtQueryEvent");
  EventBasicInformation info{};
  // Reads the state without waiting, so an auto-reset event stays set; false when the query is
  // missing or fails.
  if (!file_.is_open() || !query || query(handle_of(file_), 0, &info, sizeof info, nullptr) < 0) return false;
  return info.state != 0;
}

WaitResult NamedEvent::wait(int timeout_ms) {
  NamedEvent* self = this;
  // A one-element span over this object goes through wait_any.
  return wait_any(std::span<NamedEvent* const>(&self, 1), timeout_ms);
}

WaitResult wait_any(std::span<NamedEvent* const> events, int timeout_ms) {
  return wait_events(events, false, timeout_ms, [](NamedEvent* e) {
    return e->file_.is_open() ? handle_of(e->file_) : HANDLE(nullptr);
  });
}

WaitResult wait_all(std::span<NamedEvent* const> events, int timeout_ms) {
  return wait_events(events, true, timeout_ms, [](NamedEvent* e) {
    return e->file_.is_open() ? handle_of(e->file_) : HANDLE(nullptr);
  });
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept { *this = std::move(other); }

// owner_tid_ and depth_ move with the handle, so the new object can release a mutex the old one
// held on this thread.
NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::move(other.file_);
    owner_tid_.store(other.owner_tid_.exchange(0));
    depth_ = std::exchange(other.depth_, 0);
  }
  return *this;
}

std::error_code NamedMutex::create(std::string_view name) {
  close();
  return file_.open(name, detail::ObjectFile::Kind::mutex, true, 0, nullptr, nullptr);
}

std::error_code NamedMutex::open(std::string_view name) {
  close();
  return file_.open(name, detail::ObjectFile::Kind::mutex, false, 0, nullptr, nullptr);
}

void NamedMutex::close() {
  // Releases once per recursive acquisition, but only on the owning thread; on another thread the
  // handle is just closed.
  if (file_.is_open() && owner_tid_.load() == GetCurrentThreadId()) {
    for (; depth_ > 0; --depth_) ReleaseMutex(handle_of(file_));
    owner_tid_.store(0);
  }
  file_.close();
}

WaitResult NamedMutex::wait(int timeout_ms, NamedEvent* stop) {
  if (!file_.is_open()) return failure(std::make_error_code(std::errc::bad_file_descriptor));
  // stop is the second handle, so WAIT_OBJECT_0 + 1 means stop fired; when both are signalled, the
  // mutex at index 0 is reported.
  HANDLE handles[2] = {handle_of(file_), stop && stop->is_open() ? handle_of(stop->file_) : nullptr};
  DWORD n = handles[1] ? 2 : 1;
  DWORD r = WaitForMultipleObjects(n, handles, FALSE, wait_ms(timeout_ms));
  WaitStatus status;
  if (r == WAIT_OBJECT_0)
    status = WaitStatus::signalled;
  else if (r == WAIT_ABANDONED_0)
    status = WaitStatus::abandoned;
  else if (r == WAIT_OBJECT_0 + 1)
    return with_status(WaitStatus::stopped);
  else if (r == WAIT_TIMEOUT)
    return with_status(WaitStatus::timed_out);
  else
    return failure(win32_detail::last_error());
  // A first acquisition by this thread, or one from a holder that died: the count starts anew.
  if (status == WaitStatus::abandoned || owner_tid_.load() != GetCurrentThreadId()) depth_ = 0;
  // A thread that waits twice has depth 2 and must release twice.
  owner_tid_.store(GetCurrentThreadId());
  ++depth_;
  return with_status(status);
}

std::error_code NamedMutex::release() {
  if (!file_.is_open() || owner_tid_.load() != GetCurrentThreadId() || depth_ == 0)
    return make_error_code(NamedObjectError::not_owner);
  // The count falls before the kernel release, and owner_tid_ clears with the last one.
  if (--depth_ == 0) owner_tid_.store(0);
  if (!ReleaseMutex(handle_of(file_))) return make_error_code(NamedObjectError::not_owner);
  return {};
}

std::error_code NamedMapping::create(std::string_view name, size_t size) {
  // size is the data size; the mapping adds the 64-byte header.
  return file_.open(name, detail::ObjectFile::Kind::mapping, true, size, nullptr, nullptr);
}

std::error_code NamedMapping::open(std::string_view name) {
  // 0 here: open reads the real size from the creator's header.
  return file_.open(name, detail::ObjectFile::Kind::mapping, false, 0, nullptr, nullptr);
}

}  // namespace cvpn::platform
