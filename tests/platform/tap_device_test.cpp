// The TAP adapter device on real TAP interfaces inside private network namespaces.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "engine/device.h"
#include "platform/adapter_device.h"
#include "platform/tap_admin.h"
#include "tests/support/netns.h"

namespace cvpn {
namespace {

using platform::AdapterDevice;
using test::NetnsLab;
using test::run_in_netns;

// This is the alias given to the lab's TAP; the first test shows open also accepts the interface
// name kTap.
constexpr char kGuid[] = "{6A1C3F52-0D4B-4E8A-9B77-2C5E81D0A4F3}";
constexpr char kTap[] = "cvtap0";
constexpr auto kBound = std::chrono::seconds(10);  // upper bound of every wait, not a speed goal

// The children of this process whose command line holds every word of want.
std::vector<pid_t> child_processes_with(const std::vector<std::string>& want) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    // atoi gives 0 for non-numeric entries such as "self", which the next line skips.
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat_in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold ')' or spaces, so the last ')' marks where
    // the fixed fields start: the state after ") ", then the parent pid.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Only direct children of this process that are not zombies count, so an exited but unreaped
    // client is not reported as running.
    if (ppid != ::getpid() || state == "Z") continue;
    std::ifstream cmd_in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cmd_in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    // cmdline holds the arguments, each ended by a NUL; each pass takes the string at 'at' and
    // jumps past its NUL. For example, "udhcpc\0-i\0cvtap0\0" gives three words.
    for (size_t at = 0; at < cmd.size(); at = cmd.find('\0', at) + 1) words.emplace_back(cmd.c_str() + at);
    bool all = true;
    // Every wanted word must appear as a whole argument, in any order.
    for (const auto& w : want) all = all && std::find(words.begin(), words.end(), w) != words.end();
    if (all) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// Reads frames until one satisfies match; gives up after kBound by cancelling the read.
std::vector<uint8_t> read_until(AdapterDevice& dev, const std::function<bool(const uint8_t*, long)>& match) {
  // The read runs on its own thread because read_frame blocks, and the loop skips unrelated frames
  // such as the kernel's own traffic.
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[kAdapterFrameMax];
    for (;;) {
      std::error_code err;
      long n = dev.read_frame(buf, sizeof buf, err);
      // A negative count, from the cancel below or an error, ends the search with an empty result.
      if (n < 0) return std::vector<uint8_t>();
      if (match(buf, n)) return std::vector<uint8_t>(buf, buf + n);
    }
  });
  // Cancelling wakes the blocked read, so get returns instead of hanging the test.
  if (reader.wait_for(kBound) != std::future_status::ready) dev.cancel_read();
  return reader.get();
}

// An ARP request from the given hardware and IPv4 address for target.
std::vector<uint8_t> arp_request(const uint8_t mac[6], std::array<uint8_t, 4> sender,
                                 std::array<uint8_t, 4> target) {
  // The frame is 42 bytes: a 14-byte Ethernet header and a 28-byte ARP body, with the target
  // hardware address left zero.
  std::vector<uint8_t> f(42, 0);
  std::memset(f.data(), 0xff, 6);
  std::memcpy(&f[6], mac, 6);
  f[12] = 0x08, f[13] = 0x06;                              // ARP
  f[14] = 0x00, f[15] = 0x01, f[16] = 0x08, f[17] = 0x00;  // Ethernet / IPv4
  f[18] = 6, f[19] = 4, f[20] = 0x00, f[21] = 0x01;        // request
  // The sender hardware address goes at byte 22, the sender IPv4 address at 28 and the target IPv4
  // address at 38.
  std::memcpy(&f[22], mac, 6);
  std::memcpy(&f[28], sender.data(), 4);
  std::memcpy(&f[38], target.data(), 4);
  return f;
}

