// IPv4 address settings of a TAP interface, through iproute2 and busybox udhcpc.
#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>

namespace cvpn::platform::linux_detail {

// Removes every IPv4 address of ifname, adds address with the prefix of netmask and brings
// the link up. Both texts must be dotted IPv4; the mask contiguous (else invalid_argument,
// nothing changed). failed_command: the step that failed.
std::error_code apply_static_address(const std::string& ifname, const std::string& address,
                                     const std::string& netmask, std::string& failed_command);

// Removes every IPv4 address of ifname and brings the link up.
std::error_code clear_address(const std::string& ifname, std::string& failed_command);

// A udhcpc child in the foreground on one interface, with a private hook script that
// applies each lease with ip. stop() (also the destructor) ends it: udhcpc releases its
// lease and clears the address on the way out.
class DhcpClient {
 public:
  DhcpClient() = default;
  ~DhcpClient() { stop(); }
  DhcpClient(const DhcpClient&) = delete;
  DhcpClient& operator=(const DhcpClient&) = delete;

  std::error_code start(const std::string& ifname, std::string& failed_command);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

// Prefix length of a contiguous dotted netmask, -1 when the text is not one.
int netmask_prefix(const std::string& netmask);

}  // namespace cvpn::platform::linux_detail
