// TAP interfaces through /dev/net/tun: attach with IFF_TAP | IFF_NO_PI, frames by poll/read. With
// offloads requested, IFF_VNET_HDR puts a virtio-net header before every frame and
// TUNSETOFFLOAD lets the kernel hand over TCP/UDP super-frames and take them back. With several
// queues requested and an interface made multi-queue, one descriptor is attached per queue
// (IFF_MULTI_QUEUE) and the kernel spreads outgoing frames over them by flow hash.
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

// The virtio-net header (little-endian on the machines this runs on).
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kVnetNeedsCsum = 1, kVnetDataValid = 2;
constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

// Header to record; false for a segmentation kind this side never enabled.
bool to_offload(const VnetHeader& h, FrameOffload& off) {
  off = FrameOffload{};
  off.needs_checksum = h.flags & kVnetNeedsCsum;
  off.checksum_valid = h.flags & kVnetDataValid;
  off.header_len = h.hdr_len;
  off.segment_size = h.gso_size;
  off.checksum_start = h.csum_start;
  off.checksum_offset = h.csum_offset;
  switch (h.gso_type & ~kGsoEcn) {
    case kGsoNone:
      off.segments = FrameOffload::kNone;
      return true;
    case kGsoTcp4:
      off.segments = FrameOffload::kTcp4;
      return true;
    case kGsoTcp6:
      off.segments = FrameOffload::kTcp6;
      return true;
    case kGsoUdpL4:
      off.segments = FrameOffload::kUdp;
      return true;
    default:
      return false;
  }
}

VnetHeader to_header(const FrameOffload& off) {
  VnetHeader h{};
  h.flags = static_cast<uint8_t>((off.needs_checksum ? kVnetNeedsCsum : 0) |
                                 (off.checksum_valid ? kVnetDataValid : 0));
  h.gso_type = off.segments == FrameOffload::kTcp4   ? kGsoTcp4
               : off.segments == FrameOffload::kTcp6 ? kGsoTcp6
               : off.segments == FrameOffload::kUdp  ? kGsoUdpL4
                                                     : kGsoNone;
  h.hdr_len = off.header_len;
  h.gso_size = off.segment_size;
  h.csum_start = off.checksum_start;
  h.csum_offset = off.checksum_offset;
  return h;
}

// Completes a partial checksum for a reader that takes plain frames.
bool finish_checksum(uint8_t* frame, size_t len, const VnetHeader& h) {
  size_t start = h.csum_start, field = start + h.csum_offset;
  if (start >= len || field + 2 > len) return false;
  uint64_t acc = 0;
  for (size_t i = start; i + 1 < len; i += 2) acc += static_cast<uint32_t>(frame[i] << 8 | frame[i + 1]);
  if ((len - start) & 1) acc += static_cast<uint32_t>(frame[len - 1] << 8);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  uint16_t c = static_cast<uint16_t>(~acc);
  if (c == 0) c = 0xFFFF;
  frame[field] = static_cast<uint8_t>(c >> 8);
  frame[field + 1] = static_cast<uint8_t>(c);
  return true;
}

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
  void request_offloads(bool on) override { want_offloads_.store(on); }
  bool offloads_active() const override { return !closed_.load() && offloads_; }
  long read_offloaded(void* buf, size_t cap, FrameOffload& off, bool wait, std::error_code& err) override;
  long write_offloaded(const void* frame, size_t len, const FrameOffload& off, std::error_code& err) override;
  void request_queues(unsigned n) override {
    want_queues_.store(n < 1 ? 1 : n > kMaxAdapterQueues ? kMaxAdapterQueues : n);
  }
  unsigned queue_count() const override {
    std::lock_guard lock(control_);
    return closed_.load() ? 1 : queues_;
  }
  long read_queue(unsigned queue, void* buf, size_t cap, FrameOffload& off, bool wait,
                  std::error_code& err) override;
  long write_queue(unsigned queue, const void* frame, size_t len, const FrameOffload& off,
                   std::error_code& err) override;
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
  int wait_ready(int fd, short events, bool for_read, std::error_code& err);
  void drain_cancel();
  std::error_code interface_ioctl(unsigned long request, ifreq& ifr);
  long read_impl(unsigned queue, void* buf, size_t cap, FrameOffload* off, bool wait, std::error_code& err);
  long write_impl(unsigned queue, const void* frame, size_t len, const VnetHeader* h, std::error_code& err);
  long write_checked(unsigned queue, const void* frame, size_t len, const FrameOffload& off,
                     std::error_code& err);
  bool enable_offloads(int fd);
  // Attaches count descriptors to the interface; false with err when the first fails.
  bool attach(const std::string& name, unsigned count, short flags, std::error_code& err);

  // control_ serialises open/close/address changes; frame I/O never takes it.
  mutable std::mutex control_;
  std::atomic<bool> closed_{true};
  std::atomic<int> in_flight_{0};
  std::atomic<bool> cancel_requested_{false};
  int fds_[kMaxAdapterQueues];  // one per queue, queues_ of them (set at open, before any I/O)
  unsigned queues_ = 1;
  std::atomic<unsigned> want_queues_{1};
  std::atomic<bool> want_offloads_{false};
  bool vnet_header_ = false;           // every frame carries a VnetHeader (set at open, before any I/O)
  std::atomic<bool> offloads_{false};  // the kernel hands over and takes super-frames
  int cancel_fd_ = -1;                 // eventfd that wakes a waiting read for cancel_requested_
  int close_fd_ = -1;                  // eventfd set by close(), never consumed
  std::string ifname_;
  DhcpClient dhcp_;
};