// Each test gets a fresh lab with one namespace holding a TAP named kTap with alias kGuid. The lab
// is held by pointer, so nothing is built when the root check skips the test.
class TapDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CVPN_REQUIRE_ROOT();
    lab_ = std::make_unique<NetnsLab>();
    ns_ = lab_->add_namespace("tap");
    lab_->add_tap(ns_, kTap, kGuid);
  }

  // Opens a device on the lab's TAP from inside the namespace.
  std::unique_ptr<AdapterDevice> open_tap(const std::string& ns, const std::string& guid) {
    auto dev = platform::make_adapter_device();
    std::error_code err;
    // open runs inside the namespace because the device searches only the calling thread's
    // namespace, as the first test checks.
    run_in_netns(ns, [&] { err = dev->open(guid); });
    EXPECT_FALSE(err) << err.message();
    return dev;
  }

  // Runs ip with the given arguments in the test namespace and returns its output; must_run throws
  // if the command fails.
  std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_->must_run(ns_, argv);
  }

  std::unique_ptr<NetnsLab> lab_;
  std::string ns_;
};

TEST_F(TapDeviceTest, FindsTheTapByAliasOrNameInTheCallersNamespaceOnly) {
  // This TUN interface has an alias of its own, so the cases can show a non-TAP match is refused
  // by alias and by name.
  lab_->must_run(ns_, {"ip", "tuntap", "add", "dev", "cvtun0", "mode", "tun"});
  lab_->must_run(ns_, {"ip", "link", "set", "dev", "cvtun0", "alias", "{TUN-KIND}"});
  struct Case {
    std::string guid;
    bool found;
  } cases[] = {
      {kGuid, true},     {kTap, true},          {"{00000000-0000-0000-0000-000000000000}", false},
      {"", false},       {"{TUN-KIND}", false},  // a TUN interface carries no Ethernet frames
      {"cvtun0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guid);
    auto dev = platform::make_adapter_device();
    std::error_code err;
    run_in_netns(ns_, [&] { err = dev->open(c.guid); });
    // Opening succeeds exactly when the case expects the adapter to be found.
    EXPECT_EQ(!err, c.found) << err.message();
    if (c.found) {
      // Both ways of naming the adapter resolve to the same interface.
      EXPECT_EQ(dev->interface_name(), kTap);
    }
  }
  // The host does not see the namespace's interface, whatever /sys shows this thread.
  EXPECT_EQ(platform::make_adapter_device()->open(kGuid), std::errc::no_such_device);
}

TEST_F(TapDeviceTest, OpenIsExclusiveAndReadsTheInterfaceMac) {
  auto dev = open_tap(ns_, kGuid);
  ASSERT_TRUE(dev->is_open());
  uint8_t mac[6];
  // read_mac returns an error code, so false means success.
  ASSERT_FALSE(dev->read_mac(mac));
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  // The MAC the device reports must match the one ip prints for the interface.
  EXPECT_NE(ip({"-o", "link", "show", "dev", kTap}).find(std::string("link/ether ") + text),
            std::string::npos);

  auto second = platform::make_adapter_device();
  std::error_code err;
  run_in_netns(ns_, [&] { err = second->open(kGuid); });
  EXPECT_EQ(err, std::errc::device_or_resource_busy);
  EXPECT_EQ(dev->open(kGuid), std::errc::device_or_resource_busy) << "an open object must be closed first";

  dev->close();
  // A second close is harmless and leaves the object closed.
  dev->close();
  EXPECT_FALSE(dev->is_open());
  run_in_netns(ns_, [&] { err = second->open(kGuid); });
  EXPECT_FALSE(err) << "closing releases the interface: " << err.message();
}

// The queues an open gets follow how the interface was made; on a multi-queue one the kernel
// spreads new flows over the queues, each read on its own, and sends a flow out on the queue
// its frames were written on.
TEST_F(TapDeviceTest, QueuesFollowTheInterfaceKindAndFlowsLeaveOnTheQueueTheyCameIn) {
  // The last argument asks the lab for a multi-queue TAP.
  lab_->add_tap(ns_, "cvmq0", "{MULTI-QUEUE}", true);
  struct Case {
    const char* guid;
    unsigned requested, expected;
  } cases[] = {{kGuid, 3, 1}, {"{MULTI-QUEUE}", 1, 1}, {"{MULTI-QUEUE}", 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.guid) + " asked for " + std::to_string(c.requested));
    auto dev = platform::make_adapter_device();
    dev->request_queues(c.requested);
    std::error_code err;
    run_in_netns(ns_, [&] { err = dev->open(c.guid); });
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(dev->queue_count(), c.expected);
    uint8_t buf[kAdapterFrameMax];
    platform::FrameOffload off;
    // Queue indexes run from 0 to queue_count minus 1, so c.expected is one past the end and is
    // refused for both reads and writes.
    EXPECT_EQ(dev->read_queue(c.expected, buf, sizeof buf, off, false, err), -1);
    EXPECT_EQ(err, std::errc::invalid_argument);
    EXPECT_EQ(dev->write_queue(c.expected, buf, 60, off, err), -1);
    EXPECT_EQ(err, std::errc::invalid_argument);
    // Spreading flows needs more than one queue, so the cases that end with fewer stop here.
    if (c.expected < 3) continue;

    // 32 UDP flows to a neighbour behind the interface; each datagram comes out of one queue.
    std::string ifname = dev->interface_name();
    ip({"addr", "add", "10.7.0.1/24", "dev", ifname});
    ip({"link", "set", "dev", ifname, "up"});
    // A fixed neighbour entry lets the kernel send the datagrams without first waiting on ARP.
    ip({"neigh", "replace", "10.7.0.2", "lladdr", "02:00:00:00:00:02", "dev", ifname});
    constexpr int kFlows = 32;
    run_in_netns(ns_, [&] {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(s, 0);
      // Each destination port makes a distinct flow for the kernel to place on a queue.
      for (int i = 0; i < kFlows; ++i) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(9000 + i));
        to.sin_addr.s_addr = htonl(0x0A070002);
        EXPECT_EQ(::sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
      }
      ::close(s);
    });
    // The pause gives the kernel time to queue the frames. Reads called with false return at once,
    // and operation_would_block marks an empty queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int total = 0, queues_used = 0;
    for (unsigned q = 0; q < c.expected; ++q) {
      int here = 0;
      long n;
      // Only IPv4 UDP frames count (EtherType 0x0800 and protocol 17 at byte 23), which skips
      // other traffic the interface sends.
      while ((n = dev->read_queue(q, buf, sizeof buf, off, false, err)) > 0)
        here += n >= 34 && buf[12] == 0x08 && buf[13] == 0x00 && buf[23] == 17;  // IPv4 UDP
      EXPECT_EQ(err, std::errc::operation_would_block);
      total += here;
      queues_used += here > 0;
    }
    EXPECT_EQ(total, kFlows);
    // At least two queues in use shows the flows were spread rather than kept on one queue.
    EXPECT_GE(queues_used, 2);

    // A flow whose frames were written on a queue has the kernel's frames of that flow sent out
    // on the same queue (the edge writes each flow on the queue its transmit worker reads).
    constexpr int kSteered = 12;
    // Flow i is written on queue i % 3: flows 0, 3, 6 and 9 on queue 0, flows 1, 4, 7 and 10 on
    // queue 1, and the rest on queue 2.
    for (int i = 0; i < kSteered; ++i) {
      uint16_t port = static_cast<uint16_t>(8000 + i);
      // The frame is 43 bytes: the Ethernet header, a 20-byte IPv4 header and 9 bytes of UDP
      // carrying one payload byte.
      std::vector<uint8_t> f(14 + 20 + 9, 0);
      uint8_t mac[6];
      ASSERT_FALSE(dev->read_mac(mac));
      std::memcpy(&f[0], mac, 6);
      const uint8_t neighbour[6] = {2, 0, 0, 0, 0, 2};
      std::memcpy(&f[6], neighbour, 6);
      f[12] = 0x08;
      uint8_t* ip = &f[14];
      // The IPv4 header has version 4 with five words of header, total length 29, don't-fragment,
      // TTL 64 and protocol UDP. Its checksum is zero for now, followed by the neighbour as source
      // and the interface address as destination.
      const uint8_t head[20] = {0x45, 0, 0, 29, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 7, 0, 2, 10, 7, 0, 1};
      std::memcpy(ip, head, 20);
      uint32_t sum = 0;
      // This is the ones' complement sum of the ten 16-bit words, folded so carries wrap into the
      // low 16 bits; its complement becomes the header checksum.
      for (int k = 0; k < 20; k += 2) sum += ip[k] << 8 | ip[k + 1];
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      ip[10] = static_cast<uint8_t>(~sum >> 8), ip[11] = static_cast<uint8_t>(~sum);
      uint8_t* udp = ip + 20;
      udp[0] = static_cast<uint8_t>(port >> 8), udp[1] = static_cast<uint8_t>(port);
      // The UDP source port is the flow's port, the destination is 7000 and the length is 9. The
      // UDP checksum stays zero, which IPv4 reads as no checksum.
      udp[2] = 7000 >> 8, udp[3] = 7000 & 0xFF, udp[5] = 9, udp[8] = 'w';
      ASSERT_EQ(dev->write_queue(i % 3, f.data(), f.size(), platform::FrameOffload{}, err),
                static_cast<long>(f.size()))
          << err.message();
    }
    // Sends replies from port 7000 to each flow's port; the test expects each reply on the queue
    // its flow came in on.
    run_in_netns(ns_, [&] {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(s, 0);
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_port = htons(7000);
      own.sin_addr.s_addr = htonl(0x0A070001);
      // Binding gives the replies source port 7000, which the filter below uses to pick them out.
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
      for (int i = 0; i < kSteered; ++i) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(8000 + i));
        to.sin_addr.s_addr = htonl(0x0A070002);
        EXPECT_EQ(::sendto(s, "r", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
      }
      ::close(s);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int steered = 0;
    for (unsigned q = 0; q < c.expected; ++q) {
      long n;
      while ((n = dev->read_queue(q, buf, sizeof buf, off, false, err)) > 0) {
        // Keeps only IPv4 UDP frames from source port 7000; bytes 36 and 37 hold the destination
        // port, which names the flow.
        if (n < 42 || buf[12] != 0x08 || buf[23] != 17 || buf[34] != 7000 >> 8 || buf[35] != (7000 & 0xFF))
          continue;
        // Recovers the flow number from the port: port 8005 is flow 5, which was written on queue
        // 2.
        int i = (buf[36] << 8 | buf[37]) - 8000;
        EXPECT_EQ(static_cast<int>(q), i % 3) << "flow " << i;
        ++steered;
      }
    }
    // Every reply is seen exactly once across all queues.
    EXPECT_EQ(steered, kSteered);
  }
}

// An adapter made the way the product makes it takes a descriptor per queue, yet only one
// device in any process holds it, and it cannot be removed while held. A namesake held in
// another namespace is no holder.
TEST_F(TapDeviceTest, AMadeAdapterOpensWithQueuesButHasOneHolderAndStaysWhileHeld) {
  constexpr char kMade[] = "cvmade0", kMadeGuid[] = "{MADE-ADAPTER}";
  const std::string other = lab_->add_namespace("other");
  std::error_code err;
  // The same name and alias are created in both namespaces so the other namespace holds a
  // namesake.
  for (const std::string& ns : {ns_, other}) {
    std::string made;
    run_in_netns(ns, [&] { err = platform::create_tap_interface(kMade, kMadeGuid, made); });
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(made, kMade);
  }
  auto namesake = platform::make_adapter_device();
  // Holding the namesake in the other namespace must not block anything done in ns_.
  run_in_netns(other, [&] { err = namesake->open(kMadeGuid); });
  ASSERT_FALSE(err) << err.message();

  // Both helpers run inside ns_ and leave their outcome in err, which they also return.
  auto open_made = [&](AdapterDevice& dev, unsigned queues) {
    dev.request_queues(queues);
    run_in_netns(ns_, [&] { err = dev.open(kMadeGuid); });
    return err;
  };
  auto remove_made = [&] {
    run_in_netns(ns_, [&] { err = platform::remove_tap_interface(kMade); });
    return err;
  };
  // Refusals while the interface is held, whichever way a second device asks to attach.
  auto expect_held = [&](const char* by) {
    SCOPED_TRACE(by);
    // Both a single-queue and a multi-queue attach must be refused.
    for (unsigned queues : {1u, 3u}) {
      auto second = platform::make_adapter_device();
      EXPECT_EQ(open_made(*second, queues), std::errc::device_or_resource_busy) << queues << " queues";
      EXPECT_FALSE(second->is_open());
    }
    EXPECT_EQ(remove_made(), std::errc::device_or_resource_busy);
  };

  auto dev = platform::make_adapter_device();
  ASSERT_FALSE(open_made(*dev, 3)) << err.message();
  EXPECT_EQ(dev->queue_count(), 3u);
  expect_held("this process");

  // A child inherits the queues and holds them after this process closes its device.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    // The child blocks until the parent closes its write end, then leaves through _exit, which
    // skips the parent's cleanup.
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(go[0]);
  // With this device closed, only the child's inherited descriptors still hold the interface.
  dev->close();
  expect_held("another process");
  ::close(go[1]);
  // Closing the write end released the child, and once it is reaped its descriptors are gone.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  ASSERT_FALSE(open_made(*dev, 3)) << "released when the holder exits: " << err.message();
  EXPECT_EQ(dev->queue_count(), 3u);
  dev->close();
  // Nothing holds the adapter now, so removal succeeds.
  EXPECT_FALSE(remove_made()) << err.message();
  // The index starts non-zero, so a zero afterward comes from if_nametoindex, which returns 0 for
  // an unknown name.
  unsigned index = 1;
  run_in_netns(ns_, [&] { index = ::if_nametoindex(kMade); });
  EXPECT_EQ(index, 0u) << "removed";
  run_in_netns(other, [&] { index = ::if_nametoindex(kMade); });
  EXPECT_NE(index, 0u) << "the namesake stays";
}

TEST_F(TapDeviceTest, StaticAddressReplacesOldAddressesAndRejectsBadTexts) {
  auto dev = open_tap(ns_, kGuid);
  std::string failed;
  run_in_netns(ns_, [&] {
    // The set_* calls return error codes, so false means success, and failed receives a text on
    // failure.
    EXPECT_FALSE(dev->set_mtu(1400));
    EXPECT_FALSE(dev->set_static_address("10.77.0.1", "255.255.255.0", failed)) << failed;
    // The second address replaces the first, as the checks below show.
    EXPECT_FALSE(dev->set_static_address("10.77.0.2", "255.255.0.0", failed)) << failed;
    EXPECT_FALSE(dev->set_connected());
  });
  std::string addrs = ip({"-4", "-o", "addr", "show", "dev", kTap});
  // A /16 mask gives broadcast 10.77.255.255.
  EXPECT_NE(addrs.find("inet 10.77.0.2/16 brd 10.77.255.255"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("10.77.0.1"), std::string::npos) << addrs;
  std::string link = ip({"-o", "link", "show", "dev", kTap});
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  // set_connected brings the link up.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;

  // The rejected cases are an octet over 255, a mask with non-contiguous bits, an empty mask, an
  // address that reads like an option, and a trailing space.
  struct Bad {
    const char* address;
    const char* netmask;
  } bad[] = {{"10.77.0.300", "255.255.255.0"},
             {"10.77.0.3", "255.0.255.0"},
             {"10.77.0.3", ""},
             {"-h", "255.255.255.0"},
             {"10.77.0.3 ", "255.255.255.0"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.address) + "/" + b.netmask);
    failed.clear();
    std::error_code err;
    run_in_netns(ns_, [&] { err = dev->set_static_address(b.address, b.netmask, failed); });
    EXPECT_EQ(err, std::errc::invalid_argument);
    EXPECT_FALSE(failed.empty());
  }
  EXPECT_EQ(ip({"-4", "-o", "addr", "show", "dev", kTap}), addrs) << "a rejected address changes nothing";
}

TEST_F(TapDeviceTest, KernelAnswersAnArpRequestWrittenToTheDevice) {
  auto dev = open_tap(ns_, kGuid);
  std::string failed;
  run_in_netns(ns_, [&] {
    // The kernel answers ARP only for an address it holds on a link that is up.
    ASSERT_FALSE(dev->set_static_address("10.77.0.1", "255.255.255.0", failed)) << failed;
    ASSERT_FALSE(dev->set_connected());
  });
  uint8_t own[6];
  ASSERT_FALSE(dev->read_mac(own));
  const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x99};
  auto request = arp_request(peer, {10, 77, 0, 99}, {10, 77, 0, 1});
  std::error_code err;
  ASSERT_EQ(dev->write_frame(request.data(), request.size(), err), static_cast<long>(request.size()))
      << err.message();

  auto reply = read_until(*dev, [](const uint8_t* f, long n) {
    // An ARP reply has EtherType 0x0806 and operation 2, whose low byte sits at byte 21.
    return n >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 0x02;
  });
  ASSERT_FALSE(reply.empty()) << "no ARP reply read from the device";
  EXPECT_EQ(std::memcmp(&reply[0], peer, 6), 0) << "reply goes to the asking MAC";
  EXPECT_EQ(std::memcmp(&reply[6], own, 6), 0) << "reply comes from the interface MAC";
  EXPECT_EQ(std::memcmp(&reply[28], "\x0a\x4d\x00\x01", 4), 0) << "sender is 10.77.0.1";

  // A frame longer than the caller's buffer is refused whole, never handed over cut short.
  ASSERT_EQ(dev->write_frame(request.data(), request.size(), err), static_cast<long>(request.size()));
  // A second request draws another reply, which is read into a buffer too small for it.
  uint8_t small[20];
  long n = dev->read_frame(small, sizeof small, err);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, std::errc::message_size) << err.message();

  // Zero length and one byte over kAdapterFrameMax are both refused.
  const uint8_t junk[kAdapterFrameMax + 1] = {};
  for (size_t len : {size_t{0}, sizeof junk}) {
    EXPECT_EQ(dev->write_frame(junk, len, err), -1);
    EXPECT_EQ(err, std::errc::invalid_argument) << len;
  }
}

