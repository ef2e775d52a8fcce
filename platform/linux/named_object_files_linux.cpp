// Files under /dev/shm that hold the named objects: folders, names, access rights, lifetime.
//
// Each object is one file NAME in the folder of its name space: global_object_dir() for
// machine-wide names, "/dev/shm/cvpn.u<uid>" per user. Every handle holds a shared
// open-file-description lock on its file's first byte; an object nobody holds a lock on is dead
// (its last holder closed it or died) and is removed. No lock is ever waited for here: a new
// object is made complete as an unnamed file and then linked under its name (never seen
// half-made), and a file is removed only under an exclusive lock on that byte, which an opener
// takes up (shared) before it checks that the name still is its file.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/named_memory_guard.h"
#include "platform/named_objects.h"

namespace cvpn::platform {
namespace {

constexpr const char* kShm = "/dev/shm/";
constexpr size_t kMaxName = 200;
constexpr size_t kHeaderPage = 4096;
constexpr size_t kBodyOffset = 64;
constexpr uint64_t kMaxData = 64ull << 20;
constexpr uint32_t kMagic = 0x4f4e5643;  // "CVNO"
constexpr int kOpenAttempts = 8;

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

// Where one name lives: its folder and its file name in it.
struct Location {
  bool global = false;
  std::string dir;
  std::string leaf;
};

std::string dir_for_group(const std::string& group) {
  return group == "cvpn" ? std::string(kShm) + "cvpn.g" : std::string(kShm) + "cvpn.g-" + group;
}

std::error_code locate(std::string_view name, Location& out) {
  constexpr std::string_view kGlobal = "Global\\", kLocal = "Local\\";
  out.global = name.substr(0, kGlobal.size()) == kGlobal;
  if (out.global)
    name.remove_prefix(kGlobal.size());
  else if (name.substr(0, kLocal.size()) == kLocal)
    name.remove_prefix(kLocal.size());
  if (name.empty() || name.size() > kMaxName ||
      name.find_first_of(std::string_view("/\\\0", 3)) != name.npos || name == "." || name == "..")
    return NamedObjectError::bad_name;
  out.dir = out.global ? global_object_dir() : std::string(kShm) + "cvpn.u" + std::to_string(::geteuid());
  out.leaf.assign(name.data(), name.size());
  return {};
}

// Moves whatever squats the folder's name out of the way (root only: /dev/shm is sticky) and
// removes what it can of it.
void take_name_back(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  std::string away = path + ".squatted." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  if (::rename(path.c_str(), away.c_str()) != 0) return;
  if (::unlink(away.c_str()) == 0) return;
  int fd = ::open(away.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR* d = ::fdopendir(fd)) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ::unlinkat(fd, e->d_name, 0);
    ::closedir(d);
  } else {
    ::close(fd);
  }
  ::rmdir(away.c_str());
}

// The shape a folder must have: machine-wide root:group 2770 (root:root 0700 without the
// group), per user the user's own with no access for others.
enum class DirCheck { good, fixable, foreign };
DirCheck check_dir(const Location& loc, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return DirCheck::foreign;
  mode_t mode = st.st_mode & 07777;
  if (!loc.global) return st.st_uid == ::geteuid() && (mode & 077) == 0 ? DirCheck::good : DirCheck::foreign;
  if (st.st_uid != 0) return DirCheck::foreign;
  GroupInfo g = access_group();
  gid_t gid = g.exists ? g.gid : 0;
  mode_t want = g.exists ? 02770 : 0700;
  return mode == want && st.st_gid == gid ? DirCheck::good : DirCheck::fixable;
}

// Opens the folder of loc, making it when create is set (machine-wide: root only). Never
// follows a link; a folder of the wrong owner or mode is refused, or taken back by root.
std::error_code open_dir(const Location& loc, bool create, int& out) {
  bool root = ::geteuid() == 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = ::open(loc.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) {
        if (!create) return std::make_error_code(std::errc::no_such_file_or_directory);
        if (loc.global && !root) {
          GroupInfo g = access_group();
          return g.exists && is_member(g.gid) ? std::error_code(NamedObjectError::no_shared_dir) : refused();
        }
        if (::mkdir(loc.dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
        continue;
      }
      if (err == ELOOP || err == ENOTDIR) {  // a link or a file squats the name
        if (!root) return NamedObjectError::foreign_object;
        take_name_back(loc.dir);
        continue;
      }
      if (err == EACCES || err == EPERM) return loc.global ? refused() : NamedObjectError::foreign_object;
      return std::error_code(err, std::system_category());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    DirCheck check = check_dir(loc, st);
    if (check == DirCheck::good) {
      out = fd;
      return {};
    }
    if (check == DirCheck::fixable && root) {
      // Made before the group existed, or by a root process that had not finished.
      GroupInfo g = access_group();
      if (::fchown(fd, 0, g.exists ? g.gid : 0) == 0 && ::fchmod(fd, g.exists ? 02770 : 0700) == 0) {
        out = fd;
        return {};
      }
    }
    ::close(fd);
    if (!root) return check == DirCheck::fixable ? refused() : NamedObjectError::foreign_object;
    if (check == DirCheck::foreign) take_name_back(loc.dir);
  }
  return NamedObjectError::foreign_object;
}

// A new file's group and mode: machine-wide 0660 for the group (0600 without one), per user
// 0600. Set explicitly, since the umask narrowed the mode given at creation.
std::error_code set_access(bool global, int fd) {
  mode_t mode = 0600;
  if (global) {
    GroupInfo g = access_group();
    if (g.exists) {
      if (::fchown(fd, static_cast<uid_t>(-1), g.gid) != 0) return last_error();
      mode = 0660;
    }
  }
  if (::fchmod(fd, mode) != 0) return last_error();
  return {};
}

// Byte 0 of every object's file carries a shared lock of each handle that holds it open: an
// object without one is dead. Byte 1 carries a mutex's exclusive lock. Both are taken without
// waiting.
bool try_lock(int fd, short type, off_t at) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// True when a handle other than fd's own holds the object (fd's own shared lock does not
// conflict with the probe).
bool others_hold(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;  // unknown: keep the object
  return probe.l_type != F_UNLCK;
}

// True when the name in the folder still is fd's file.
bool same_entry(int dir_fd, const std::string& leaf, int fd) {
  struct stat a {
  }, b{};
  return ::fstatat(dir_fd, leaf.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Removes fd's file from its name when no other handle holds it; the exclusive lock on byte 0
// keeps anyone from taking it up meanwhile (an opener that got in before sees the name gone).
void remove_if_unheld(int dir_fd, const std::string& leaf, int fd) {
  if (try_lock(fd, F_WRLCK, 0) && same_entry(dir_fd, leaf, fd)) ::unlinkat(dir_fd, leaf.c_str(), 0);
}

size_t file_length(detail::ObjectFile::Kind kind, uint64_t data_size) {
  return kind == detail::ObjectFile::Kind::mapping ? kHeaderPage + data_size : kHeaderPage;
}

// A header is data anyone in the group may have written: checked against the file's size.
bool header_fits(const Header* h, size_t length) {
  if (h->magic != kMagic) return false;
  if (h->kind < 1 || h->kind > 3) return false;
  if (h->data_size > kMaxData) return false;
  return file_length(static_cast<detail::ObjectFile::Kind>(h->kind), h->data_size) == length;
}

}  // namespace

using detail::ObjectFile;

void set_global_group(std::string_view name) {
  std::lock_guard<std::mutex> guard(group_lock);
  group_name.assign(name.data(), name.size());
  group_known = false;
}

const std::string& global_group() { return group_name; }
std::string global_object_dir() {
  std::lock_guard<std::mutex> guard(group_lock);
  return dir_for_group(group_name);
}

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
        return "a shared object of the Corvane VPN service under /dev/shm is damaged or belongs to another "
               "user; ask an administrator to remove it";
      case NamedObjectError::no_shared_dir:
        return "the Corvane VPN service has not run yet: its folder " + global_object_dir() +
               " does not exist, and only root may make it; start the service, then try again";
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
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
    data_size_ = std::exchange(other.data_size_, 0);
    created_ = std::exchange(other.created_, false);
    guard_ = std::exchange(other.guard_, -1);
    name_ = std::move(other.name_);
    leaf_ = std::move(other.leaf_);
  }
  return *this;
}

bool ObjectFile::held_elsewhere() const { return fd_ >= 0 && others_hold(fd_); }

void* ObjectFile::body() const { return base_ ? static_cast<char*>(base_) + kBodyOffset : nullptr; }
void* ObjectFile::data() const { return base_ ? static_cast<char*>(base_) + kHeaderPage : nullptr; }

bool ObjectFile::intact() const {
  if (!base_) return false;
  if (fd_ < 0) return true;
  if (mapping_broken(guard_)) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_nlink == 0 || static_cast<size_t>(st.st_size) != length_) return false;
  if (!same_entry(dir_fd_, leaf_, fd_)) return false;
  const auto* h = static_cast<const Header*>(base_);
  return header_fits(h, length_) && !mapping_broken(guard_);
}

