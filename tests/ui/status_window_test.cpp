/*
 * Checks StatusWindow against the desktop fixture's recording system: the rows it builds from the
 * status cache's peers, the LAN and WAN pings on the selected rows, the menu commands and the ping
 * payload. The LAN ping uses the tap address as its source, while the WAN ping has an empty source
 * and targets the host part of the peer's endpoint.
 */
#include "ui/status_window.h"

#include <ctime>

#include "tests/ui/desktop_fixture.h"

namespace cvpn::ui::test {
namespace {

class StatusWindowTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    system.status.tap_address = L"10.20.30.1";
    // AAECAwQF is 00:01:02:03:04:05.
    system.status.peers = {{"VirtualLan", "203.0.113.9:7654", "10.20.30.2", "AAECAwQF\r\n", "0"},
                           {"VirtualLan", "198.51.100.7:40000", "", "not base64!", "x"}};
  }
};

TEST_F(StatusWindowTest, RowsShowEveryPeerInSevenColumns) {
  StatusWindow window(desktop);
  window.Refresh();
  ASSERT_EQ(window.rows().size(), 2u);
  const StatusRow& first = window.rows()[0];
  EXPECT_EQ(first[0], L"1");
  EXPECT_EQ(first[1], L"00:01:02:03:04:05");
  EXPECT_EQ(first[2], L"VirtualLan");
  EXPECT_EQ(first[3], L"203.0.113.9:7654");
  EXPECT_EQ(first[4], L"10.20.30.2");
  // The expected time column is epoch 0 in local time as HH:MM:SS, so the check holds in any time
  // zone.
  std::time_t zero = 0;
  std::tm local = *std::localtime(&zero);
  wchar_t expected[16];
  std::swprintf(expected, 16, L"%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  EXPECT_EQ(first[5], expected);
  EXPECT_EQ(first[6], L"");
  EXPECT_EQ(window.rows()[1][0], L"2");
  EXPECT_EQ(window.rows()[1][1], L"not base64!");
  EXPECT_EQ(window.rows()[1][5], L"");
  EXPECT_EQ(system.status_renders, 1);  // the refresh reloads the status through the main text
}

TEST_F(StatusWindowTest, PingsSelectedRowsAndSkipsRowsWithoutTheAddress) {
  system.ping = [](const std::string&, const std::string& target) -> std::optional<unsigned> {
    if (target == "10.20.30.2") return 3u;
    return std::nullopt;
  };
  StatusWindow window(desktop);
  window.Refresh();
  // Row index 7 does not exist and is skipped, and row 1 has no LAN address, so only row 0 is
  // pinged.
  EXPECT_TRUE(window.Command(status_menu::kLanPing, {0, 1, 7}));
  EXPECT_EQ(window.rows()[0][6], L"3ms");
  EXPECT_EQ(window.rows()[1][6], L"");  // no LAN address: untouched
  EXPECT_TRUE(window.Command(status_menu::kWanPing, {1}));
  EXPECT_EQ(window.rows()[1][6], L"Failed");
  EXPECT_EQ(system.pings, (std::vector<std::pair<std::string, std::string>>{{"10.20.30.1", "10.20.30.2"},
                                                                            {"", "198.51.100.7"}}));
}

TEST_F(StatusWindowTest, MenuCommandsAndTheEmptyList) {
  system.status.peers.clear();
  StatusWindow window(desktop);
  EXPECT_TRUE(window.Command(status_menu::kRefresh, {}));
  EXPECT_TRUE(window.rows().empty());
  EXPECT_TRUE(window.Command(status_menu::kAdapters, {}));
  EXPECT_TRUE(window.Command(status_menu::kDevices, {}));
  // An unknown command id is reported as not handled.
  EXPECT_FALSE(window.Command(999, {}));
  // Adapters opens control-panel item 0 and Devices opens item 1.
  EXPECT_EQ(system.control_panel, (std::vector<int>{0, 1}));
}

TEST(PingPayload, IsDataBufferWithItsZeroThenZeros) {
  auto data = PingPayload();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data())), "Data Buffer");
  // The payload starts with "Data Buffer" and its terminating zero at index 11, and every byte
  // after that is zero.
  for (size_t i = 11; i < data.size(); ++i) EXPECT_EQ(data[i], 0) << i;
}

}  // namespace
}  // namespace cvpn::ui::test
