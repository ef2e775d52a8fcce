// The automation class's D-Bus activation file, in the session services folder of the machine
// or of the user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "platform/automation_registration.h"
#include "platform/paths.h"

namespace cvpn::platform {

namespace {

std::string service_name(const AutomationClass& c) { return c.bus_name + ".service"; }

// The activation folder, opened without following a link, when it may be trusted: it belongs to
// this user or to root and no one else may write it (a group write only by this user's own
// group). -1 with err otherwise, or when it is missing and create is false.
int open_folder(bool machine, bool create, std::error_code& err) {
  const std::string dir = dbus_services_dir(machine);
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = std::error_code(errno, std::system_category());
    return -1;
  }
  struct stat st {};
  const bool owner_ok = ::fstat(fd, &st) == 0 && (st.st_uid == ::geteuid() || st.st_uid == 0);
  const bool writers_ok =
      (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || st.st_gid == ::getegid());
  if (owner_ok && writers_ok) return fd;
  ::close(fd);
  err = std::make_error_code(std::errc::permission_denied);
  return -1;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool automation_class_registered(const AutomationClass& c, bool machine, std::string* server_path) {
  std::error_code err;
  int dir = open_folder(machine, false, err);
  if (dir < 0) return false;
  int fd = ::openat(dir, service_name(c).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return false;
  std::string text(4096, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (server_path && line.rfind("Exec=", 0) == 0) {
      std::string exec = line.substr(5);
      const std::string suffix = " -embedding";
      if (exec.size() >= suffix.size() &&
          exec.compare(exec.size() - suffix.size(), suffix.size(), suffix) == 0)
        exec.resize(exec.size() - suffix.size());
      *server_path = exec;
    }
  }
  return true;
}

std::error_code unregister_automation_class(const AutomationClass& c, bool machine) {
  std::error_code err;
  int dir = open_folder(machine, false, err);
  if (dir < 0) return {};
  ::unlinkat(dir, service_name(c).c_str(), 0);
  ::close(dir);
  return {};
}

std::error_code register_automation_class(const AutomationClass& c, bool machine) {
  std::error_code err;
  int dir = open_folder(machine, true, err);
  if (dir < 0) return err;
  std::ostringstream text;
  text << "# " << c.prog_id << " " << c.class_id << " (" << c.description << ")\n"
       << "[D-BUS Service]\n"
       << "Name=" << c.bus_name << "\n"
       << "Exec=" << c.executable << " -embedding\n";
  // Written beside under a fresh name (never through a link someone left there) and renamed
  // into place, so D-Bus never reads half a file.
  const std::string name = service_name(c);
  const std::string tmp = name + "." + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(dir, tmp.c_str(), 0);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write_all(fd, text.str());
  if (!ok) err = std::error_code(errno ? errno : EIO, std::system_category());
  if (fd >= 0) ::close(fd);
  if (ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    ok = false;
    err = std::error_code(errno, std::system_category());
  }
  if (!ok) ::unlinkat(dir, tmp.c_str(), 0);
  ::close(dir);
  return ok ? std::error_code() : err;
}

}  // namespace cvpn::platform
