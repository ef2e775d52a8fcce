// The edge's cutting and joining of super-frames against the kernel's own segmentation, on a
// real TAP device in a namespace of the test's own:
// - a datagram sent with UDP segmentation offload reaches a device without offloads as frames
//   the kernel cut in software; the same datagram reaches our device with offloads on as one
//   super-frame, and our splitter must cut it into the very same frames;
// - the frames the kernel cut, turned round as if a peer had sent them, joined by our
//   coalescer into one super-frame and written to the device, must reach a local socket as the
//   datagrams they carried.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/offload.h"
#include "platform/adapter_device.h"
#include "tests/support/netns.h"

namespace cvpn::test {
namespace {

using Frame = std::vector<uint8_t>;
// The header the kernel puts before each frame of a device opened with IFF_VNET_HDR (the
// system header cannot be included from C++: it has a member named "class").
struct VnetHeader {
  uint8_t flags, gso_type;
  uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
constexpr uint8_t kNeedsChecksum = 1;
constexpr char kTap[] = "cvseg0";
constexpr uint16_t kPort = 9999;
constexpr uint16_t kSourcePort = 9998;
constexpr int kSegment = 1000;
constexpr size_t kDatagram = 4 * kSegment + 321;  // four full segments and a short one
constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x02};

struct Family {
  const char* name;
  int af;
  const char* local;
  const char* prefix;
  const char* peer;
};
const Family kFamilies[] = {{"IPv4", AF_INET, "10.77.0.1", "/24", "10.77.0.2"},
                            {"IPv6", AF_INET6, "fd77::1", "/64", "fd77::2"}};

bool is_ipv6(const Frame& f) { return f.size() > 14 && f[12] == 0x86 && f[13] == 0xdd; }
size_t l4_offset(const Frame& f) { return is_ipv6(f) ? 14 + 40 : 14 + 4 * (f[14] & 0x0f); }
bool is_our_udp(const Frame& f) {
  bool v4 = f.size() > 14 && f[12] == 0x08 && f[13] == 0x00;
  if (!v4 && !is_ipv6(f)) return false;
  if ((v4 ? f[23] : f[20]) != IPPROTO_UDP || f.size() < l4_offset(f) + 8) return false;
  size_t l4 = l4_offset(f);
  return (f[l4 + 2] << 8 | f[l4 + 3]) == kPort;
}

sockaddr_storage address(const Family& fam, const char* text, uint16_t port) {
  sockaddr_storage ss{};
  if (fam.af == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text, &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a->sin6_addr);
  }
  return ss;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return p;
}

// Sends one datagram of kDatagram bytes that the kernel keeps whole down to the device, cut
// into kSegment-byte datagrams by the device or by the kernel when the device cannot.
void send_segmented(const Family& fam) {
  int s = ::socket(fam.af, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  int size = kSegment, on = 1;
  ASSERT_EQ(::setsockopt(s, SOL_UDP, UDP_SEGMENT, &size, sizeof size), 0) << strerror(errno);
  // Every send from one source port, so that both cuts carry the same headers.
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage from = address(fam, fam.local, kSourcePort);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&from),
                   fam.af == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
            0)
      << strerror(errno);
  sockaddr_storage to = address(fam, fam.peer, kPort);
  std::vector<uint8_t> data = pattern(kDatagram);
  EXPECT_EQ(::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     fam.af == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
            static_cast<ssize_t>(data.size()))
      << strerror(errno);
  ::close(s);
}

// Frames of our test flow read from a TAP opened without offloads, with the virtio header
// the kernel puts in front of each (it must ask for no checksum or segmentation work).
std::vector<Frame> kernel_cut_frames(const Family& fam) {
  std::vector<Frame> frames;
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, kTap, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  EXPECT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << strerror(errno);
  EXPECT_EQ(::ioctl(fd, TUNSETOFFLOAD, 0ul), 0) << strerror(errno);
  // The device takes frames once the kernel has seen its carrier come up: send again until
  // they come.
  std::vector<uint8_t> buf(70000);
  pollfd p{fd, POLLIN, 0};
  for (int tries = 0; tries < 30 && frames.size() < 5; ++tries) {
    send_segmented(fam);
    while (frames.size() < 5 && ::poll(&p, 1, 100) == 1) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= static_cast<ssize_t>(sizeof(VnetHeader))) break;
      VnetHeader h;
      std::memcpy(&h, buf.data(), sizeof h);
      Frame f(buf.begin() + sizeof h, buf.begin() + n);
      if (!is_our_udp(f)) continue;
      EXPECT_EQ(h.gso_type, 0) << "a super-frame from a device without offloads";
      EXPECT_EQ(h.flags & kNeedsChecksum, 0);
      frames.push_back(std::move(f));
    }
  }
  ::close(fd);
  return frames;
}

// The super-frame our device hands over with offloads on, cut by our splitter.
std::vector<Frame> our_cut_frames(const Family& fam, platform::AdapterDevice& dev) {
  std::vector<Frame> frames;
  std::vector<uint8_t> buf(platform::kMaxSuperFrame);
  for (int tries = 0; tries < 300 && frames.empty(); ++tries) {
    if (tries % 10 == 0) send_segmented(fam);
    std::error_code err;
    FrameOffload off;
    long n = dev.read_offloaded(buf.data(), buf.size(), off, false, err);
    if (n < 0) {
      ::usleep(10000);
      continue;
    }
    Frame whole(buf.begin(), buf.begin() + n);
    if (!is_our_udp(whole)) continue;
    EXPECT_EQ(off.segments, FrameOffload::kUdp) << "the device handed over no super-frame";
    SuperFrameSplitter split;
    EXPECT_TRUE(split.start(whole.data(), whole.size(), off));
    Frame out(platform::kMaxAdapterFrame);
    while (size_t len = split.next(out.data())) frames.emplace_back(out.begin(), out.begin() + len);
  }
  return frames;
}

