// IP Helper on this machine: the interface list, ICMP echo over loopback, and the TAP adapter
// list that stays empty (and error-free) where no TAP-Windows adapter is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/event.h"
#include "platform/ping.h"
#include "platform/tap_admin.h"

namespace cvpn::platform {
namespace {

TEST(IpHelper, ListsTheLoopbackInterfaceWithItsAddress) {
  std::error_code err;
  auto interfaces = list_interface_addresses(err);
  ASSERT_FALSE(err) << err.message();
  auto loopback = std::find_if(interfaces.begin(), interfaces.end(), [](const InterfaceAddresses& i) {
    return std::any_of(i.addresses.begin(), i.addresses.end(),
                       [](const IpAddress& a) { return a.text == "127.0.0.1"; });
  });
  ASSERT_NE(loopback, interfaces.end());
  EXPECT_TRUE(loopback->loopback);
  EXPECT_FALSE(loopback->name.empty());
  for (const auto& i : interfaces)
    for (const auto& a : i.addresses) {
      EXPECT_TRUE(a.family == 4 || a.family == 6) << a.text;
      if (a.family == 4) EXPECT_EQ(a.text.find(':'), std::string::npos) << a.text;
    }

  // A separate error code keeps these checks apart from err: with no TAP adapter installed, the
  // list comes back empty with no error, while the lookup by GUID reports no_such_device.
  std::error_code tap_err;
  EXPECT_TRUE(list_tap_interfaces(tap_err).empty());
  EXPECT_FALSE(tap_err) << tap_err.message();
  find_tap_by_guid("{00000000-0000-0000-0000-000000000000}", tap_err);
  EXPECT_EQ(tap_err, std::errc::no_such_device);
}

// One IcmpEcho is opened toward loopback and reused for every call: a small payload echoes, a
// 1025-byte one is refused with invalid_argument, and an Event that starts set and resets itself
// cancels exactly one call.
TEST(IpHelper, EchoAnswersOnLoopbackAndHonoursLimitsAndCancel) {
  const uint8_t loopback[4] = {127, 0, 0, 1};
  IcmpEcho echo;
  ASSERT_FALSE(echo.open(loopback));
  EXPECT_TRUE(echo.is_open());
  const char data[] = "corvane";
  EXPECT_FALSE(echo.echo(loopback, data, sizeof data, 2000));

  std::vector<char> big(1025, 'x');
  EXPECT_EQ(echo.echo(loopback, big.data(), big.size(), 2000), std::errc::invalid_argument);

  Event cancel(Event::Reset::Auto, true);
  EXPECT_EQ(echo.echo(loopback, data, sizeof data, 2000, &cancel), std::errc::operation_canceled);
  EXPECT_FALSE(echo.echo(loopback, data, sizeof data, 2000, &cancel)) << "the cancel was consumed";

  echo.close();
  EXPECT_FALSE(echo.is_open());
  EXPECT_EQ(echo.echo(loopback, data, sizeof data, 100), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace cvpn::platform
