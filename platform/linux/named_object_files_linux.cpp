// Files under /dev/shm that hold the named objects: names, access rights and lifetime.
//
// Each object is one file "cvpn.g.NAME" (machine-wide) or "cvpn.u<uid>.NAME" (per user).
// Every process that holds an object open keeps a shared open-file-description lock on its
// first byte; an object nobody holds a lock on is dead (its last holder closed it or died)
// and is removed. Opening, creating and removing happen under an exclusive lock on a gate
// file per name space ("cvpn.g", "cvpn.u<uid>"), so that an object is never removed while
// another process is opening it and never seen half-initialised.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/named_objects.h"

namespace cvpn::platform {
namespace {

constexpr const char* kDir = "/dev/shm/";
constexpr size_t kMaxName = 200;
constexpr size_t kHeaderPage = 4096;
constexpr size_t kBodyOffset = 64;
constexpr uint32_t kMagic = 0x4f4e5643;  // "CVNO"

struct Header {
  uint32_t magic;
  uint32_t kind;
  uint64_t data_size;
};

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// The group that shares machine-wide objects with root, looked up once per name.
struct GroupInfo {
  bool exists = false;
  gid_t gid = 0;
};

std::mutex group_lock;
std::string group_name = "cvpn";
bool group_known = false;
GroupInfo group_info;

GroupInfo access_group() {
  std::lock_guard<std::mutex> guard(group_lock);
  if (!group_known) {
    group_info = {};
    std::vector<char> buf(16384);
    group grp{};
    group* found = nullptr;
    if (::getgrnam_r(group_name.c_str(), &grp, buf.data(), buf.size(), &found) == 0 && found) {
      group_info.exists = true;
      group_info.gid = found->gr_gid;
    }
    group_known = true;
  }
  return group_info;
}

bool is_member(gid_t gid) {
  if (::getegid() == gid) return true;
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

std::error_code refused() {
  return access_group().exists ? NamedObjectError::access_refused : NamedObjectError::root_only;
}

// Where one name lives: its file, the gate of its name space, and who may use it.
struct Location {
  bool global = false;
  std::string path;
  std::string gate;
};

std::error_code locate(std::string_view name, Location& out) {
  constexpr std::string_view kGlobal = "Global\\", kLocal = "Local\\";
  out.global = name.substr(0, kGlobal.size()) == kGlobal;
  if (out.global)
    name.remove_prefix(kGlobal.size());
  else if (name.substr(0, kLocal.size()) == kLocal)
    name.remove_prefix(kLocal.size());
  if (name.empty() || name.size() > kMaxName || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos)
    return NamedObjectError::bad_name;
  out.gate = std::string(kDir) + (out.global ? "cvpn.g" : "cvpn.u" + std::to_string(::geteuid()));
  out.path = out.gate + "." + std::string(name);
  return {};
}

// A file someone else put in our place: a machine-wide one must be root's or the group's and
// closed to others; a per-user one must be the user's own and closed to everybody else.
bool trusted(const Location& loc, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (!loc.global) return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  if (st.st_mode & 07) return false;
  GroupInfo g = access_group();
  return st.st_uid == 0 || (g.exists && st.st_gid == g.gid);
}

std::error_code may_create(const Location& loc) {
  if (!loc.global || ::geteuid() == 0) return {};
  GroupInfo g = access_group();
  return g.exists && is_member(g.gid) ? std::error_code() : refused();
}

// Gives a new file its owner group and mode: machine-wide 0660 for the group (0600 without
// one), per user 0600. The mode is set explicitly since the umask narrowed the one at open.
std::error_code set_access(const Location& loc, int fd) {
  mode_t mode = 0600;
  if (loc.global) {
    GroupInfo g = access_group();
    if (g.exists) {
      if (::fchown(fd, static_cast<uid_t>(-1), g.gid) != 0) return last_error();
      mode = 0660;
    }
  }
  if (::fchmod(fd, mode) != 0) return last_error();
  return {};
}

// A machine-wide gate made before the group existed is opened to the group by root.
void fix_access(const Location& loc, int fd, const struct stat& st) {
  GroupInfo g = access_group();
  if (g.exists && (st.st_gid != g.gid || (st.st_mode & 0777) != 0660)) set_access(loc, fd);
}

std::error_code open_error(const Location& loc) {
  int err = errno;
  if (err == EACCES || err == EPERM) return loc.global ? refused() : NamedObjectError::foreign_object;
  return std::error_code(err, std::system_category());
}

// True when a process other than the owner of fd's open file description holds the object.
bool others_hold(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;  // unknown: keep the object
  return probe.l_type != F_UNLCK;
}

std::error_code hold(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return last_error();
  return {};
}

bool same_file(const std::string& path, int fd) {
  struct stat a {
  }, b{};
  return ::stat(path.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

// The exclusive lock on a name space's gate file, held while objects are opened or removed.
class Gate {
 public:
  Gate() = default;
  ~Gate() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  std::error_code lock(const Location& loc, bool create) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      fd_ = ::open(loc.gate.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd_ < 0 && errno == ENOENT && create) {
        if (auto ec = may_create(loc)) return ec;
        fd_ = ::open(loc.gate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0 && errno == EEXIST) continue;
        if (fd_ < 0) return open_error(loc);
        if (auto ec = set_access(loc, fd_)) return ec;
      } else if (fd_ < 0) {
        return open_error(loc);
      }
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return last_error();
      if (!trusted(loc, st)) {
        if (::geteuid() != 0) return NamedObjectError::foreign_object;
        ::unlink(loc.gate.c_str());  // root takes the name space back from whoever squatted it
        ::close(fd_);
        fd_ = -1;
        continue;
      }
      if (loc.global && ::geteuid() == 0) fix_access(loc, fd_, st);
      while (::flock(fd_, LOCK_EX) != 0)
        if (errno != EINTR) return last_error();
      return {};
    }
    return NamedObjectError::foreign_object;
  }

 private:
  int fd_ = -1;
};

size_t file_length(detail::ObjectFile::Kind kind, uint64_t data_size) {
  return kind == detail::ObjectFile::Kind::mapping ? kHeaderPage + data_size : kHeaderPage;
}

}  // namespace

using detail::ObjectFile;

void set_global_group(std::string_view name) {
  std::lock_guard<std::mutex> guard(group_lock);
  group_name.assign(name.data(), name.size());
  group_known = false;
}

const std::string& global_group() { return group_name; }

class NamedObjectCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "named object"; }
  std::string message(int code) const override {
    std::string user = std::to_string(::geteuid());
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) user = found->pw_name;
    const std::string& group = global_group();
    switch (static_cast<NamedObjectError>(code)) {
      case NamedObjectError::access_refused:
        return "Access to the Corvane VPN service is limited to root and the group '" + group +
               "': ask an administrator to run 'usermod -aG " + group + " " + user + "', then log in again";
      case NamedObjectError::root_only:
        return "Access to the Corvane VPN service is limited to root, since the group '" + group +
               "' does not exist: ask an administrator to run 'groupadd --system " + group +
               "' and 'usermod -aG " + group + " " + user + "', restart the service, then log in again";
      case NamedObjectError::foreign_object:
        return "a shared object of the Corvane VPN service in /dev/shm belongs to another user; "
               "ask an administrator to remove it";
      case NamedObjectError::wrong_kind:
        return "the name is taken by a shared object of another kind";
      case NamedObjectError::bad_name:
        return "invalid shared object name";
      case NamedObjectError::not_owner:
        return "the calling thread does not hold the mutex";
      case NamedObjectError::unsupported:
        return "the kernel lacks futex_waitv (Linux 5.16 or later is needed)";
    }
    return "unknown named object error";
  }
};

