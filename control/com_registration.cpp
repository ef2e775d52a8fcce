#include "control/com_registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "engine/trace.h"
#include "platform/paths.h"

namespace cvpn::control {

namespace {
std::mutex g_mu;
std::string g_class_id = kDefaultClassId;

// The hexadecimal digits of a GUID text, upper-case; empty when it holds anything else.
std::string guid_digits(const std::string& clsid) {
  std::string out;
  for (char c : clsid) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else if (c != '{' && c != '}' && c != '-')
      return {};
  }
  return out.size() == 32 ? out : std::string();
}

std::string service_dir(RegistrationScope scope) {
  return platform::dbus_services_dir(scope == RegistrationScope::Machine);
}

std::string service_name() { return ComBusName() + ".service"; }

// The activation folder, opened without following a link, when it may be trusted: it belongs to
// this user or to root and no one else may write it (a group write only by this user's own
// group). -1 otherwise, or when it is missing and create is false.
int open_folder(RegistrationScope scope, bool create) {
  const std::string dir = service_dir(scope);
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const bool owner_ok = ::fstat(fd, &st) == 0 && (st.st_uid == ::geteuid() || st.st_uid == 0);
  const bool writers_ok =
      (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || st.st_gid == ::getegid());
  if (owner_ok && writers_ok) return fd;
  ::close(fd);
  traceEvent(TRACE_ERROR, "automation registration: %s may be written by other users; not used", dir.c_str());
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

void SetComClassId(const std::string& clsid) {
  std::lock_guard lock(g_mu);
  g_class_id = clsid;
}

std::string ComClassId() {
  std::lock_guard lock(g_mu);
  return g_class_id;
}

std::string ComBusName() {
  std::string digits = guid_digits(ComClassId());
  // A class id that is not a GUID still gets a valid, fixed name rather than a path of its own.
  if (digits.empty()) digits = "00000000000000000000000000000000";
  return "com.corvane.vpn.Application.C" + digits;
}

unsigned IsServerRegistered(RegistrationScope scope, std::string* server_path) {
  int dir = open_folder(scope, false);
  if (dir < 0) return kHrFail;
  int fd = ::openat(dir, service_name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return kHrFail;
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
  return kHrOk;
}

unsigned UnregisterServer(RegistrationScope scope) {
  int dir = open_folder(scope, false);
  if (dir < 0) return kHrOk;
  ::unlinkat(dir, service_name().c_str(), 0);
  ::close(dir);
  return kHrOk;
}

unsigned RegisterServer(RegistrationScope scope) {
  UnregisterServer(scope);
  int dir = open_folder(scope, true);
  if (dir < 0) return kHrFail;
  std::ostringstream text;
  text << "# " << kProgId << " " << ComClassId() << " (Corvane VPN)\n"
       << "[D-BUS Service]\n"
       << "Name=" << ComBusName() << "\n"
       << "Exec=" << platform::executable_path() << " -embedding\n";
  // Written beside under a fresh name (never through a link someone left there) and renamed
  // into place, so D-Bus never reads half a file.
  const std::string name = service_name();
  const std::string tmp = name + "." + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(dir, tmp.c_str(), 0);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write_all(fd, text.str());
  if (fd >= 0) ::close(fd);
  ok = ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0;
  if (!ok) ::unlinkat(dir, tmp.c_str(), 0);
  ::close(dir);
  return ok ? kHrOk : kHrFail;
}

}  // namespace cvpn::control
