// Persistent TAP interfaces: created and removed through /dev/net/tun (TUNSETPERSIST), named
// with SIOCSIFNAME, labelled with their adapter GUID as the interface alias. They are made
// multi-queue, so an edge can attach one descriptor per transmit worker.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/linux/link_alias.h"
#include "platform/linux/tap_lookup.h"
#include "platform/tap_admin.h"

namespace cvpn::platform {

namespace {

constexpr char kTunDevice[] = "/dev/net/tun";
// Name pattern for interfaces whose name the system picks.
constexpr char kDefaultNamePattern[] = "cvtap%d";

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// A descriptor closed on scope exit; closing a non-persistent TAP descriptor removes the interface.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ifreq request_for(const std::string& name) {
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

bool interface_exists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

std::string read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

size_t max_interface_name() { return IFNAMSIZ - 1; }

std::error_code check_interface_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return std::make_error_code(std::errc::invalid_argument);
  if (name.size() > max_interface_name()) return std::make_error_code(std::errc::filename_too_long);
  for (unsigned char c : name)
    if (c == '/' || c == ':' || c == '\0' || std::isspace(c))
      return std::make_error_code(std::errc::invalid_argument);
  return {};
}

std::string tap_support_missing_text() {
  return "the system's TAP device /dev/net/tun is missing (load the tun kernel module)";
}

std::string tap_permission_text() { return "no permission to create network interfaces (run as root)"; }

std::error_code check_tap_support() {
  struct stat st;
  if (::stat(kTunDevice, &st) != 0) return last_error();
  int fd = ::open(kTunDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) return last_error();
  ::close(fd);
  return {};
}

std::error_code create_tap_interface(const std::string& name, const std::string& alias,
                                     std::string& created) {
  created.clear();
  if (!name.empty())
    if (auto err = check_interface_name(name)) return err;
  if (auto err = check_tap_support()) return err;
  if (!name.empty() && interface_exists(name)) return std::make_error_code(std::errc::file_exists);

  Fd tap{::open(kTunDevice, O_RDWR | O_CLOEXEC)};
  if (tap.fd < 0) return last_error();
  ifreq ifr = request_for(name.empty() ? kDefaultNamePattern : name);
  // IFF_TUN_EXCL: never attach to an interface that appeared under this name meanwhile.
  ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE | IFF_TUN_EXCL);
  if (::ioctl(tap.fd, TUNSETIFF, &ifr) < 0)
    return errno == EBUSY ? std::make_error_code(std::errc::file_exists) : last_error();
  std::string made = ifr.ifr_name;
  unsigned index = ::if_nametoindex(made.c_str());
  if (index == 0) return last_error();
  if (!alias.empty())
    if (auto err = linux_detail::set_link_alias(index, alias)) return err;
  // Persistence comes last: until here the closing descriptor takes the interface with it.
  if (::ioctl(tap.fd, TUNSETPERSIST, 1) < 0) return last_error();
  created = made;
  return {};
}

std::error_code rename_interface(const std::string& from, const std::string& to) {
  if (auto err = check_interface_name(to)) return err;
  if (from.size() > max_interface_name() || !interface_exists(from))
    return std::make_error_code(std::errc::no_such_device);
  if (from == to) return {};
  if (interface_exists(to)) return std::make_error_code(std::errc::file_exists);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return last_error();
  ifreq ifr = request_for(from);
  std::strncpy(ifr.ifr_newname, to.c_str(), IFNAMSIZ - 1);
  std::error_code err;
  if (::ioctl(s, SIOCSIFNAME, &ifr) < 0) err = last_error();
  ::close(s);
  return err;
}

std::error_code remove_tap_interface(const std::string& name) {
  // Attaching by name would create a missing interface, so it has to exist first.
  if (name.empty() || name.size() > max_interface_name() || !interface_exists(name))
    return std::make_error_code(std::errc::no_such_device);
  const std::error_code busy(EBUSY, std::system_category());
  // A multi-queue interface takes this descriptor beside a holder's: look before attaching
  // (not to disturb the holder's queues) and after (for one that attached meanwhile).
  if (linux_detail::tap_attached_elsewhere(name, nullptr, 0)) return busy;
  Fd tap{::open(kTunDevice, O_RDWR | O_CLOEXEC)};
  if (tap.fd < 0) return last_error();
  // The interface takes only descriptors attached the way it was made (EINVAL otherwise):
  // single-queue first (it answers EBUSY while held), then multi-queue. EINVAL for both: the
  // name belongs to an interface of another kind.
  bool attached = false;
  for (short kind : {0, IFF_MULTI_QUEUE}) {
    ifreq ifr = request_for(name);
    ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | kind);
    if (::ioctl(tap.fd, TUNSETIFF, &ifr) == 0) {
      attached = true;
      if (kind && linux_detail::tap_attached_elsewhere(name, &tap.fd, 1)) return busy;
      break;
    }
    if (errno != EINVAL) return last_error();
  }
  if (!attached) return std::make_error_code(std::errc::no_such_device);
  // One attaching between the look and this still holds the interface; it goes when that
  // descriptor closes.
  if (::ioctl(tap.fd, TUNSETPERSIST, 0) < 0) return last_error();
  return {};  // the interface goes with the descriptor
}

std::vector<TapInterface> list_tap_interfaces(std::error_code& err) {
  err.clear();
  std::vector<std::pair<unsigned, TapInterface>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    std::string name = entry.path().filename().string();
    std::string flags = read_line(entry.path() / "tun_flags");
    if (flags.empty() || !(std::strtoul(flags.c_str(), nullptr, 16) & IFF_TAP)) continue;
    // The folder may show another namespace than the caller's: keep only interfaces that
    // the caller sees under the same index.
    unsigned index =
        static_cast<unsigned>(std::strtoul(read_line(entry.path() / "ifindex").c_str(), nullptr, 10));
    if (index == 0 || ::if_nametoindex(name.c_str()) != index) continue;
    found.push_back({index, {name, read_line(entry.path() / "ifalias")}});
  }
  if (ec) err = ec;
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TapInterface> taps;
  for (auto& f : found) taps.push_back(std::move(f.second));
  return taps;
}

std::string find_tap_by_guid(const std::string& adapter_guid, std::error_code& err) {
  return linux_detail::find_tap_interface(adapter_guid, err);
}

}  // namespace cvpn::platform