TEST_F(TapDeviceTest, CancelAndCloseWakeAPendingRead) {
  auto dev = open_tap(ns_, kGuid);  // link down: nothing arrives, the read waits
  auto pending_read = [&] {
    return std::async(std::launch::async, [&] {
      uint8_t buf[kAdapterFrameMax];
      std::error_code err;
      long n = dev->read_frame(buf, sizeof buf, err);
      // A successful read maps to message_size only so it cannot pass for one of the errors
      // expected below.
      return n < 0 ? err : std::make_error_code(std::errc::message_size);
    });
  };

  auto first = pending_read();
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "read must block";
  // Cancel wakes the blocked read without closing the device.
  dev->cancel_read();
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(first.get(), std::errc::operation_canceled);
  EXPECT_TRUE(dev->is_open());

  dev->cancel_read();  // with no read pending, the next read is the one cancelled
  EXPECT_EQ(pending_read().get(), std::errc::operation_canceled);

  auto second = pending_read();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the wait
  dev->close();
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  // Close also wakes the waiting read, which then reports the descriptor as gone.
  EXPECT_EQ(second.get(), std::errc::bad_file_descriptor);

  uint8_t frame[60] = {};
  std::error_code err;
  EXPECT_EQ(dev->read_frame(frame, sizeof frame, err), -1);
  EXPECT_EQ(err, std::errc::bad_file_descriptor);
  EXPECT_EQ(dev->write_frame(frame, sizeof frame, err), -1);
  EXPECT_EQ(err, std::errc::bad_file_descriptor);
}