bool ObjectFile::try_lock_exclusive() { return fd_ >= 0 && try_lock(fd_, F_WRLCK, 1); }

void ObjectFile::unlock_exclusive() {
  if (fd_ >= 0) try_lock(fd_, F_UNLCK, 1);
}

namespace {

enum class Found { taken, absent, again };

// Maps an existing file as an object of kind, holding it. absent: there is none usable under
// the name (it was dead, or damaged and replace is set: it is removed); again: it changed
// under us, look again.
Found take_up(int dir_fd, const std::string& leaf, int fd, ObjectFile::Kind kind, bool replace, void*& base,
              size_t& length, std::error_code& ec) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
    return Found::taken;
  }
  if (!try_lock(fd, F_RDLCK, 0)) return Found::again;  // being removed right now
  if (!same_entry(dir_fd, leaf, fd)) return Found::again;
  if (!others_hold(fd)) {
    remove_if_unheld(dir_fd, leaf, fd);  // dead: its holders closed it or died
    return Found::again;
  }
  length = static_cast<size_t>(st.st_size);
  bool usable = S_ISREG(st.st_mode) && length >= kHeaderPage && length <= kHeaderPage + kMaxData;
  if (usable) {
    base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      base = nullptr;
      usable = false;
    }
  }
  // The header is read once, here; afterwards only this process's own copy of it counts.
  if (usable) usable = header_fits(static_cast<const Header*>(base), length);
  if (usable) {
    if (static_cast<const Header*>(base)->kind == static_cast<uint32_t>(kind)) return Found::taken;
    ec = NamedObjectError::wrong_kind;
  } else if (replace) {
    // Damaged: a member scribbled over it or cut it short. Replaced by a new object.
    if (same_entry(dir_fd, leaf, fd)) ::unlinkat(dir_fd, leaf.c_str(), 0);
    ec = {};
  } else {
    ec = NamedObjectError::foreign_object;
  }
  if (base) ::munmap(base, length);
  base = nullptr;
  return ec ? Found::taken : Found::absent;
}

