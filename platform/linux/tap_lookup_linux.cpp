#include <errno.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::string attr_text(const rtattr* a) {
  const char* p = static_cast<const char*>(RTA_DATA(a));
  return std::string(p, strnlen(p, RTA_PAYLOAD(a)));
}

// A TUN/TAP device reports link kind "tun"; the TAP flavour carries Ethernet frames.
bool is_tun_kind(const rtattr* linkinfo) {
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
  info.tap = tun && ifi->ifi_type == ARPHRD_ETHER;
  return info;
}

std::vector<LinkInfo> dump_links(std::error_code& err) {
  std::vector<LinkInfo> links;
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
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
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
  auto links = dump_links(err);
  if (err) return {};
  for (const auto& l : links)
    if (l.tap && l.alias == adapter_guid) return l.name;
  for (const auto& l : links)
    if (l.tap && l.name == adapter_guid) return l.name;
  err = std::make_error_code(std::errc::no_such_device);
  return {};
}

}  // namespace cvpn::platform::linux_detail
