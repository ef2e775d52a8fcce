/*
 * Builds one RTM_NEWLINK request carrying only an IFLA_IFALIAS attribute, sends it on a fresh
 * NETLINK_ROUTE socket and reads back the kernel's acknowledgment, whose error field is 0 on
 * success or a negated errno.
 */
#include <errno.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/link_alias.h"

namespace cvpn::platform::linux_detail {

std::error_code set_link_alias(unsigned ifindex, const std::string& alias) {
  // Keeps the attribute within the attrs buffer.
  if (alias.size() >= IFALIASZ) return std::make_error_code(std::errc::invalid_argument);
  struct {
    nlmsghdr h;
    ifinfomsg ifi;
    char attrs[RTA_SPACE(IFALIASZ)];
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.ifi);
  req.h.nlmsg_type = RTM_NEWLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.h.nlmsg_seq = 1;
  req.ifi.ifi_family = AF_UNSPEC;
  req.ifi.ifi_index = static_cast<int>(ifindex);
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
  a->rta_type = IFLA_IFALIAS;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(alias.size()));
  std::memcpy(RTA_DATA(a), alias.data(), alias.size());
  // For alias "wan": the header and ifinfomsg give 32, the attribute 4+3 = 7 padded to 8, so 40
  // bytes are sent.
  req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::error_code(errno, std::system_category());
  std::error_code err;
  // The socket is not bound; the kernel assigns its address on send.
  if (::send(fd, &req, req.h.nlmsg_len, 0) < 0) {
    err = std::error_code(errno, std::system_category());
  } else {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
    }
    auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    // Only the first message is read; anything other than an NLMSG_ERROR at least as long as
    // nlmsgerr is a protocol error.
    if (n < 0)
      err = std::error_code(errno, std::system_category());
    else if (static_cast<size_t>(n) < NLMSG_LENGTH(sizeof(nlmsgerr)) || h->nlmsg_type != NLMSG_ERROR)
      err = std::make_error_code(std::errc::protocol_error);
    else if (int e = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error)
      err = std::error_code(-e, std::system_category());
  }
  ::close(fd);
  return err;
}

}  // namespace cvpn::platform::linux_detail
