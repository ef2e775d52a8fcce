// The flows on the Qt screen: main dialogs, the driver choice and the Status window driven by
// button and menu ids, with the recording command runner behind them.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>

#include "control/dispatcher.h"
#include "tests/ui/desktop_fixture.h"
#include "ui/qt/qt_status_window.h"
#include "ui/qt/qt_task_dialog.h"
#include "ui/qt/qt_views.h"

namespace cvpn::ui::qt {
namespace {

// Wires a Desktop to the real Qt views in the same way as DesktopTest, with the members declared
// before desktop so they are built first. TearDown here resets only the run mode.
class QtDesktop : public ::testing::Test {
 protected:
  QtDesktop() : desktop(views, system) {
    system.documents_dir = dir.file("Documents");
    system.desktop = &desktop;
  }
  void SetUp() override { control::SetRunMode(0); }
  void TearDown() override { control::SetRunMode(0); }

  // Each task dialog, in the order they show, gets the next script.
  void Script(std::vector<std::function<void(QtTaskDialog&)>> scripts) {
    // Each task dialog that QtViews shows calls on_task_dialog, which runs the next stored script.
    // The ASSERT fails the test if more dialogs show than were scripted. The scripts live in the
    // fixture, so they outlive this call.
    scripts_ = std::move(scripts);
    views.on_task_dialog = [this](QtTaskDialog& d) {
      ASSERT_LT(next_, scripts_.size());
      scripts_[next_++](d);
    };
  }

  cvpn::test::TempDir dir;
  QtViews views;
  test::RecordingSystem system;
  Desktop desktop;
  std::vector<std::function<void(QtTaskDialog&)>> scripts_;
  size_t next_ = 0;
};

// The Server mode click runs the start commands while the dialog stays open, and the verification
// click then closes it with kToggleMode. In the label, the content's line breaks appear as <br>.
TEST_F(QtDesktop, SimpleMainStartsTheServerByClickAndTogglesToAdvanced) {
  Script({[](QtTaskDialog& d) {
    EXPECT_TRUE(d.ContentLabel()->text().startsWith("VPN Client/Server for Linux.<br><br>simple status"));
    d.Button(ids::kServerMode)->click();
    d.Verification()->click();
  }});
  EXPECT_EQ(desktop.ShowSimpleMain(), kToggleMode);
  EXPECT_TRUE(desktop.advanced);
  EXPECT_EQ(system.Commands(),
            (std::vector<std::wstring>{L"com register", L"server start 10.0.0.5 7654", L"driver start",
                                       L"client start \"Client\" 10.0.0.5 7654 10.20.30.1 VirtualLan ",
                                       L"dhcp start 10.20.30.0"}));
}

// Clicking Driver opens the driver choice as the second dialog, inside the first script. Its
// "Select an existing driver" button offers tap_instances through menu_chooser, and answer 0
// starts that adapter by name. Cancel then closes the main dialog.
TEST_F(QtDesktop, AdvancedDriverButtonOpensTheChoiceAndStartsTheSelectedAdapter) {
  desktop.advanced = true;
  system.tap_instances = {L"TAP\\{AAA}"};
  views.menu_chooser = [](const std::vector<std::wstring>& items) -> std::optional<size_t> {
    EXPECT_EQ(items, std::vector<std::wstring>{L"TAP\\{AAA}"});
    return 0;
  };
  Script({[](QtTaskDialog& d) {
            d.Button(ids::kDriver)->click();
            d.Button(kIdCancel)->click();
          },
          [](QtTaskDialog& d) {
            EXPECT_EQ(d.Button(ids::kSelectDriver)->text(), "Select an existing driver");
            d.Button(ids::kSelectDriver)->click();
          }});
  EXPECT_EQ(desktop.ShowAdvancedMain(), kLeaveLoop);
  EXPECT_EQ(system.lines, (std::vector<test::Line>{{L"driver start TAP\\{AAA}", L"Starting driver..."},
                                                   {L"driver start", L"Starting driver..."}}));
}

// The status window lists one row per peer. A LAN ping goes from tap_address to the peer's virtual
// address, and a WAN ping goes from an empty source to the WAN host with its port dropped.
TEST_F(QtDesktop, StatusWindowListsPeersAndPingsTheSelection) {
  system.status.tap_address = L"10.20.30.1";
  system.status.peers = {{"VirtualLan", "203.0.113.9:7654", "10.20.30.2", "AAECAwQF", "0"},
                         {"VirtualLan", "198.51.100.7:40000", "10.20.30.3", "AAECAwQG", "0"}};
  system.ping = [](const std::string&, const std::string& target) -> std::optional<unsigned> {
    if (target == "10.20.30.2") return 1u;
    return std::nullopt;
  };
  views.on_status_window = [](QtStatusWindow& w) {
    QTableWidget* table = w.table();
    ASSERT_EQ(table->columnCount(), 7);
    EXPECT_EQ(table->horizontalHeaderItem(3)->text(), "WAN IP");
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 1)->text(), "00:01:02:03:04:05");
    EXPECT_EQ(table->columnWidth(6), 70);
    EXPECT_GE(table->columnWidth(1), table->horizontalHeader()->sectionSizeHint(1));
    // A ping reply of 1 shows as "1ms" and no reply shows as "Failed". Each ping writes only the
    // selected row, and Refresh clears the ping column.
    w.Select({0});
    w.Command(status_menu::kLanPing);
    EXPECT_EQ(table->item(0, 6)->text(), "1ms");
    w.Select({1});
    w.Command(status_menu::kWanPing);
    EXPECT_EQ(table->item(1, 6)->text(), "Failed");
    EXPECT_EQ(table->item(0, 6)->text(), "1ms");
    w.Command(status_menu::kRefresh);
    EXPECT_EQ(table->item(0, 6)->text(), "");
    w.close();
  };
  desktop.advanced = true;
  Script({[](QtTaskDialog& d) {
    d.Button(ids::kStatus)->click();
    d.Button(kIdCancel)->click();
  }});
  desktop.ShowAdvancedMain();
  EXPECT_EQ(system.pings, (std::vector<std::pair<std::string, std::string>>{{"10.20.30.1", "10.20.30.2"},
                                                                            {"", "198.51.100.7"}}));
  EXPECT_EQ(system.peer_list_signals, 1);
}

}  // namespace
}  // namespace cvpn::ui::qt

namespace cvpn::ui::qt {
namespace {

// In run mode 4 the dialog is never made visible. The single shot, fired 500 ms into the dialog's
// run, records that and raises the flag. The dialog then closes, clears the flag and sends the
// portable closing commands.
TEST_F(QtDesktop, HiddenProcessKeepsItsMainDialogUnseenAndClosesAfterPortableOff) {
  control::SetRunMode(4);
  bool seen_hidden = false;
  Script({[&](QtTaskDialog& d) {
    QTimer::singleShot(500, &d, [&] {
      seen_hidden = !d.IsVisible();
      control::PortableOffRequested = true;  // as a portableoff command does
    });
  }});
  EXPECT_EQ(desktop.ShowSimpleMain(), kLeaveLoop);
  EXPECT_TRUE(seen_hidden);
  EXPECT_FALSE(control::PortableOffRequested);
  EXPECT_EQ(system.Commands(), (std::vector<std::wstring>{L"dhcp stop", L"client stop", L"server stop"}));
}

}  // namespace
}  // namespace cvpn::ui::qt
