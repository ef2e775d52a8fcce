// systemd: unit files and systemctl. Group membership through groupadd and usermod.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/linux/child_process.h"
#include "platform/service_manager.h"

namespace cvpn::platform {
namespace {

using linux_detail::run_tool;

// Error category for ServiceManagerError; any code other than command_missing reads as a failed
// command.
class ServiceManagerCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "service manager"; }
  std::string message(int e) const override {
    return e == static_cast<int>(ServiceManagerError::command_missing)
               ? "the service manager's command was not found"
               : "the service manager's command failed";
  }
};

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// CVPN_UNIT_DIR, when set and non-empty, replaces the system unit folder.
std::string unit_dir() { return env_or("CVPN_UNIT_DIR", "/etc/systemd/system"); }

std::string unit_name(std::string_view name) { return std::string(name) + ".service"; }

// Runs a tool and turns a failure to start or a non-zero exit into an error.
std::error_code run(const std::vector<std::string>& argv) {
  std::error_code err;
  int status = run_tool(argv, err);
  // A negative status with ENOENT becomes command_missing; other start failures keep their error,
  // or no_child_process when none was set; a non-zero exit becomes command_failed.
  if (status < 0 && err == std::errc::no_such_file_or_directory)
    return make_error_code(ServiceManagerError::command_missing);
  if (status < 0) return err ? err : std::make_error_code(std::errc::no_child_process);
  return status == 0 ? std::error_code() : make_error_code(ServiceManagerError::command_failed);
}

std::error_code systemctl(const std::string& verb, std::string_view name = {}) {
  // CVPN_SYSTEMCTL can replace the program; a name gains the suffix, e.g. "cvpn" becomes
  // "cvpn.service".
  std::vector<std::string> argv{env_or("CVPN_SYSTEMCTL", "systemctl"), verb};
  if (!name.empty()) argv.push_back(unit_name(name));
  return run(argv);
}

// A path as one word of an ExecStart= line: quoted when it holds blanks or quotes; the
// characters the manager would expand ('%' specifiers, '$' variables) doubled.
std::string exec_word(const std::string& path) {
  std::string out;
  bool quote = false;
  for (char c : path) {
    // Doubled, e.g. /opt/a%b becomes /opt/a%%b.
    if (c == '%' || c == '$') out += c;
    // Backslash and double quote are escaped and force quoting; blanks and single quotes only
    // force it, e.g. /opt/my vpn/cvpn becomes "/opt/my vpn/cvpn".
    if (c == '"' || c == '\\') {
      out += '\\';
      quote = true;
    }
    if (c == ' ' || c == '\t' || c == '\'') quote = true;
    out += c;
  }
  return quote ? "\"" + out + "\"" : out;
}

// Writes the file aside and moves it into place, so the manager never reads half a unit.
std::error_code write_file(const std::string& path, const std::string& text) {
  // The temporary file sits beside the unit so the rename stays in one folder; an existing .new
  // file is truncated and reused.
  std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::system_category()};
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec(errno, std::system_category());
      ::close(fd);
      ::unlink(temp.c_str());
      return ec;
    }
    done += static_cast<size_t>(n);
  }
  std::error_code ec;
  // The umask may have narrowed the mode; the manager reads units as any user.
  if (::fchmod(fd, 0644) != 0) ec = {errno, std::system_category()};
  if (::close(fd) != 0 && !ec) ec = {errno, std::system_category()};
  if (!ec && ::rename(temp.c_str(), path.c_str()) != 0) ec = {errno, std::system_category()};
  if (ec) ::unlink(temp.c_str());
  return ec;
}

// The member list omits users whose primary group this is, so the passwd entry is checked too.
bool is_member(const std::string& user, const group& grp) {
  for (char** m = grp.gr_mem; m && *m; ++m)
    if (user == *m) return true;
  const passwd* pw = ::getpwnam(user.c_str());
  return pw && pw->pw_gid == grp.gr_gid;
}

}  // namespace

const std::error_category& service_manager_category() {
  static ServiceManagerCategory category;
  return category;
}

std::error_code make_error_code(ServiceManagerError e) {
  return {static_cast<int>(e), service_manager_category()};
}