const std::error_category& named_object_category() {
  static const NamedObjectCategory category;
  return category;
}

std::error_code make_error_code(NamedObjectError e) { return {static_cast<int>(e), named_object_category()}; }

namespace detail {

ObjectFile& ObjectFile::operator=(ObjectFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
    data_size_ = std::exchange(other.data_size_, 0);
    created_ = std::exchange(other.created_, false);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
  }
  return *this;
}

bool ObjectFile::held_elsewhere() const { return fd_ >= 0 && others_hold(fd_); }

void* ObjectFile::body() const { return base_ ? static_cast<char*>(base_) + kBodyOffset : nullptr; }
void* ObjectFile::data() const { return base_ ? static_cast<char*>(base_) + kHeaderPage : nullptr; }

std::error_code ObjectFile::open(std::string_view name, Kind kind, bool create, uint64_t data_size, Init init,
                                 const void* init_arg) {
  close();
  Location loc;
  if (auto ec = locate(name, loc)) return ec;
  Gate gate;
  if (auto ec = gate.lock(loc, create)) return ec;  // without a gate nothing was ever created
  int fd = ::open(loc.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno != ENOENT) return open_error(loc);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    if (!trusted(loc, st) && ::geteuid() != 0) {
      ::close(fd);
      return NamedObjectError::foreign_object;
    }
    if (!trusted(loc, st) || !others_hold(fd)) {
      ::unlink(loc.path.c_str());  // dead (or planted, and we are root): as if it did not exist
      ::close(fd);
      fd = -1;
    } else {
      auto ec = hold(fd);
      size_t length = static_cast<size_t>(st.st_size);
      void* base = nullptr;
      if (!ec && length >= kHeaderPage) {
        base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) {
          ec = last_error();
          base = nullptr;
        }
      }
      if (!ec) {
        const auto* h = static_cast<const Header*>(base);
        if (!h || h->magic != kMagic || file_length(static_cast<Kind>(h->kind), h->data_size) != length)
          ec = NamedObjectError::foreign_object;
        else if (h->kind != static_cast<uint32_t>(kind))
          ec = NamedObjectError::wrong_kind;
      }
      if (ec) {
        if (base) ::munmap(base, length);
        ::close(fd);
        return ec;
      }
      fd_ = fd;
      base_ = base;
      length_ = length;
      data_size_ = static_cast<const Header*>(base)->data_size;
      created_ = false;
    }
  }
  if (fd < 0) {
    if (!create) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (auto ec = may_create(loc)) return ec;
    fd = ::open(loc.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return open_error(loc);
    size_t length = file_length(kind, data_size);
    void* base = MAP_FAILED;
    std::error_code ec = set_access(loc, fd);
    if (!ec) ec = hold(fd);
    if (!ec && ::ftruncate(fd, static_cast<off_t>(length)) != 0) ec = last_error();
    if (!ec) {
      base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED) ec = last_error();
    }
    if (ec) {
      if (base != MAP_FAILED) ::munmap(base, length);
      ::unlink(loc.path.c_str());
      ::close(fd);
      return ec;
    }
    auto* h = static_cast<Header*>(base);
    if (init) init(static_cast<char*>(base) + kBodyOffset, init_arg);
    h->kind = static_cast<uint32_t>(kind);
    h->data_size = kind == Kind::mapping ? data_size : 0;
    h->magic = kMagic;
    fd_ = fd;
    base_ = base;
    length_ = length;
    data_size_ = h->data_size;
    created_ = true;
  }
  name_.assign(name.data(), name.size());
  path_ = std::move(loc.path);
  return {};
}

std::error_code ObjectFile::open_anonymous(Kind kind, Init init, const void* init_arg) {
  close();
  void* base = ::mmap(nullptr, kHeaderPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return last_error();
  auto* h = static_cast<Header*>(base);
  if (init) init(static_cast<char*>(base) + kBodyOffset, init_arg);
  h->kind = static_cast<uint32_t>(kind);
  h->magic = kMagic;
  base_ = base;
  length_ = kHeaderPage;
  created_ = true;
  return {};
}

void ObjectFile::close() {
  if (base_) ::munmap(base_, length_);
  if (fd_ >= 0) {
    // The last holder removes the object; under the gate, so that nobody opens it meanwhile.
    Location loc;
    Gate gate;
    if (!locate(name_, loc) && !gate.lock(loc, false) && !others_hold(fd_) && same_file(path_, fd_))
      ::unlink(path_.c_str());
    ::close(fd_);
  }
  fd_ = -1;
  base_ = nullptr;
  length_ = 0;
  data_size_ = 0;
  created_ = false;
  name_.clear();
  path_.clear();
}

}  // namespace detail
}  // namespace cvpn::platform