// Makes a complete new object as an unnamed file and links it under the name. again: another
// process linked one first.
Found make(int dir_fd, const std::string& leaf, bool global, ObjectFile::Kind kind, uint64_t data_size,
           ObjectFile::Init init, const void* init_arg, int& fd, void*& base, size_t& length,
           std::error_code& ec) {
  fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    ec = last_error();
    return Found::taken;
  }
  length = file_length(kind, data_size);
  base = MAP_FAILED;
  ec = set_access(global, fd);
  if (!ec && !try_lock(fd, F_RDLCK, 0)) ec = last_error();
  if (!ec && ::ftruncate(fd, static_cast<off_t>(length)) != 0) ec = last_error();
  if (!ec) {
    base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) ec = last_error();
  }
  if (!ec) {
    auto* h = static_cast<Header*>(base);
    if (init) init(static_cast<char*>(base) + kBodyOffset, init_arg);
    h->kind = static_cast<uint32_t>(kind);
    h->data_size = kind == ObjectFile::Kind::mapping ? data_size : 0;
    h->magic = kMagic;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir_fd, leaf.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        (errno != ENOENT || ::linkat(fd, "", dir_fd, leaf.c_str(), AT_EMPTY_PATH) != 0))
      ec = last_error();
  }
  if (!ec) return Found::taken;
  if (base != MAP_FAILED) ::munmap(base, length);
  base = nullptr;
  ::close(fd);
  fd = -1;
  if (ec == std::errc::file_exists) {
    ec = {};
    return Found::again;
  }
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    ec = global ? refused() : std::error_code(NamedObjectError::foreign_object);
  return Found::taken;
}

}  // namespace