// Copies frames from one device to the other until either is closed.
std::thread pump(AdapterDevice& from, AdapterDevice& to) {
  // The copy runs until a read fails with anything but message_size; an oversized frame is skipped
  // and copying goes on. Write errors are ignored.
  return std::thread([&from, &to] {
    uint8_t buf[kAdapterFrameMax];
    for (;;) {
      std::error_code err;
      long n = from.read_frame(buf, sizeof buf, err);
      if (n < 0 && err != std::errc::message_size) return;
      if (n > 0) to.write_frame(buf, static_cast<size_t>(n), err);
    }
  });
}

TEST_F(TapDeviceTest, DhcpModeRunsTheClientUntilCloseAndAppliesTheLease) {
  // A DHCP server behind a second TAP, joined to ours by copying frames in both directions.
  std::string srv_ns = lab_->add_namespace("dhcpd");
  // A second TAP in its own namespace is where udhcpd serves addresses.
  lab_->add_tap(srv_ns, "cvsrv", "{SERVER}");
  auto server = open_tap(srv_ns, "{SERVER}");
  std::string failed;
  run_in_netns(srv_ns, [&] {
    ASSERT_FALSE(server->set_static_address("10.20.30.1", "255.255.255.0", failed)) << failed;
  });
  std::string conf = lab_->dir() + "/udhcpd.conf";
  std::ofstream(conf) << "start 10.20.30.100\nend 10.20.30.110\ninterface cvsrv\nlease_file " << lab_->dir()
                      << "/leases\npidfile " << lab_->dir() << "/udhcpd.pid\noption subnet 255.255.255.0\n";
  std::ofstream(lab_->dir() + "/leases").flush();
  auto udhcpd = lab_->start(srv_ns, {"busybox", "udhcpd", "-f", conf});

  auto client = open_tap(ns_, kGuid);
  // Two pumps bridge the TAPs, one for each direction, so DHCP broadcasts cross between the
  // namespaces.
  std::thread to_server = pump(*client, *server);
  std::thread to_client = pump(*server, *client);
  run_in_netns(ns_, [&] { EXPECT_FALSE(client->set_dhcp(failed)) << failed; });
  // set_dhcp must leave exactly one udhcpc on the interface as a child of this process.
  EXPECT_EQ(child_processes_with({"udhcpc", "-i", kTap}).size(), 1u) << "one DHCP client on the interface";

  std::string addrs;
  for (auto end = std::chrono::steady_clock::now() + 3 * kBound; std::chrono::steady_clock::now() < end;) {
    addrs = ip({"-4", "-o", "addr", "show", "dev", kTap});
    if (addrs.find("inet 10.20.30.1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(addrs.find("/24 brd 10.20.30.255"), std::string::npos)
      << addrs << "\nudhcpd: " << udhcpd->output();

  // Closing the client device also ends the pump reading from it.
  client->close();
  EXPECT_TRUE(child_processes_with({"udhcpc", "-i", kTap}).empty()) << "close stops the DHCP client";
  EXPECT_EQ(ip({"-4", "-o", "addr", "show", "dev", kTap}), "") << "the client gave the lease back";
  // Closing the server ends the other pump, so both joins return.
  server->close();
  to_server.join();
  to_client.join();
}

// open_adapter_device end to end: the record, the messages and the interface state.
class OpenAdapterDeviceTest : public TapDeviceTest {
 protected:
  void SetUp() override {
    TapDeviceTest::SetUp();
    // A skipped base SetUp built no lab, so nothing more is set.
    if (IsSkipped()) return;
    // The adapter names choose which TAP open_adapter_device looks for; TearDown clears them so
    // later tests start blank.
    set_adapter_names(kGuid, "");
  }
  void TearDown() override { set_adapter_names("", ""); }

  // Runs open_adapter_device inside the namespace; its result and what it printed.
  std::pair<int, std::string> open_record(AdapterDeviceRecord& rec, const char* mode, const char* address,
                                          const char* netmask) {
    // -2 shows the call inside the namespace never stored a result.
    int rc = -2;
    // Standard output is captured around the call because the checks compare the lines it prints.
    testing::internal::CaptureStdout();
    run_in_netns(ns_, [&] { rc = open_adapter_device(rec, mode, address, netmask); });
    return {rc, testing::internal::GetCapturedStdout()};
  }
};

TEST_F(OpenAdapterDeviceTest, AppliesTheAddressModeAndPrintsTheDeviceLines) {
  struct Case {
    const char* mode;
    const char* address;
    const char* netmask;
    const char* set_line;  // the address outcome line
    const char* inet;      // expected in ip addr (nullptr: no IPv4 address)
    bool dhcp_client;
    std::array<uint8_t, 4> ip_addr;
  } cases[] = {
      {"static",
       "10.77.1.1",
       "255.255.255.0",
       "Device cvtap0 set to 10.77.1.1/255.255.255.0\n",
       "inet 10.77.1.1/24",
       false,
       {10, 77, 1, 1}},
      {"DHCP",
       "10.77.1.2",
       "255.255.0.0",
       "Device cvtap0 set to 10.77.1.2/255.255.0.0\n",
       "inet 10.77.1.2/16",
       false,
       {10, 77, 1, 2}},
      {"dhcp",
       "0.0.0.0",
       "255.255.255.0",
       "Device cvtap0 set to 0.0.0.0/255.255.255.0\n",
       nullptr,
       true,
       {0, 0, 0, 0}},
      {"static",
       "10.77.1.256",
       "255.255.255.0",
       "WARNING: Unable to set device cvtap0 IP address [ip -4 addr add 10.77.1.256 netmask 255.255.255.0 "
       "dev "
       "cvtap0]\n",
       nullptr,
       false,
       {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.address);
    // Clears addresses left by the previous case.
    ip({"-4", "addr", "flush", "dev", kTap});
    AdapterDeviceRecord rec;
    auto [rc, out] = open_record(rec, c.mode, c.address, c.netmask);
    // Even the bad-address case returns 0; its failure shows only in the warning line.
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(adapter_device_is_open(rec));
    EXPECT_EQ(rec.adapter_name, kGuid);
    EXPECT_EQ(rec.connection_name, kTap);
    // 1400 is the MTU every case expects the call to set.
    EXPECT_EQ(rec.mtu, 1400u);
    // ip_addr holds the address bytes as given, or zero when no address was applied.
    EXPECT_EQ(std::memcmp(&rec.ip_addr, c.ip_addr.data(), 4), 0);
    const uint8_t* m = rec.mac;
    char open_line[200];
    std::snprintf(
        open_line, sizeof open_line,
        "Open device [name=%s][ip=%s][ifName=cvtap0][MTU=1400][mac=%02X:%02X:%02X:%02X:%02X:%02X]\n", kGuid,
        c.address, m[0], m[1], m[2], m[3], m[4], m[5]);
    EXPECT_EQ(out, std::string(open_line) + "Setting cvtap0 device address...\n" + c.set_line);

    std::string addrs = ip({"-4", "-o", "addr", "show", "dev", kTap});
    if (c.inet) {
      EXPECT_NE(addrs.find(c.inet), std::string::npos) << addrs;
    }
    std::string link = ip({"-o", "link", "show", "dev", kTap});
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    EXPECT_EQ(child_processes_with({"udhcpc", "-i", kTap}).size(), c.dhcp_client ? 1u : 0u);

    close_adapter_device(rec);
    EXPECT_FALSE(adapter_device_is_open(rec));
    // close_adapter_device also stops any DHCP client the open started.
    EXPECT_TRUE(child_processes_with({"udhcpc", "-i", kTap}).empty());
  }
}

TEST_F(OpenAdapterDeviceTest, FailsWhenTheAdapterIsMissingOrAlreadyHeld) {
  AdapterDeviceRecord first, second;
  ASSERT_EQ(open_record(first, "static", "10.77.2.1", "255.255.255.0").first, 0);
  // The first record still holds the TAP, so the second open finds no usable device and prints the
  // same line as a missing one.
  auto [rc, out] = open_record(second, "static", "10.77.2.1", "255.255.255.0");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "No tap device found!\n");
  EXPECT_FALSE(adapter_device_is_open(second));
  close_adapter_device(first);

  // No interface carries this name.
  set_adapter_names("{NOT-THERE}", "");
  std::tie(rc, out) = open_record(second, "static", "10.77.2.1", "255.255.255.0");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "No tap device found!\n");

  // The buffers keep at most 999 characters.
  set_adapter_names(std::string(1500, 'g'), std::string(1000, 'c'));
  // Both the 1500- and the 1000-character names are cut to kAdapterNameMax.
  EXPECT_EQ(adapter_guid_text().size(), kAdapterNameMax);
  EXPECT_EQ(connection_name_text().size(), kAdapterNameMax);
}

}  // namespace
}  // namespace cvpn
