/*
 * Sets or clears the IPv4 address of an interface by running ip commands, and runs a busybox
 * udhcpc child whose hook script applies leases with ip. The static path checks both texts, then
 * flushes, adds the address with its prefix and brings the link up, stopping at the first failing
 * command and reporting its text. DhcpClient::start writes the hook into a fresh private temporary
 * folder and spawns udhcpc with it; stop ends the child and deletes the folder, and start calls
 * stop first so each object holds at most one of each.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/linux/child_process.h"
#include "platform/linux/tap_address.h"
#include "platform/paths.h"

namespace cvpn::platform::linux_detail {

namespace {

using namespace std::chrono_literals;

// The udhcpc event hook. udhcpc exports interface, ip, mask (prefix length) and broadcast.
// A renewal of the same address keeps it; a different address replaces the old one.
constexpr const char kDhcpScript[] = R"(#!/bin/sh
PATH=/usr/sbin:/sbin:/usr/bin:/bin
case "$1" in
deconfig)
  ip -4 addr flush dev "$interface"
  ip link set dev "$interface" up
  ;;
bound|renew)
  if ! ip -4 -o addr show dev "$interface" | grep -q " $ip/${mask:-32} "; then
    ip -4 addr flush dev "$interface"
  fi
  ip -4 addr replace "$ip/${mask:-32}" broadcast "${broadcast:-+}" dev "$interface"
  ;;
esac
exit 0
)";

std::string ip_tool() { return find_tool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}, "ip"); }

std::string busybox_tool() {
  return find_tool({"/usr/bin/busybox", "/bin/busybox", "/usr/sbin/busybox", "/sbin/busybox"}, "busybox");
}

// Runs one ip command; a non-zero exit status becomes an error naming the command.
std::error_code run_ip(std::vector<std::string> args, std::string& failed_command) {
  args.insert(args.begin(), ip_tool());
  std::error_code err;
  int status = run_tool(args, err);
  // A tool that ran but exited non-zero has no errno of its own, so it is reported as io_error.
  if (!err && status != 0) err = std::make_error_code(std::errc::io_error);
  if (err) {
    // The reported command names plain ip, not the path that was found.
    args[0] = "ip";
    failed_command = command_text(args);
  }
  return err;
}

bool is_dotted_ipv4(const std::string& text) {
  in_addr a;
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool write_script(const std::string& path, std::error_code& err) {
  // O_EXCL refuses a file already at this path; mode 0700 lets only the owner run the script.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) {
    err = std::error_code(errno, std::system_category());
    return false;
  }
  // Leaves out the terminating NUL of the literal.
  size_t len = sizeof kDhcpScript - 1;
  bool ok = ::write(fd, kDhcpScript, len) == static_cast<ssize_t>(len);
  // A short write may leave errno at zero, so EIO stands in.
  if (!ok) err = std::error_code(errno ? errno : EIO, std::system_category());
  ::close(fd);
  return ok;
}

}  // namespace

int netmask_prefix(const std::string& netmask) {
  in_addr a;
  if (::inet_pton(AF_INET, netmask.c_str(), &a) != 1) return -1;
  uint32_t m = ntohl(a.s_addr);
  uint32_t inverted = ~m;
  if ((inverted & (inverted + 1)) != 0) return -1;  // ones must be contiguous from the top
  return __builtin_popcount(m);
}

std::error_code apply_static_address(const std::string& ifname, const std::string& address,
                                     const std::string& netmask, std::string& failed_command) {
  int prefix = netmask_prefix(netmask);
  if (!is_dotted_ipv4(address) || prefix < 0) {
    // Validation fails before any command runs, so the interface is left as it was.
    failed_command = "ip -4 addr add " + address + " netmask " + netmask + " dev " + ifname;
    return std::make_error_code(std::errc::invalid_argument);
  }
  // Flushing first leaves the new address as the only IPv4 one.
  if (auto err = run_ip({"-4", "addr", "flush", "dev", ifname}, failed_command)) return err;
  std::string cidr = address + "/" + std::to_string(prefix);
  if (auto err = run_ip({"-4", "addr", "add", cidr, "broadcast", "+", "dev", ifname}, failed_command))
    return err;
  return run_ip({"link", "set", "dev", ifname, "up"}, failed_command);
}

std::error_code clear_address(const std::string& ifname, std::string& failed_command) {
  if (auto err = run_ip({"-4", "addr", "flush", "dev", ifname}, failed_command)) return err;
  return run_ip({"link", "set", "dev", ifname, "up"}, failed_command);
}

std::error_code DhcpClient::start(const std::string& ifname, std::string& failed_command) {
  stop();
  std::error_code err;
  std::string base = temp_dir();
  make_dirs(base);
  std::string templ = base + "/cvpn-dhcp-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated copy.
  std::vector<char> path(templ.begin(), templ.end());
  path.push_back('\0');
  // A private folder: root runs this script, so nobody else may swap it.
  if (!::mkdtemp(path.data())) {
    failed_command = "mkdtemp " + templ;
    return std::error_code(errno, std::system_category());
  }
  dir_ = path.data();
  std::string script = dir_ + "/udhcpc.script";
  std::vector<std::string> argv = {busybox_tool(), "udhcpc", "-f", "-R", "-i", ifname, "-s", script};
  // udhcpc is spawned only when the script was written; err then holds whichever step failed.
  if (write_script(script, err)) pid_ = spawn_child(argv, true, err);
  if (err) {
    argv[0] = "busybox";
    failed_command = command_text(argv);
    // Removes the folder, and ends the child if one was spawned.
    stop();
  }
  return err;
}

void DhcpClient::stop() {
  // pid_ stays -1 until a spawn succeeds, so there is nothing to stop before that.
  if (pid_ > 0) stop_child(pid_, 3000ms);
  pid_ = -1;
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

}  // namespace cvpn::platform::linux_detail
