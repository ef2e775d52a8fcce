// TAP interfaces through /dev/net/tun: attach with IFF_TAP | IFF_NO_PI, frames by poll/read.
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/adapter_device.h"
#include "platform/linux/tap_address.h"
#include "platform/linux/tap_lookup.h"

namespace cvpn::platform {

namespace {

using linux_detail::DhcpClient;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

void copy_name(ifreq& ifr, const std::string& name) {
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
}

class TapDevice final : public AdapterDevice {
 public:
  ~TapDevice() override { close(); }

  std::error_code open(const std::string& adapter_guid) override;
  std::string interface_name() const override;
  std::error_code read_mac(uint8_t mac[6]) override;
  std::error_code set_connected() override;
  std::error_code set_mtu(int mtu) override;
  long read_frame(void* buf, size_t cap, std::error_code& err) override;
  void cancel_read() override;
  long write_frame(const void* frame, size_t len, std::error_code& err) override;
  std::error_code set_static_address(const std::string& address, const std::string& netmask,
                                     std::string& failed_command) override;
  std::error_code set_dhcp(std::string& failed_command) override;
  void close() override;
  bool is_open() const override { return !closed_.load(); }

 private:
  // Frame I/O brackets itself with enter/leave so close() can wait for it to finish
  // before the descriptor number is released (and possibly reused).
  bool enter() {
    in_flight_.fetch_add(1);
    if (!closed_.load()) return true;
    leave();
    return false;
  }
  void leave() {
    if (in_flight_.fetch_sub(1) == 1 && closed_.load()) in_flight_.notify_all();
  }
  // Waits until fd is ready for events: 1. Woken by close (or, for a read, by a cancel): 0.
  int wait_ready(short events, bool for_read, std::error_code& err);
  void drain_cancel();
  std::error_code interface_ioctl(unsigned long request, ifreq& ifr);

  // control_ serialises open/close/address changes; frame I/O never takes it.
  mutable std::mutex control_;
  std::atomic<bool> closed_{true};
  std::atomic<int> in_flight_{0};
  std::atomic<bool> cancel_requested_{false};
  int fd_ = -1;
  int cancel_fd_ = -1;  // eventfd that wakes a waiting read for cancel_requested_
  int close_fd_ = -1;   // eventfd set by close(), never consumed
  std::string ifname_;
  DhcpClient dhcp_;
};

std::error_code TapDevice::open(const std::string& adapter_guid) {
  std::lock_guard lock(control_);
  if (!closed_.load()) return std::make_error_code(std::errc::device_or_resource_busy);
  std::error_code err;
  std::string name = linux_detail::find_tap_interface(adapter_guid, err);
  if (err) return err;
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  ifreq ifr;
  copy_name(ifr, name);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  // An interface another descriptor is attached to answers EBUSY: the exclusive open.
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    err = last_error();
    ::close(fd);
    return err;
  }
  int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int closing = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel < 0 || closing < 0) {
    err = last_error();
    for (int d : {fd, cancel, closing})
      if (d >= 0) ::close(d);
    return err;
  }
  fd_ = fd;
  cancel_fd_ = cancel;
  close_fd_ = closing;
  ifname_ = ifr.ifr_name;
  cancel_requested_.store(false);
  closed_.store(false);
  return {};
}

std::string TapDevice::interface_name() const {
  std::lock_guard lock(control_);
  return closed_.load() ? std::string() : ifname_;
}

std::error_code TapDevice::read_mac(uint8_t mac[6]) {
  std::lock_guard lock(control_);
  if (closed_.load()) return std::make_error_code(std::errc::bad_file_descriptor);
  ifreq ifr;
  copy_name(ifr, ifname_);
  // The tun descriptor answers SIOCGIFHWADDR itself, whatever namespace the caller is in.
  if (::ioctl(fd_, SIOCGIFHWADDR, &ifr) < 0) return last_error();
  std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return {};
}

std::error_code TapDevice::interface_ioctl(unsigned long request, ifreq& ifr) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return last_error();
  std::error_code err;
  if (::ioctl(s, request, &ifr) < 0) err = last_error();
  ::close(s);
  return err;
}

std::error_code TapDevice::set_connected() {
  std::lock_guard lock(control_);
  if (closed_.load()) return std::make_error_code(std::errc::bad_file_descriptor);
  ifreq ifr;
  copy_name(ifr, ifname_);
  if (auto err = interface_ioctl(SIOCGIFFLAGS, ifr)) return err;
  if (ifr.ifr_flags & IFF_UP) return {};
  ifr.ifr_flags |= IFF_UP;
  return interface_ioctl(SIOCSIFFLAGS, ifr);
}

