// ICMP echo in a namespace of its own: the ping socket when the system allows it, the raw
// socket otherwise, time-outs and cancellation.
#include "platform/ping.h"

#include <gtest/gtest.h>

#include "platform/event.h"
#include "tests/support/netns.h"

namespace cvpn::platform {
namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};
const uint8_t kServer[4] = {10, 20, 30, 1};
const uint8_t kNobody[4] = {10, 20, 30, 77};
const char kData[32] = "Data Buffer";

class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CVPN_REQUIRE_ROOT();
    ns_ = lab_.add_namespace("ping");
    // A LAN interface where nobody answers but this machine's own a.b.c.1.
    lab_.must_run(ns_, {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    lab_.must_run(ns_, {"ip", "addr", "add", "10.20.30.1/24", "dev", "lan0"});
    lab_.must_run(ns_, {"ip", "link", "set", "lan0", "up"});
    lab_.must_run(ns_, {"ip", "link", "set", "lan1", "up"});
  }
  test::NetnsLab lab_;
  std::string ns_;
};

TEST_F(PingTest, RawSocketWhenPingSocketsAreRefusedPingSocketWhenAllowed) {
  // A fresh namespace refuses ping sockets to every group: root falls back to a raw socket.
  test::run_in_netns(ns_, [&] {
    IcmpEcho echo;
    ASSERT_FALSE(echo.open(kServer, "lan0"));
    EXPECT_TRUE(echo.is_raw());
    EXPECT_FALSE(echo.echo(kServer, kData, sizeof kData, 2000));
    EXPECT_EQ(echo.echo(kNobody, kData, sizeof kData, 300), std::errc::timed_out);
    EXPECT_FALSE(echo.echo(kServer, kData, sizeof kData, 2000)) << "a later reply is still matched";
  });
  lab_.must_run(ns_, {"sh", "-c", "echo 0 2147483647 > /proc/sys/net/ipv4/ping_group_range"});
  test::run_in_netns(ns_, [&] {
    IcmpEcho echo;
    ASSERT_FALSE(echo.open(kLoopback));
    EXPECT_FALSE(echo.is_raw());
    EXPECT_FALSE(echo.echo(kLoopback, kData, sizeof kData, 2000));
    ASSERT_FALSE(echo.open(kServer, "lan0"));
    EXPECT_FALSE(echo.echo(kServer, kData, sizeof kData, 2000));
    EXPECT_EQ(echo.echo(kNobody, kData, sizeof kData, 300), std::errc::timed_out);
  });
}

TEST_F(PingTest, ASourceThatIsNotLocalLeavesTheChoiceToTheSystem) {
  test::run_in_netns(ns_, [&] {
    IcmpEcho echo;
    const uint8_t elsewhere[4] = {192, 168, 77, 1};
    ASSERT_FALSE(echo.open(elsewhere));
    EXPECT_FALSE(echo.echo(kLoopback, kData, sizeof kData, 2000));
  });
}

TEST_F(PingTest, CancelEndsTheWaitAndClosedEndpointsRefuse) {
  test::run_in_netns(ns_, [&] {
    IcmpEcho echo;
    ASSERT_FALSE(echo.open(kServer));
    Event cancel{Event::Reset::Manual};
    cancel.set();
    EXPECT_EQ(echo.echo(kNobody, kData, sizeof kData, 60000, &cancel), std::errc::operation_canceled);
    echo.close();
    EXPECT_FALSE(echo.is_open());
    EXPECT_EQ(echo.echo(kServer, kData, sizeof kData, 100), std::errc::bad_file_descriptor);
  });
}

}  // namespace
}  // namespace cvpn::platform
