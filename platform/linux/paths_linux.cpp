/*
 * Works out the folders the program uses on Linux from the environment and the effective user, and
 * writes small private files. Each folder function picks a system folder when the effective uid is
 * 0, and otherwise an XDG variable or a folder under HOME. rooted() then replaces that whole
 * answer with a subfolder of CVPN_ROOT whenever that variable is set. write_private_file writes
 * into devices and pipes where they are, and writes regular files through a temporary file that is
 * renamed over the target.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace cvpn::platform {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one set to the empty string both give "", so every caller treats them
  // alike.
  return v && *v ? v : "";
}
std::string home() {
  std::string h = env("HOME");
  // Without HOME, per-user folders land under /tmp, e.g. /tmp/.config/cvpn for settings.
  return h.empty() ? "/tmp" : h;
}
// With CVPN_ROOT set, every folder is a subfolder of it.
std::string rooted(const char* sub, const std::string& otherwise) {
  std::string root = env("CVPN_ROOT");
  return root.empty() ? otherwise : root + "/" + sub;
}
std::string xdg(const char* var, const char* fallback_under_home) {
  std::string v = env(var);
  return v.empty() ? home() + "/" + fallback_under_home : v;
}
}  // namespace

bool is_elevated() { return ::geteuid() == 0; }

std::string log_dir() {
  // Unlike settings and crash reports, the per-user log folder gets no cvpn subfolder.
  return rooted("log", is_elevated() ? "/var/log" : xdg("XDG_STATE_HOME", ".local/state"));
}

std::string settings_dir() {
  return rooted("settings", is_elevated() ? "/var/lib/cvpn" : xdg("XDG_CONFIG_HOME", ".config") + "/cvpn");
}

std::string temp_dir() {
  std::string t = env("TMPDIR");
  return rooted("tmp", t.empty() ? "/tmp" : t);
}

std::string crash_dir() {
  return rooted("crash", is_elevated() ? "/var/lib/cvpn" : xdg("XDG_STATE_HOME", ".local/state") + "/cvpn");
}

std::string documents_dir() {
  std::string d = env("XDG_DOCUMENTS_DIR");
  return rooted("documents", d.empty() ? home() + "/Documents" : d);
}

std::string executable_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // /proc/self/exe links to the running binary; when it cannot be read the answer is ".".
  return ec ? "." : p.parent_path().string();
}

std::string dbus_services_dir(bool machine) {
  // Only the machine-wide folder follows CVPN_ROOT; the per-user one always comes from
  // XDG_DATA_HOME or HOME.
  if (machine) return rooted("dbus-services", "/usr/share/dbus-1/services");
  std::string data = env("XDG_DATA_HOME");
  return (data.empty() ? home() + "/.local/share" : data) + "/dbus-1/services";
}

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Creation errors are ignored, so success only means a directory exists at path afterwards,
  // whether made now or already there.
  return std::filesystem::is_directory(path, ec);
}

namespace {
std::error_code write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried from the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::system_category()};
    done += static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

std::error_code write_private_file(const std::string& path, const std::string& text) {
  // A device or a pipe (the null device, a terminal) takes the text where it is: a file renamed
  // over it would take it away from every other program.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {errno, std::system_category()};
    std::error_code ec = write_all(fd, text);
    ::close(fd);
    return ec;
  }
  // mkostemp replaces the six X characters in place and creates the file in the same folder, so
  // the rename below stays on one filesystem and replaces path in one step.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec = write_all(fd, text);
  if (::close(fd) != 0 && !ec) ec = {errno, std::system_category()};
  if (!ec && ::rename(temp.c_str(), path.c_str()) != 0) ec = {errno, std::system_category()};
  // After any failure the temporary file is removed, so no partial copy stays beside path.
  if (ec) ::unlink(temp.c_str());
  return ec;
}

}  // namespace cvpn::platform