std::error_code TapDevice::set_mtu(int mtu) {
  std::lock_guard lock(control_);
  if (closed_.load()) return std::make_error_code(std::errc::bad_file_descriptor);
  ifreq ifr;
  copy_name(ifr, ifname_);
  ifr.ifr_mtu = mtu;
  return interface_ioctl(SIOCSIFMTU, ifr);
}

int TapDevice::wait_ready(short events, bool for_read, std::error_code& err) {
  // The writer leaves the cancel descriptor alone: a cancel is meant for the reader.
  pollfd p[3] = {{fd_, events, 0}, {close_fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, for_read ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = last_error();
      return -1;
    }
    if (p[1].revents) {
      err = std::make_error_code(std::errc::bad_file_descriptor);
      return 0;
    }
    if (p[2].revents) {
      drain_cancel();
      if (cancel_requested_.exchange(false)) {
        err = std::make_error_code(std::errc::operation_canceled);
        return 0;
      }
      p[2].revents = 0;
      continue;  // a wake whose request an earlier read already took
    }
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      err = std::make_error_code(std::errc::io_error);
      return -1;
    }
    return 1;
  }
}

void TapDevice::drain_cancel() {
  uint64_t v;
  (void)!::read(cancel_fd_, &v, sizeof v);
}

long TapDevice::read_frame(void* buf, size_t cap, std::error_code& err) {
  err.clear();
  if (!enter()) {
    err = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  long result = -1;
  // Under load a frame is waiting: one readv per frame, the poll only when the queue is empty.
  for (;;) {
    if (cancel_requested_.exchange(false)) {
      drain_cancel();
      err = std::make_error_code(std::errc::operation_canceled);
      break;
    }
    if (closed_.load()) {
      err = std::make_error_code(std::errc::bad_file_descriptor);
      break;
    }
    // The spare byte shows a frame longer than cap, which read() would silently cut.
    char spare;
    iovec iov[2] = {{buf, cap}, {&spare, 1}};
    ssize_t n = ::readv(fd_, iov, 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (wait_ready(POLLIN, true, err) != 1) break;
        continue;
      }
      err = last_error();
      break;
    }
    if (static_cast<size_t>(n) > cap) {
      err = std::make_error_code(std::errc::message_size);
      break;
    }
    if (n == 0) continue;
    result = n;
    break;
  }
  leave();
  return result;
}

void TapDevice::cancel_read() {
  std::lock_guard lock(control_);
  if (closed_.load()) return;
  cancel_requested_.store(true);
  uint64_t one = 1;
  (void)!::write(cancel_fd_, &one, sizeof one);
}

long TapDevice::write_frame(const void* frame, size_t len, std::error_code& err) {
  err.clear();
  if (len == 0 || len > kMaxAdapterFrame) {
    err = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  if (!enter()) {
    err = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  long result = -1;
  for (;;) {
    ssize_t n = ::write(fd_, frame, len);
    if (n >= 0) {
      result = n;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      err = last_error();
      break;
    }
    // Full send queue: wait for room, but never past a close.
    if (wait_ready(POLLOUT, false, err) != 1) break;
  }
  leave();
  return result;
}

std::error_code TapDevice::set_static_address(const std::string& address, const std::string& netmask,
                                              std::string& failed_command) {
  std::lock_guard lock(control_);
  if (closed_.load()) return std::make_error_code(std::errc::bad_file_descriptor);
  dhcp_.stop();
  return linux_detail::apply_static_address(ifname_, address, netmask, failed_command);
}

std::error_code TapDevice::set_dhcp(std::string& failed_command) {
  std::lock_guard lock(control_);
  if (closed_.load()) return std::make_error_code(std::errc::bad_file_descriptor);
  dhcp_.stop();
  if (auto err = linux_detail::clear_address(ifname_, failed_command)) return err;
  return dhcp_.start(ifname_, failed_command);
}

void TapDevice::close() {
  std::lock_guard lock(control_);
  if (closed_.load()) return;
  closed_.store(true);
  uint64_t one = 1;
  (void)!::write(close_fd_, &one, sizeof one);
  // The DHCP client goes first, while its release can still leave through the device.
  dhcp_.stop();
  for (int n = in_flight_.load(); n != 0; n = in_flight_.load()) in_flight_.wait(n);
  ::close(fd_);
  ::close(cancel_fd_);
  ::close(close_fd_);
  fd_ = cancel_fd_ = close_fd_ = -1;
  ifname_.clear();
}

}  // namespace

std::unique_ptr<AdapterDevice> make_adapter_device() { return std::make_unique<TapDevice>(); }

}  // namespace cvpn::platform