std::string service_unit_text(const ServiceDefinition& def) {
  // The same text as packaging/cvpn.service.in, for distribution packages.
  std::string text = R"([Unit]
Description=@DESCRIPTION@
After=network-online.target
Wants=network-online.target

[Service]
Type=notify
ExecStart=@EXECUTABLE@
Environment=CVPN_SERVICE=1
KillMode=mixed
# Root with the network capabilities only: TAP devices and links (tun, netlink, ip), the DHCP
# client and server (packet sockets, ports 67 and 68, bound to a device) and ping.
CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE
# Members of this group send commands through objects in /dev/shm that the service shares.
SupplementaryGroups=cvpn
NoNewPrivileges=yes
PrivateTmp=yes
ProtectSystem=strict
ProtectHome=yes
PrivateMounts=yes
# Adapter settings and crash reports in /var/lib/cvpn; the trace log in /var/log; the
# machine-wide automation registration (com register) in the D-Bus services folder.
StateDirectory=cvpn
ReadWritePaths=/var/log -/usr/share/dbus-1/services
DevicePolicy=closed
DeviceAllow=/dev/net/tun rw
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
ProtectProc=invisible
RestrictNamespaces=yes
RestrictRealtime=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK AF_PACKET
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallErrorNumber=EPERM
UMask=0027

[Install]
WantedBy=multi-user.target
)";
  auto fill = [&text](const std::string& field, const std::string& value) {
    // Each placeholder occurs once in the template, so only that first occurrence is replaced.
    text.replace(text.find(field), field.size(), value);
  };
  fill("@DESCRIPTION@", def.description);
  // The executable goes through exec_word; the description is inserted as given.
  fill("@EXECUTABLE@", exec_word(def.executable));
  return text;
}

std::string service_unit_path(std::string_view name) { return unit_dir() + "/" + unit_name(name); }

bool service_installed(std::string_view name) {
  std::error_code ec;
  // Any error from the check counts as not installed.
  return std::filesystem::is_regular_file(service_unit_path(name), ec);
}

std::error_code install_service(const ServiceDefinition& def) {
  std::error_code ec;
  // A folder that cannot be created is not reported here; write_file then fails on it.
  std::filesystem::create_directories(unit_dir(), ec);
  if ((ec = write_file(service_unit_path(def.name), service_unit_text(def)))) return ec;
  // systemd must reread its unit files before enable can act on the new one.
  if ((ec = systemctl("daemon-reload"))) return ec;
  return systemctl("enable", def.name);
}

std::error_code start_service(std::string_view name) { return systemctl("start", name); }

std::error_code stop_service(std::string_view name) { return systemctl("stop", name); }

std::error_code uninstall_service(std::string_view name) {
  // A failed disable does not stop the removal; a missing file is not an error, and the disable
  // error takes precedence over the reload error.
  std::error_code disabled = systemctl("disable", name);
  std::error_code ec;
  if (!std::filesystem::remove(service_unit_path(name), ec) && ec) return ec;
  std::error_code reloaded = systemctl("daemon-reload");
  return disabled ? disabled : reloaded;
}

// Returns the first prefix of an absolute path that someone other than root could change: one
// lstat cannot read, one with a non-root owner, or a non-sticky one writable by others or a
// non-root group. A symlink counts only by its owner. E.g. "/opt/cvpn/bin" checks "/opt",
// "/opt/cvpn" and then "/opt/cvpn/bin". A relative or empty path comes back unchanged, and ""
// means every prefix passed.
std::string writable_by_non_root(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    prefix = path.substr(0, next == std::string::npos ? path.size() : next);
    if (prefix.empty()) prefix = "/";
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return prefix;
    bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    bool group_writes = (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0;
    bool others_write = (st.st_mode & S_IWOTH) != 0;
    if (!S_ISLNK(st.st_mode) && (st.st_uid != 0 || ((group_writes || others_write) && !sticky_dir)))
      return prefix;
    if (S_ISLNK(st.st_mode) && st.st_uid != 0) return prefix;
    pos = next;
  }
  return {};
}

std::error_code ensure_group_member(const std::string& group_name, const std::string& user, bool& added) {
  added = false;
  // A missing group is created as a system group first.
  if (!::getgrnam(group_name.c_str())) {
    if (std::error_code ec = run({"groupadd", "--system", group_name})) return ec;
  }
  if (user.empty()) return {};
  const group* grp = ::getgrnam(group_name.c_str());
  // Looked up again because the group may have just been created.
  if (!grp) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (is_member(user, *grp)) return {};
  if (std::error_code ec = run({"usermod", "-a", "-G", group_name, user})) return ec;
  added = true;
  return {};
}

std::string invoking_user() {
  std::string sudo = env_or("SUDO_USER", "");
  // Root behind sudo counts as no invoking user.
  if (!sudo.empty()) return sudo == "root" ? std::string() : sudo;
  std::string uid_text = env_or("PKEXEC_UID", "");
  if (uid_text.empty()) return {};
  char* end = nullptr;
  unsigned long uid = std::strtoul(uid_text.c_str(), &end, 10);
  // PKEXEC_UID must be all digits and non-zero, e.g. "1000x" or "0" gives an empty name.
  if (*end || uid == 0) return {};
  const passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
  return pw ? pw->pw_name : std::string();
}

}  // namespace cvpn::platform