std::error_code TapDevice::open(const std::string& adapter_guid) {
  std::lock_guard lock(control_);
  if (!closed_.load()) return std::make_error_code(std::errc::device_or_resource_busy);
  std::error_code err;
  std::string name = linux_detail::find_tap_interface(adapter_guid, err);
  if (err) return err;
  bool want = want_offloads_.load();
  const short flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (want ? IFF_VNET_HDR : 0));
  // The interface was made with or without IFF_MULTI_QUEUE and only takes descriptors attached
  // the same way (EINVAL otherwise): the requested kind first, then the other with one queue.
  // A single-queue interface another descriptor is attached to answers EBUSY: the exclusive
  // open. A multi-queue one takes further descriptors from anyone allowed to open it, so the
  // holders are looked for: before attaching (not to steer a holder's flows to these queues)
  // and after (for one that attached in between: of two opens at once, the later look sees the
  // other's queues, so at most one keeps the interface, perhaps neither).
  const std::error_code busy = std::make_error_code(std::errc::device_or_resource_busy);
  if (linux_detail::tap_attached_elsewhere(name, nullptr, 0)) return busy;
  unsigned wanted = want_queues_.load();
  bool multi = wanted > 1;
  if (!attach(name, wanted, static_cast<short>(flags | (multi ? IFF_MULTI_QUEUE : 0)), err)) {
    if (err != std::errc::invalid_argument) return err;
    multi = !multi;
    if (!attach(name, 1, static_cast<short>(flags | (multi ? IFF_MULTI_QUEUE : 0)), err)) return err;
  }
  if (multi && linux_detail::tap_attached_elsewhere(name, fds_, queues_)) {
    for (unsigned q = 0; q < queues_; ++q) ::close(fds_[q]);
    queues_ = 1;
    return busy;
  }
  int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int closing = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel < 0 || closing < 0) {
    err = last_error();
    for (int d : {cancel, closing})
      if (d >= 0) ::close(d);
    for (unsigned q = 0; q < queues_; ++q) ::close(fds_[q]);
    return err;
  }
  vnet_header_ = want;
  offloads_ = want && enable_offloads(fds_[0]);
  cancel_fd_ = cancel;
  close_fd_ = closing;
  ifname_ = name.substr(0, IFNAMSIZ - 1);
  cancel_requested_.store(false);
  closed_.store(false);
  return {};
}

bool TapDevice::attach(const std::string& name, unsigned count, short flags, std::error_code& err) {
  queues_ = 0;
  for (unsigned q = 0; q < count; ++q) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq ifr;
    copy_name(ifr, name);
    ifr.ifr_flags = flags;
    if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) == 0) {
      fds_[queues_++] = fd;
      continue;
    }
    std::error_code e = last_error();
    if (fd >= 0) ::close(fd);
    if (q > 0) break;  // the queues attached so far serve
    err = e;
    return false;
  }
  return true;
}

bool TapDevice::enable_offloads(int fd) {
  int size = sizeof(VnetHeader);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return false;
  // UDP segmentation needs a newer kernel than TCP's: ask for it first, then without it.
  const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  for (unsigned flags : {base | TUN_F_USO4 | TUN_F_USO6, base})
    if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) return true;
  return false;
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
  if (::ioctl(fds_[0], SIOCGIFHWADDR, &ifr) < 0) return last_error();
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

