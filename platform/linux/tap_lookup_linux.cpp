/*
 * Answers two questions about TAP interfaces in the calling thread's network namespace: which one
 * carries an adapter GUID, and whether some other descriptor is attached to one. The lookup dumps
 * every link over an rtnetlink socket, keeps each link's name, alias and TAP flag, then matches
 * aliases before names. The attachment check walks /proc, keeps only descriptors of the tun
 * character device whose fdinfo names the interface, and confirms each with a copy taken through a
 * pidfd. Whenever the answer cannot be told, the check reports the interface as attached.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/tap_lookup.h"

namespace cvpn::platform::linux_detail {

namespace {

struct LinkInfo {
  std::string name;
  std::string alias;
  bool tap = false;
};

// Bounded by the payload length, so a string attribute without a terminating NUL is not read past
// its end.
std::string attr_text(const rtattr* a) {
  const char* p = static_cast<const char*>(RTA_DATA(a));
  return std::string(p, strnlen(p, RTA_PAYLOAD(a)));
}

// A TUN/TAP device reports link kind "tun"; the TAP flavour carries Ethernet frames.
bool is_tun_kind(const rtattr* linkinfo) {
  // The first IFLA_INFO_KIND among the nested attributes decides; a linkinfo without one is not a
  // tun.
  int len = static_cast<int>(RTA_PAYLOAD(linkinfo));
  for (auto* a = static_cast<const rtattr*>(RTA_DATA(linkinfo)); RTA_OK(a, len); a = RTA_NEXT(a, len))
    if (a->rta_type == IFLA_INFO_KIND) return attr_text(a) == "tun";
  return false;
}

LinkInfo parse_link(const nlmsghdr* h) {
  LinkInfo info;
  auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  bool tun = false;
  int len = static_cast<int>(IFLA_PAYLOAD(h));
  for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_IFNAME)
      info.name = attr_text(a);
    else if (a->rta_type == IFLA_IFALIAS)
      info.alias = attr_text(a);
    else if (a->rta_type == IFLA_LINKINFO)
      tun = is_tun_kind(a);
  }
  // A tun-kind link with any other hardware type is the TUN flavour and is left out.
  info.tap = tun && ifi->ifi_type == ARPHRD_ETHER;
  return info;
}

std::vector<LinkInfo> dump_links(std::error_code& err) {
  std::vector<LinkInfo> links;
  // A new socket per call, so the dump covers the namespace the calling thread is in at that
  // moment.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    err = std::error_code(errno, std::system_category());
    return links;
  }
  struct {
    nlmsghdr h;
    ifinfomsg ifi;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETLINK;
  // NLM_F_DUMP with family AF_UNSPEC asks for every link, answered as a series of RTM_NEWLINK
  // messages that may span several datagrams.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.ifi.ifi_family = AF_UNSPEC;
  if (::send(fd, &req, sizeof req, 0) < 0) {
    err = std::error_code(errno, std::system_category());
    ::close(fd);
    return links;
  }
  std::vector<char> buf(32768);
  for (bool done = false; !done;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::error_code(errno, std::system_category());
      break;
    }
    // Each datagram is walked message by message; only NLMSG_DONE or NLMSG_ERROR ends the outer
    // loop early.
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negative errno, hence the sign flip.
        err = std::error_code(-e->error, std::system_category());
        done = true;
        break;
      }
      if (h->nlmsg_type == RTM_NEWLINK) links.push_back(parse_link(h));
    }
    if (n == 0) break;
  }
  ::close(fd);
  return links;
}

}  // namespace

std::string find_tap_interface(const std::string& adapter_guid, std::error_code& err) {
  err.clear();
  if (adapter_guid.empty()) {
    err = std::make_error_code(std::errc::no_such_device);
    return {};
  }
  // A failed dump returns empty with the socket's error instead of no_such_device.
  auto links = dump_links(err);
  if (err) return {};
  // An alias match wins over a name match even when it comes later in the dump: with links "A"
  // (alias "g") and "g", looking up "g" returns "A".
  for (const auto& l : links)
    if (l.tap && l.alias == adapter_guid) return l.name;
  for (const auto& l : links)
    if (l.tap && l.name == adapter_guid) return l.name;
  err = std::make_error_code(std::errc::no_such_device);
  return {};
}

namespace {

// Upper bounds of the scan: the kernel's own limits on process ids and open descriptors. Past
// them the interface counts as attached rather than the scan running on without end.
constexpr long kMaxProcesses = 1L << 22;
constexpr long kMaxDescriptors = 1L << 20;

struct Dir {
  DIR* d;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A decimal process id or descriptor number; -1 for anything else (".", "self", ...).
long number_of(const char* text) {
  // The leading digit check rejects text strtol would accept, such as "+5" or " 5".
  if (*text < '0' || *text > '9') return -1;
  char* end;
  long v = std::strtol(text, &end, 10);
  return *end ? -1 : v;
}

// Whether the fdinfo of the descriptor names the interface (the tun driver adds "iff:\t<name>"
// for a descriptor attached to one).
bool fdinfo_names(int fdinfo_dir, const char* fd, const std::string& name) {
  Fd info{::openat(fdinfo_dir, fd, O_RDONLY | O_CLOEXEC)};
  if (info.fd < 0) return false;
  char buf[4096];
  size_t got = 0;
  // Reads until end of file or until the buffer is full, keeping one byte for the terminator;
  // longer fdinfo is cut off.
  for (ssize_t n; got < sizeof buf - 1 && (n = ::read(info.fd, buf + got, sizeof buf - 1 - got)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  buf[got] = '\0';
  // The newlines on both sides make the match exact, so "tap1" does not match a line naming
  // "tap10" or "xtap1".
  return std::strstr(buf, ("\niff:\t" + name + "\n").c_str()) != nullptr;
}

// Whether descriptor fd of process pid is attached to name in the namespace whose file is own_ns.
// A copy of the descriptor tells its interface's name and namespace; true when it cannot be had.
bool same_interface(long pid, long fd, const std::string& name, const struct stat& own_ns) {
  Fd process{static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0))};
  // ESRCH means the process has exited, which counts as not attached; any other failure, such as a
  // lack of permission, counts as attached.
  if (process.fd < 0) return errno != ESRCH;  // gone
  Fd copy{static_cast<int>(::syscall(SYS_pidfd_getfd, process.fd, static_cast<int>(fd), 0))};
  if (copy.fd < 0) return errno != EBADF && errno != ESRCH;  // closed meanwhile
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // EBADFD: detached meanwhile. ENOTTY/EINVAL: the number now names another kind of file.
  if (::ioctl(copy.fd, TUNGETIFF, &ifr) < 0) return errno != EBADFD && errno != ENOTTY && errno != EINVAL;
  // The name must match exactly; the caller has already ensured it is shorter than IFNAMSIZ.
  if (strnlen(ifr.ifr_name, IFNAMSIZ) != name.size() || name.compare(0, name.size(), ifr.ifr_name) != 0)
    return false;
  // TUNGETDEVNETNS gives a descriptor for the namespace of the device, which is compared with the
  // caller's own by device and inode.
  Fd ns{::ioctl(copy.fd, TUNGETDEVNETNS)};
  if (ns.fd < 0) return errno != EBADFD;
  struct stat st;
  if (::fstat(ns.fd, &st) != 0) return true;
  return st.st_dev == own_ns.st_dev && st.st_ino == own_ns.st_ino;
}

}  // namespace

bool tap_attached_elsewhere(const std::string& name, const int* own, size_t own_count) {
  // Such a name cannot belong to an interface.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  struct stat own_ns, tun;
  // Without its own namespace there is nothing to compare against, so the interface is reported as
  // attached.
  if (::stat("/proc/thread-self/ns/net", &own_ns) != 0) return true;
  dev_t tun_rdev = ::stat("/dev/net/tun", &tun) == 0 ? tun.st_rdev : makedev(10, 200);
  const long self = ::getpid();
  Dir proc{::opendir("/proc")};
  if (!proc.d) return true;
  long processes = 0;
  while (dirent* p = ::readdir(proc.d)) {
    long pid = number_of(p->d_name);
    if (pid <= 0) continue;
    if (++processes > kMaxProcesses) return true;
    std::string base = std::string("/proc/") + p->d_name;
    Dir fds{::opendir((base + "/fd").c_str())};
    if (!fds.d) continue;  // gone, or not ours to see
    // Opened once per process as the base for each openat in fdinfo_names.
    Fd fdinfo{::open((base + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fdinfo.fd < 0) continue;
    long descriptors = 0;
    while (dirent* f = ::readdir(fds.d)) {
      long fd = number_of(f->d_name);
      if (fd < 0) continue;
      if (++descriptors > kMaxDescriptors) return true;
      // The caller's own descriptors are skipped only in its own process; the same numbers in
      // other processes are still checked.
      if (pid == self && std::find(own, own + own_count, static_cast<int>(fd)) != own + own_count) continue;
      struct stat st;
      // Cheap filters come first: only tun character devices have their fdinfo read, and only
      // those naming the interface pay for the pidfd check.
      if (::fstatat(::dirfd(fds.d), f->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != tun_rdev)
        continue;
      if (fdinfo_names(fdinfo.fd, f->d_name, name) && same_interface(pid, fd, name, own_ns)) return true;
    }
  }
  return false;
}

}  // namespace cvpn::platform::linux_detail