std::error_code ObjectFile::open(std::string_view name, Kind kind, bool create, uint64_t data_size, Init init,
                                 const void* init_arg) {
  close();
  if (kind == Kind::mapping && data_size > kMaxData) return std::make_error_code(std::errc::invalid_argument);
  Location loc;
  if (auto ec = locate(name, loc)) return ec;
  int dir_fd = -1;
  if (auto ec = open_dir(loc, create, dir_fd)) return ec;
  std::error_code ec;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    ec = {};
    void* base = nullptr;
    size_t length = 0;
    bool made = false;
    Found found = Found::absent;
    int fd = ::openat(dir_fd, loc.leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      found = take_up(dir_fd, loc.leaf, fd, kind, create, base, length, ec);
      if (found != Found::taken || ec) {
        ::close(fd);
        fd = -1;
      }
    } else if ((errno == ELOOP || errno == EISDIR) && create) {
      // A link or a folder planted by a member: never followed, removed when it can be.
      ::unlinkat(dir_fd, loc.leaf.c_str(), errno == EISDIR ? AT_REMOVEDIR : 0);
      found = Found::again;
    } else if (errno != ENOENT) {
      ec = errno == EACCES || errno == EPERM ? (loc.global ? refused() : NamedObjectError::foreign_object)
                                             : last_error();
      found = Found::taken;
    }
    if (found == Found::absent) {
      if (!create) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        break;
      }
      found = make(dir_fd, loc.leaf, loc.global, kind, data_size, init, init_arg, fd, base, length, ec);
      made = true;
    }
    if (found == Found::again) continue;
    if (ec) break;
    dir_fd_ = dir_fd;
    fd_ = fd;
    base_ = base;
    length_ = length;
    // The size comes from the file, never from the header that others may rewrite.
    data_size_ = kind == Kind::mapping ? length - kHeaderPage : 0;
    created_ = made;
    guard_ = guard_mapping(base, length);
    name_.assign(name.data(), name.size());
    leaf_ = std::move(loc.leaf);
    return {};
  }
  ::close(dir_fd);
  return ec ? ec : NamedObjectError::foreign_object;  // the name never settled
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
  unguard_mapping(guard_);
  if (base_) ::munmap(base_, length_);
  if (fd_ >= 0) {
    remove_if_unheld(dir_fd_, leaf_, fd_);  // the last holder removes the object
    ::close(fd_);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
  fd_ = -1;
  base_ = nullptr;
  length_ = 0;
  data_size_ = 0;
  created_ = false;
  guard_ = -1;
  name_.clear();
  leaf_.clear();
}

}  // namespace detail
}  // namespace cvpn::platform