// What differs between two sends of one datagram: the IPv4 identification (the socket counts
// on) and so the header checksum. Each cut numbers its frames from its first one.
void expect_same_cut(std::vector<Frame> ours, std::vector<Frame> kernels) {
  ASSERT_EQ(ours.size(), kernels.size());
  const uint32_t ours_first = ours[0][18] << 8 | ours[0][19],
                 kernel_first = kernels[0][18] << 8 | kernels[0][19];
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    Frame& a = ours[i];
    Frame& b = kernels[i];
    ASSERT_EQ(a.size(), b.size());
    if (!is_ipv6(a)) {
      uint32_t ours_id = (a[18] << 8 | a[19]) - ours_first;
      uint32_t kernel_id = (b[18] << 8 | b[19]) - kernel_first;
      EXPECT_EQ(ours_id & 0xffff, kernel_id & 0xffff);
      EXPECT_EQ(checksum_fold(checksum_add(0, a.data() + 14, 20)), 0xffff) << "IPv4 header checksum";
      for (Frame* f : {&a, &b}) (*f)[18] = (*f)[19] = (*f)[24] = (*f)[25] = 0;
    }
    EXPECT_EQ(a, b);
  }
}

// The kernel's frames as if the peer had sent them to our port: addresses swapped (which
// leaves every checksum valid), to our device's MAC.
std::vector<Frame> turned_round(std::vector<Frame> frames, const uint8_t mac[6]) {
  for (Frame& f : frames) {
    std::memcpy(&f[0], mac, 6);
    std::memcpy(&f[6], kPeerMac, 6);
    size_t addr = is_ipv6(f) ? 14 + 8 : 14 + 12, alen = is_ipv6(f) ? 16 : 4;
    std::swap_ranges(&f[addr], &f[addr + alen], &f[addr + alen]);
  }
  return frames;
}

TEST(TapSegmentation, OurCutsAndJoinsMatchTheKernelsOnARealTap) {
  CVPN_REQUIRE_ROOT();
  NetnsLab lab;
  const std::string ns = lab.add_namespace("seg");
  lab.add_tap(ns, kTap, "{SEGMENTATION}");
  for (const Family& fam : kFamilies) {
    SCOPED_TRACE(fam.name);
    std::vector<std::string> add = {"ip", "addr", "add", std::string(fam.local) + fam.prefix, "dev", kTap};
    if (fam.af == AF_INET6) add.push_back("nodad");
    lab.must_run(ns, add);
  }
  // IPv6 flow labels from the socket's random hash would differ between the two sends.
  lab.must_run(ns, {"sysctl", "-qw", "net.ipv6.auto_flowlabels=0"});
  lab.must_run(ns, {"ip", "link", "set", kTap, "up"});
  for (const Family& fam : kFamilies)
    lab.must_run(ns, {"ip", "neigh", "replace", fam.peer, "lladdr", "02:00:00:00:00:02", "dev", kTap, "nud",
                      "permanent"});

  run_in_netns(ns, [&] {
    for (const Family& fam : kFamilies) {
      SCOPED_TRACE(fam.name);
      std::vector<Frame> kernels = kernel_cut_frames(fam);
      ASSERT_EQ(kernels.size(), 5u) << "the kernel's own cut";

      auto dev = platform::make_adapter_device();
      dev->request_offloads(true);
      ASSERT_FALSE(dev->open(kTap));
      ASSERT_TRUE(dev->offloads_active());
      expect_same_cut(our_cut_frames(fam, *dev), kernels);

      // Back in: joined into one super-frame, the kernel hands the socket the datagrams.
      int s = ::socket(fam.af, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      ASSERT_GE(s, 0);
      sockaddr_storage here = address(fam, fam.local, kPort);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&here),
                       fam.af == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
                0)
          << strerror(errno);
      uint8_t mac[6];
      ASSERT_FALSE(dev->read_mac(mac));
      FrameCoalescer join;
      for (const Frame& f : turned_round(kernels, mac))
        ASSERT_EQ(join.add(f.data(), f.size()), FrameCoalescer::Result::added);
      size_t len = 0;
      FrameOffload off;
      const uint8_t* super = join.take(len, off);
      EXPECT_EQ(off.segments, FrameOffload::kUdp);
      std::error_code err;
      ASSERT_EQ(dev->write_offloaded(super, len, off, err), static_cast<long>(len)) << err.message();

      std::vector<uint8_t> sent = pattern(kDatagram), got(65536);
      size_t at = 0;
      pollfd p{s, POLLIN, 0};
      while (at < sent.size() && ::poll(&p, 1, 2000) == 1) {
        ssize_t n = ::recv(s, got.data(), got.size(), 0);
        ASSERT_GT(n, 0);
        ASSERT_EQ(static_cast<size_t>(n), std::min<size_t>(kSegment, sent.size() - at));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, sent.begin() + at)) << "datagram at " << at;
        at += n;
      }
      EXPECT_EQ(at, sent.size()) << "every datagram arrived";
      ::close(s);
      dev->close();
    }
  });
}

}  // namespace
}  // namespace cvpn::test
