// wait_any over events and sockets on Windows, where a socket is waited on through an event
// that only says a datagram arrived at some point: readiness must follow what is queued.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/socket.h"
#include "tests/support/udp_peer.h"

namespace cvpn::platform {
namespace {

class SocketWait : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code err;
    sock = udp_open(0, 0x7F000001, err);
    ASSERT_NE(sock, kInvalidSocket) << err.message();
  }
  void TearDown() override { close_socket(sock); }
  int wait(int timeout_ms) {
    Waitable items[2] = {Waitable::of(stop), Waitable::socket(sock)};
    return wait_any(items, timeout_ms);
  }
  long receive() {
    uint8_t buf[64];
    NetAddress from;
    std::error_code err;
    return udp_recv_from(sock, buf, sizeof buf, from, err);
  }
  Event stop{Event::Reset::Manual};
  SocketHandle sock = kInvalidSocket;
  test::UdpPeer peer;
};

TEST_F(SocketWait, ReadinessFollowsTheQueueNotTheArrivalSignal) {
  EXPECT_EQ(wait(50), kWaitTimeout);

  // Two datagrams (one of them empty) queued before the wait: reported until both are read.
  peer.send_to(local_port(sock), std::vector<uint8_t>{1, 2, 3});
  peer.send_to(local_port(sock), std::vector<uint8_t>{});
  EXPECT_EQ(wait(2000), 1);
  EXPECT_EQ(wait(2000), 1) << "a wait that reads nothing reports the socket again";
  EXPECT_EQ(receive(), 3);
  EXPECT_EQ(wait(2000), 1) << "the empty datagram is still queued";
  EXPECT_EQ(receive(), 0);
  EXPECT_EQ(wait(50), kWaitTimeout) << "nothing queued: the old arrival signal must not wake the wait";
  std::error_code err;
  uint8_t buf[4];
  NetAddress from;
  EXPECT_EQ(udp_recv_from(sock, buf, sizeof buf, from, err), -1);
  EXPECT_EQ(err, std::errc::operation_would_block);

  // A datagram arriving during the wait wakes it.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.send_to(local_port(sock), std::vector<uint8_t>{9});
  });
  EXPECT_EQ(wait(5000), 1);
  late.join();
  EXPECT_EQ(receive(), 1);

  // An event before the socket in the list is reported first, and a manual-reset one stays set.
  peer.send_to(local_port(sock), std::vector<uint8_t>{7});
  stop.set();
  EXPECT_EQ(wait(2000), 0);
  EXPECT_EQ(wait(2000), 0);
  stop.reset();
  EXPECT_EQ(wait(2000), 1);
}

TEST(EventWait, AnAutoResetEventWakesOneWaitAndIsConsumed) {
  Event e;
  e.set();
  Waitable items[1] = {Waitable::of(e)};
  EXPECT_EQ(wait_any(items, 0), 0);
  EXPECT_EQ(wait_any(items, 50), kWaitTimeout);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.set();
  });
  EXPECT_TRUE(e.wait(5000));
  setter.join();
  EXPECT_FALSE(e.try_consume());
}

TEST(UdpOpen, APortHeldByOneSocketCannotBeBoundBesideIt) {
  std::error_code err;
  SocketHandle a = udp_open(0, 0x7F000001, err);
  ASSERT_NE(a, kInvalidSocket);
  SocketHandle b = udp_open(local_port(a), 0x7F000001, err);
  EXPECT_EQ(b, kInvalidSocket);
  EXPECT_EQ(err, std::errc::address_in_use);
  close_socket(a);
}

}  // namespace
}  // namespace cvpn::platform