int TapDevice::wait_ready(int fd, short events, bool for_read, std::error_code& err) {
  // The writer leaves the cancel descriptor alone: a cancel is meant for a reader.
  pollfd p[3] = {{fd, events, 0}, {close_fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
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
  return read_impl(0, buf, cap, nullptr, true, err);
}

long TapDevice::read_offloaded(void* buf, size_t cap, FrameOffload& off, bool wait, std::error_code& err) {
  off = FrameOffload{};
  return read_impl(0, buf, cap, &off, wait, err);
}

long TapDevice::read_queue(unsigned queue, void* buf, size_t cap, FrameOffload& off, bool wait,
                           std::error_code& err) {
  off = FrameOffload{};
  return read_impl(queue, buf, cap, &off, wait, err);
}

long TapDevice::read_impl(unsigned queue, void* buf, size_t cap, FrameOffload* off, bool wait,
                          std::error_code& err) {
  err.clear();
  if (!enter()) {
    err = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  if (queue >= queues_) {
    leave();
    err = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  const int fd = fds_[queue];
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
    VnetHeader h{};
    iovec iov[3] = {{&h, sizeof h}, {buf, cap}, {&spare, 1}};
    ssize_t n = ::readv(fd, vnet_header_ ? iov : iov + 1, vnet_header_ ? 3 : 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!wait) {
          err = std::make_error_code(std::errc::operation_would_block);
          break;
        }
        if (wait_ready(fd, POLLIN, true, err) != 1) break;
        continue;
      }
      err = last_error();
      break;
    }
    if (vnet_header_) n -= static_cast<ssize_t>(sizeof h);
    if (n > 0 && static_cast<size_t>(n) > cap) {
      err = std::make_error_code(std::errc::message_size);
      break;
    }
    if (n <= 0) continue;
    if (vnet_header_) {
      FrameOffload got;
      // A frame the caller cannot take as it is (unknown kind; a super-frame for a plain
      // reader) is dropped like an oversized one; a partial checksum is completed for it.
      bool taken = off || (h.gso_type == kGsoNone && (!(h.flags & kVnetNeedsCsum) ||
                                                      finish_checksum(static_cast<uint8_t*>(buf), n, h)));
      if (!to_offload(h, got) || !taken) {
        err = std::make_error_code(std::errc::message_size);
        break;
      }
      if (off) *off = got;
    }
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
  VnetHeader h{};
  return write_impl(0, frame, len, &h, err);
}

long TapDevice::write_offloaded(const void* frame, size_t len, const FrameOffload& off,
                                std::error_code& err) {
  return write_checked(0, frame, len, off, err);
}

long TapDevice::write_queue(unsigned queue, const void* frame, size_t len, const FrameOffload& off,
                            std::error_code& err) {
  return write_checked(queue, frame, len, off, err);
}

long TapDevice::write_checked(unsigned queue, const void* frame, size_t len, const FrameOffload& off,
                              std::error_code& err) {
  err.clear();
  bool plain = off.segments == FrameOffload::kNone && !off.needs_checksum;
  if (len == 0 || len > (plain ? kMaxAdapterFrame : kMaxSuperFrame) || (!plain && !offloads_active())) {
    err = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  VnetHeader h = to_header(off);
  return write_impl(queue, frame, len, &h, err);
}

long TapDevice::write_impl(unsigned queue, const void* frame, size_t len, const VnetHeader* h,
                           std::error_code& err) {
  if (!enter()) {
    err = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  if (queue >= queues_) {
    leave();
    err = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  const int fd = fds_[queue];
  long result = -1;
  iovec iov[2] = {{const_cast<VnetHeader*>(h), sizeof *h}, {const_cast<void*>(frame), len}};
  for (;;) {
    ssize_t n = ::writev(fd, vnet_header_ ? iov : iov + 1, vnet_header_ ? 2 : 1);
    if (n >= 0) {
      result = vnet_header_ ? n - static_cast<ssize_t>(sizeof *h) : n;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      err = last_error();
      break;
    }
    // Full send queue: wait for room, but never past a close.
    if (wait_ready(fd, POLLOUT, false, err) != 1) break;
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
  // Offloads stay set on the interface: leave it as a plain reader expects to find it.
  if (offloads_) (void)::ioctl(fds_[0], TUNSETOFFLOAD, 0u);
  offloads_ = false;
  vnet_header_ = false;
  for (unsigned q = 0; q < queues_; ++q) ::close(fds_[q]);
  queues_ = 1;
  ::close(cancel_fd_);
  ::close(close_fd_);
  cancel_fd_ = close_fd_ = -1;
  ifname_.clear();
}

}  // namespace

std::unique_ptr<AdapterDevice> make_adapter_device() { return std::make_unique<TapDevice>(); }

}  // namespace cvpn::platform
