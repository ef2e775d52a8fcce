/*
 * Tests the Desktop's start dialog, main dialogs, mode buttons and window loop through scripted
 * views and a recording system. Each views.dialogs entry is the list of actions fed to one dialog,
 * taken in the order the dialogs show, and views.forms answers property forms the same way. The
 * recording system keeps the engine command lines, elevated verbs, sleeps and counters. Each test
 * sets the run mode, and sometimes elevation, reachability or status fields, then checks the loop
 * action returned (kShowAgain, kLeaveLoop, kToggleMode) against what was recorded.
 */
#include "tests/ui/desktop_fixture.h"

namespace cvpn::ui::test {
namespace {

using StartDialog = DesktopTest;

// Install Service runs the elevated verb "service installstart", waits 3000 ms once and returns
// kShowAgain so the loop shows the start dialog again; it sends no engine command lines.
TEST_F(StartDialog, InstallServiceRunsTheElevatedVerbAndShowsTheLoopAgain) {
  views.dialogs.push_back({Click(ids::kInstallService)});
  EXPECT_EQ(desktop.ShowStartDialog(), kShowAgain);
  EXPECT_EQ(views.shown[0].main_icon, TaskIcon::Shield);
  EXPECT_EQ(system.elevated_runs, (std::vector<std::vector<std::string>>{{"service", "installstart"}}));
  EXPECT_EQ(system.sleeps, std::vector<int>{3000});
  EXPECT_TRUE(system.lines.empty());
}

// When elevated, Run portable sets up portable mode in this process and switches the run mode to
// 1, so the next main dialog runs portable.
TEST_F(StartDialog, RunPortableSetsUpHereWhenElevatedElseRestartsElevated) {
  system.elevated = true;
  views.dialogs.push_back({Click(ids::kRunPortable)});
  EXPECT_EQ(desktop.ShowStartDialog(), kShowAgain);
  EXPECT_EQ(views.shown[0].main_icon, TaskIcon::Application);
  EXPECT_EQ(system.portable_setups, 1);
  EXPECT_EQ(control::RunMode(), 1);

  // When not elevated in mode 0, the same click runs the elevated "portable" verb and leaves the
  // loop. Mode 2 runs "portablehide" and mode 4 sets up here. views.shown stays at 2, which shows
  // that both modes act without showing the dialog.
  control::SetRunMode(0);
  system.elevated = false;
  views.dialogs.push_back({Click(ids::kRunPortable)});
  EXPECT_EQ(desktop.ShowStartDialog(), kLeaveLoop);
  control::SetRunMode(2);  // hidden: taken without the dialog
  EXPECT_EQ(desktop.ShowStartDialog(), kLeaveLoop);
  control::SetRunMode(4);  // local names: set up here without elevation
  EXPECT_EQ(desktop.ShowStartDialog(), kShowAgain);
  EXPECT_EQ(system.elevated_runs, (std::vector<std::vector<std::string>>{{"portable"}, {"portablehide"}}));
  EXPECT_EQ(system.portable_setups, 2);
  EXPECT_EQ(views.shown.size(), 2u);

  // Cancel on the start dialog leaves the loop.
  control::SetRunMode(0);
  views.dialogs.push_back({Click(kIdCancel)});
  EXPECT_EQ(desktop.ShowStartDialog(), kLeaveLoop);
}

// Both the start dialog and the simple main dialog carry the update footer with a warning icon
// while an update is pending.
TEST_F(StartDialog, FooterWarnsOfAPendingUpdate) {
  desktop.update_pending = true;
  desktop.ShowStartDialog();
  desktop.ShowSimpleMain();
  for (const auto& config : views.shown) {
    EXPECT_EQ(config.footer, kUpdateFooter);
    EXPECT_EQ(config.footer_icon, TaskIcon::Warning);
  }
}

using MainDialogs = DesktopTest;

// The content is the banner, a blank line, then the status text. The simple dialog offers an
// unchecked "Advanced mode" box and asks for the callback timer.
TEST_F(MainDialogs, ShowTheBannerAndStatusAndRefreshEveryFiveSecondsWhenAsked) {
  views.dialogs.push_back({Click(kIdCancel)});
  desktop.ShowSimpleMain();
  EXPECT_EQ(views.contents[0], L"VPN Client/Server for Linux.\r\n\r\nsimple status");
  EXPECT_EQ(views.shown[0].verification_text, L"Advanced mode");
  EXPECT_FALSE(views.shown[0].verification_checked);
  EXPECT_TRUE(views.shown[0].callback_timer);

  // The second call adds no timer, because only one refresh is pending at a time. The one timer
  // waits 5000 ms, and firing it renders the status once more.
  desktop.ScheduleRefresh();
  desktop.ScheduleRefresh();  // one pending refresh at a time
  ASSERT_EQ(views.timers.size(), 1u);
  EXPECT_EQ(views.timers[0].first, 5000);
  // The render count is taken relative to this value, so renders made while the dialog was showing
  // don't affect the check.
  const int before = system.status_renders;
  views.timers[0].second();
  EXPECT_EQ(system.status_renders, before + 1);
}

// Ticking the box returns kToggleMode and flips desktop.advanced both ways. The advanced dialog
// shows the box checked and has no callback timer. No command line is sent, so the engines keep
// running across the switch.
TEST_F(MainDialogs, AdvancedModeCheckBoxTogglesTheDialogKeepingServicesRunning) {
  views.dialogs.push_back({Check()});
  EXPECT_EQ(desktop.ShowSimpleMain(), kToggleMode);
  EXPECT_TRUE(desktop.advanced);
  views.dialogs.push_back({Check()});
  EXPECT_EQ(desktop.ShowAdvancedMain(), kToggleMode);
  EXPECT_FALSE(desktop.advanced);
  EXPECT_TRUE(views.shown[1].verification_checked);
  EXPECT_FALSE(views.shown[1].callback_timer);
  EXPECT_TRUE(system.lines.empty());
}

// In run mode 0, closing sends nothing. In mode 1 (portable), closing stops DHCP, the client and
// the server, in that order. Only the client stop carries a text with its Line.
TEST_F(MainDialogs, ClosingStopsTheEnginesOnlyInPortableModes) {
  views.dialogs.push_back({Click(kIdCancel)});
  EXPECT_EQ(desktop.ShowAdvancedMain(), kLeaveLoop);
  EXPECT_TRUE(system.lines.empty());

  control::SetRunMode(1);
  views.dialogs.push_back({Click(kIdCancel)});
  EXPECT_EQ(desktop.ShowSimpleMain(), kLeaveLoop);
  EXPECT_EQ(system.lines,
            (Lines{{L"dhcp stop", L""}, {L"client stop", L"Stopping client..."}, {L"server stop", L""}}));
}

// In service mode, the Service button asks to uninstall with No as the default. After No the main
// dialog stays open, and the scripted Cancel then leaves the loop with nothing run.
TEST_F(MainDialogs, ServiceButtonUninstallsAfterYesInServiceModeOnly) {
  desktop.advanced = true;
  views.dialogs.push_back({Click(ids::kService), Click(kIdCancel)});
  views.dialogs.push_back({Click(kIdNo)});
  EXPECT_EQ(desktop.ShowAdvancedMain(), kLeaveLoop);
  EXPECT_EQ(views.shown[1].main_instruction, L"Uninstall the service and exit CVPN?");
  EXPECT_EQ(views.shown[1].default_button, kIdNo);
  EXPECT_TRUE(system.lines.empty());

  // With Yes, Service stops DHCP, client, server and driver, runs the elevated "service
  // stopuninstall" and waits 3000 ms. The main dialog then closes with kShowAgain, so its script
  // needs no Cancel.
  views.dialogs.push_back({Click(ids::kService)});
  views.dialogs.push_back({Click(kIdYes)});
  EXPECT_EQ(desktop.ShowAdvancedMain(), kShowAgain);
  EXPECT_EQ(system.lines, (Lines{{L"dhcp stop", L""},
                                 {L"client stop", L"Stopping client..."},
                                 {L"server stop", L""},
                                 {L"driver stop", L"Stopping driver..."}}));
  EXPECT_EQ(system.elevated_runs, (std::vector<std::vector<std::string>>{{"service", "stopuninstall"}}));
  EXPECT_EQ(system.sleeps, std::vector<int>{3000});

  // In portable mode, Service only reports that the process is already portable. The three lines
  // seen are the ones the Cancel close sends in mode 1.
  control::SetRunMode(1);
  system.lines.clear();
  views.dialogs.push_back({Click(ids::kService), Click(kIdCancel)});
  views.dialogs.push_back({Click(kIdOk)});
  EXPECT_EQ(desktop.ShowAdvancedMain(), kLeaveLoop);
  // back() is used because the message is the last dialog shown, after the main dialog.
  EXPECT_EQ(views.shown.back().main_instruction, L"You are already running in portable mode.");
  EXPECT_EQ(system.lines.size(), 3u);  // only the closing lines
}

// In mode 4 the simple dialog is hidden. The first Tick does nothing, the scripted action sets the
// flag, and the next Tick closes the dialog with kLeaveLoop and the three portable closing lines.
TEST_F(MainDialogs, HiddenSimpleDialogHidesAndClosesAfterPortableOff) {
  control::SetRunMode(4);
  views.dialogs.push_back({Tick(), Do([] { control::PortableOffRequested = true; }), Tick()});
  EXPECT_EQ(desktop.ShowSimpleMain(), kLeaveLoop);
  EXPECT_TRUE(views.hidden[0]);
  EXPECT_EQ(system.lines.size(), 3u);  // the portable closing lines

  // In a shown mode the timer ignores the flag, so the dialog stays visible until the scripted
  // kIdHidden click closes it.
  control::SetRunMode(1);  // shown modes ignore the timer
  control::PortableOffRequested = true;
  views.dialogs.push_back({Tick(), Click(kIdHidden)});
  desktop.ShowSimpleMain();
  EXPECT_FALSE(views.hidden[1]);
}

// The "status" link opens the status window and signals the peer list once. Any other link target
// is passed to the system to open.
TEST_F(MainDialogs, StatusLinkOpensTheStatusWindowOtherLinksTheDesktop) {
  desktop.advanced = true;
  views.dialogs.push_back({Link(L"status"), Link(L"https://example.org/help"), Click(kIdCancel)});
  desktop.ShowAdvancedMain();
  EXPECT_EQ(views.status_windows, 1);
  EXPECT_EQ(system.peer_list_signals, 1);
  EXPECT_EQ(system.opened, std::vector<std::wstring>{L"https://example.org/help"});
}

using SimpleMain = DesktopTest;

// With nothing running, Server mode registers, starts the server, the driver (with its text), a
// client against the local server, and DHCP. It shows no form and no further dialog.
TEST_F(SimpleMain, ServerModeStartsServerDriverClientAndDhcp) {
  views.dialogs.push_back({Click(ids::kServerMode), Click(kIdCancel)});
  desktop.ShowSimpleMain();
  EXPECT_EQ(system.lines, (Lines{{L"com register", L""},
                                 {L"server start 10.0.0.5 7654", L""},
                                 {L"driver start", L"Starting driver..."},
                                 {L"client start \"Client\" 10.0.0.5 7654 10.20.30.1 VirtualLan ", L""},
                                 {L"dhcp start 10.20.30.0", L""}}));
  EXPECT_TRUE(views.documents.empty());  // no form in simple mode with a local server
  EXPECT_EQ(views.shown.size(), 1u);
}

// With every engine running, Server mode stops them all after registering. The order is DHCP,
// client, driver, then server.
TEST_F(SimpleMain, ServerModeWhileTheServerRunsStopsEverything) {
  ServerRuns(), ClientRuns(L"10.20.30.1"), DriverRuns();
  system.status.dhcp_running = true;
  views.dialogs.push_back({Click(ids::kServerMode), Click(kIdCancel)});
  desktop.ShowSimpleMain();
  EXPECT_EQ(system.lines, (Lines{{L"com register", L""},
                                 {L"dhcp stop", L""},
                                 {L"client stop", L"Stopping client..."},
                                 {L"driver stop", L"Stopping driver..."},
                                 {L"server stop", L""}}));
}

// Client mode starts the driver before the client. In simple mode the form's first group shows
// only three rows, and the host typed into row 1 reaches the client start line with address
// 0.0.0.0.
TEST_F(SimpleMain, ClientModeStartsDriverAndClientFromTheShortForm) {
  views.dialogs.push_back({Click(ids::kClientMode), Click(kIdCancel)});
  views.forms.push_back([](PropertyForm& form) {
    auto& rows = form.groups().at(0).rows;
    EXPECT_EQ(rows.size(), 3u);  // IP, LAN name and password are hidden
    PropertyForm::SetText(rows.at(1), "vpn.example.net");
    return kIdOk;
  });
  desktop.ShowSimpleMain();
  EXPECT_EQ(system.lines, (Lines{{L"com register", L""},
                                 {L"driver start", L"Starting driver..."},
                                 {L"client start \"alice\" vpn.example.net 7654 0.0.0.0 VirtualLan ", L""}}));
}

// Cancelling the client form stops the driver that was started for it, leaving no client line.
TEST_F(SimpleMain, ClientModeCancelledStopsTheDriverItStarted) {
  views.dialogs.push_back({Click(ids::kClientMode), Click(kIdCancel)});
  views.forms.push_back([](PropertyForm&) { return kIdCancel; });
  desktop.ShowSimpleMain();
  EXPECT_EQ(system.lines, (Lines{{L"com register", L""},
                                 {L"driver start", L"Starting driver..."},
                                 {L"driver stop", L"Stopping driver..."}}));
}

// With a local server running, Client mode only shows a message. It also stops the running driver,
// since no client uses it.
TEST_F(SimpleMain, ClientModeWithALocalServerSaysSoAndClientModeTogglesTheClientOff) {
  ServerRuns(), DriverRuns();
  views.dialogs.push_back({Click(ids::kClientMode), Click(kIdCancel)});
  desktop.ShowSimpleMain();
  EXPECT_EQ(views.shown.at(1).main_instruction, L"You are already running a server.");
  // The driver that no client uses is stopped.
  EXPECT_EQ(system.Commands(), (std::vector<std::wstring>{L"com register", L"driver stop"}));

  // With the server off and the client running, Client mode turns the client off and then stops
  // its driver.
  system.status.server_port = 0;
  ClientRuns(), DriverRuns();
  system.lines.clear();
  views.dialogs.push_back({Click(ids::kClientMode), Click(kIdCancel)});
  desktop.ShowSimpleMain();
  EXPECT_EQ(system.lines, (Lines{{L"com register", L""},
                                 {L"client stop", L"Stopping client..."},
                                 {L"driver stop", L"Stopping driver..."}}));
}

using WindowLoop = DesktopTest;

// The elevated Run portable click sets up here, the Check toggles simple mode to advanced, and
// Cancel closes the loop. Because the process is now portable, closing stops the three engines.
// The first button text tells which dialog each entry was.
TEST_F(WindowLoop, StartDialogThenMainDialogsUntilClose) {
  system.elevated = true;
  views.dialogs.push_back({Click(ids::kRunPortable)});
  views.dialogs.push_back({Check()});
  views.dialogs.push_back({Click(kIdCancel)});
  EXPECT_EQ(desktop.WindowLoop(), 0);
  EXPECT_EQ(views.Instructions().size(), 3u);
  EXPECT_EQ(views.shown[0].buttons[0].text, L"Install Service");
  EXPECT_EQ(views.shown[1].buttons[0].text, L"Server mode");
  EXPECT_EQ(views.shown[2].buttons[0].text, L"Service");
  EXPECT_EQ(system.Commands(), (std::vector<std::wstring>{L"dhcp stop", L"client stop", L"server stop"}));
}

// A reachable service skips the start dialog and goes straight to the advanced main dialog.
// Uninstalling would normally show the loop again, but the pending update ends the loop instead,
// so only two dialogs show.
TEST_F(WindowLoop, ServiceGoesStraightToTheMainDialogAndPendingUpdateEndsTheLoop) {
  system.reachable = true;
  desktop.advanced = true;
  desktop.update_pending = true;
  views.dialogs.push_back({Click(ids::kService)});
  views.dialogs.push_back({Click(kIdYes)});
  EXPECT_EQ(desktop.WindowLoop(), 0);
  EXPECT_EQ(views.shown.size(), 2u);
}

// In run mode 3, WindowLoop sets up portable mode before its first main dialog, which is the
// simple one, without any start dialog.
TEST_F(WindowLoop, PortableVerbSetsUpBeforeTheFirstMainDialogOrRestartsElevated) {
  control::SetRunMode(3);
  views.dialogs.push_back({Click(kIdCancel)});
  desktop.WindowLoop();
  EXPECT_EQ(system.portable_setups, 1);
  EXPECT_EQ(views.shown.at(0).buttons[0].text, L"Server mode");

  // In run mode 1, WindowLoop runs the elevated "portable" verb and shows no dialog at all.
  control::SetRunMode(1);
  desktop.WindowLoop();
  EXPECT_EQ(system.elevated_runs, (std::vector<std::vector<std::string>>{{"portable"}}));
  EXPECT_EQ(views.shown.size(), 1u);
}

}  // namespace
}  // namespace cvpn::ui::test
