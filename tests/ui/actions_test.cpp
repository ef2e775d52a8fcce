/*
 * Drives the desktop's server, client, DHCP, COM and driver actions against the scripted views and
 * recording system of DesktopTest. Each test queues form callbacks, dialog clicks, message box
 * answers and menu picks in the order the action consumes them. It then checks the command lines
 * sent and the dialogs shown. SetUp turns on advanced mode, and single tests switch it off.
 */
#include "tests/ui/desktop_fixture.h"
#include "ui/option_documents.h"

namespace cvpn::ui::test {
namespace {

class Actions : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    desktop.advanced = true;
  }
  // A missing label throws with the label text, so a renamed row fails the test with a clear
  // message.
  PropertyRow& Row(PropertyForm& form, const char* label) {
    for (auto& group : form.groups())
      for (auto& row : group.rows)
        if (row.label == label) return row;
    throw std::runtime_error(label);
  }
  // The known servers file lives in the documents folder of the recording system.
  std::string KnownFile() { return cvpn::test::read_file(system.documents_dir + "/" + kKnownServersFile); }
};

TEST_F(Actions, ServerOffersSortedAddressesAndStartsWithTheChosenOne) {
  views.forms.push_back([this](PropertyForm& form) {
    PropertyRow& ip = Row(form, "Interface");
    // The addresses come back sorted, and choosing index 1 selects 192.168.1.20.
    EXPECT_EQ(ip.choices, (std::vector<std::string>{"10.0.0.5", "192.168.1.20"}));
    PropertyForm::Choose(ip, 1);
    PropertyForm::SetText(Row(form, "UDP Port"), "7000");
    return kIdOk;
  });
  desktop.ServerAction();
  EXPECT_EQ(system.Commands(), std::vector<std::wstring>{L"server start 192.168.1.20 7000"});
  EXPECT_EQ(desktop.server_interface, L"192.168.1.20");

  // No keeps the server running, and Yes then stops it; two lines in all show that the No sent
  // nothing.
  views.dialogs.push_back({Click(kIdNo)});
  desktop.ServerAction();
  EXPECT_EQ(views.shown.back().main_instruction, L"Stop the server?");
  views.dialogs.push_back({Click(kIdYes)});
  desktop.ServerAction();
  EXPECT_EQ(system.Commands().back(), L"server stop");
  EXPECT_EQ(system.lines.size(), 2u);
}

TEST_F(Actions, ServerWithAnUnparsablePortUses7654AndCancelStartsNothing) {
  views.forms.push_back([this](PropertyForm& form) {
    // "seven" does not parse, so the default port 7654 is used; with no local addresses the
    // interface is sent as "".
    PropertyForm::SetText(Row(form, "UDP Port"), "seven");
    return kIdOk;
  });
  views.forms.push_back([](PropertyForm&) { return kIdCancel; });
  system.local_addresses.clear();
  desktop.ServerAction();
  EXPECT_EQ(system.Commands(), std::vector<std::wstring>{L"server start \"\" 7654"});
  // With server_port 0 the next action shows the start form again, where Cancel adds no line.
  system.status.server_port = 0;
  desktop.ServerAction();
  EXPECT_EQ(system.lines.size(), 1u);
}

TEST_F(Actions, ServerInSimpleModeWhileAClientRunsOnlySaysSo) {
  desktop.advanced = false;
  // In simple mode a running client only brings a notice.
  ClientRuns();
  desktop.ServerAction();
  EXPECT_EQ(views.shown.at(0).main_instruction, L"You are already running a client.");
  EXPECT_TRUE(system.lines.empty());
}

TEST_F(Actions, ClientNeedsADriverFirst) {
  // An installed but idle adapter gives the choice dialog, and Close leaves without a command; the
  // driver notice is the second dialog shown.
  system.tap_instances = {L"TAP\\tap7"};
  views.dialogs.push_back({Click(ids::kCloseChoice)});
  desktop.ClientAction(false);
  EXPECT_EQ(views.shown.at(1).main_instruction, L"To start the client, first install the driver.");
  EXPECT_TRUE(system.lines.empty());
}

TEST_F(Actions, ClientKeepsKnownServersWithoutDuplicatesAndNormalisesItsFields) {
  DriverRuns();
  views.forms.push_back([this](PropertyForm& form) {
    EXPECT_EQ(PropertyForm::Value(Row(form, "Name")), "alice");
    EXPECT_EQ(PropertyForm::Value(Row(form, "IP")), "DHCP");
    PropertyForm::SetText(Row(form, "Name"), "");
    PropertyForm::SetText(Row(form, "Server Host"), "vpn.example.net");
    PropertyForm::SetText(Row(form, "Server Port"), "7100");
    PropertyForm::SetText(Row(form, "IP"), "dhcp");
    PropertyForm::SetText(Row(form, "LAN Name"), "");
    PropertyForm::SetText(Row(form, "Password"), "s3cret");
    return kIdOk;
  });
  desktop.ClientAction(false);
  EXPECT_EQ(
      system.Commands(),
      std::vector<std::wstring>{L"client start \"Client\" vpn.example.net 7100 0.0.0.0 VirtualLan s3cret"});
  std::string known = KnownFile();
  EXPECT_NE(known.find("knownport=\"7100\""), std::string::npos) << known;
  EXPECT_NE(known.find("lan=\"VirtualLan\""), std::string::npos) << known;

  // The second start offers the known server, then "Other...", and adds no duplicate.
  system.status.client_host.clear();
  views.forms.push_back([this](PropertyForm& form) {
    PropertyRow& host = Row(form, "Server Host");
    EXPECT_EQ(host.choices, (std::vector<std::string>{"vpn.example.net", "???"}));
    EXPECT_EQ(PropertyForm::Value(Row(form, "Server Port")), "7100");
    PropertyForm::Choose(host, 0);
    PropertyForm::SetText(Row(form, "LAN Name"), "Office");
    return kIdOk;
  });
  desktop.ClientAction(false);
  // The name falls back to alice, and the empty password leaves a trailing space.
  EXPECT_EQ(system.Commands().back(), L"client start \"alice\" vpn.example.net 7100 0.0.0.0 Office ");
  known = KnownFile();
  // find equal to rfind means the host appears once.
  EXPECT_EQ(known.find("vpn.example.net"), known.rfind("vpn.example.net")) << known;

  // Another host is appended after the first.
  system.status.client_host.clear();
  views.forms.push_back([this](PropertyForm& form) {
    // The LAN name from the previous start is offered again.
    EXPECT_EQ(PropertyForm::Value(Row(form, "LAN Name")), "Office");
    PropertyForm::SetText(Row(form, "Server Host"), "backup.example.net");
    return kIdOk;
  });
  desktop.ClientAction(false);
  known = KnownFile();
  EXPECT_LT(known.find("vpn.example.net"), known.find("backup.example.net")) << known;
}

TEST_F(Actions, ClientWithALocalServerProposesItAndTakesTheDhcpNetworkFromAStaticAddress) {
  ServerRuns(), DriverRuns();
  desktop.server_interface = L"192.168.1.20";
  views.forms.push_back([this](PropertyForm& form) {
    EXPECT_EQ(Row(form, "Server Host").choices.size(), 0u);  // known servers are not offered
    EXPECT_EQ(PropertyForm::Value(Row(form, "Server Host")), "192.168.1.20");
    // With a server running, the host is its interface and the IP proposed is 10.20.30.1.
    EXPECT_EQ(PropertyForm::Value(Row(form, "IP")), "10.20.30.1");
    PropertyForm::SetText(Row(form, "IP"), "10.9.8.1");
    return kIdOk;
  });
  desktop.ClientAction(false);
  EXPECT_EQ(system.Commands().back(), L"client start \"alice\" 192.168.1.20 7654 10.9.8.1 VirtualLan ");

  views.forms.push_back([this](PropertyForm& form) {
    EXPECT_EQ(PropertyForm::Value(Row(form, "IP")), "10.9.8.0");
    return kIdOk;
  });
  desktop.DhcpAction();
  EXPECT_EQ(system.Commands().back(), L"dhcp start 10.9.8.0");
}

TEST_F(Actions, ClientStopAsksInAdvancedMode) {
  ClientRuns();
  views.dialogs.push_back({Click(kIdNo)});
  views.dialogs.push_back({Click(kIdYes)});
  // The first call is answered No and sends nothing; the second is answered Yes and stops.
  desktop.ClientAction(false);
  EXPECT_TRUE(system.lines.empty());
  desktop.ClientAction(false);
  EXPECT_EQ(system.lines, (Lines{{L"client stop", L"Stopping client..."}}));
  EXPECT_EQ(views.shown[0].main_instruction, L"Stop the client?");
  EXPECT_EQ(views.shown[0].default_button, kIdNo);
}

TEST_F(Actions, DhcpProposalsAndQuestions) {
  // No static client: advanced asks, simple stays silent.
  views.dialogs.push_back({Click(kIdNo)});
  desktop.DhcpAction();
  EXPECT_EQ(views.shown.at(0).main_instruction,
            L"To start a DHCP server, you want first to start a static IP client.");
  EXPECT_TRUE(system.lines.empty());
  desktop.advanced = false;
  desktop.DhcpAction();
  EXPECT_TRUE(system.lines.empty());
  EXPECT_EQ(views.shown.size(), 1u);

  // A static client: simple mode starts with the default network, advanced lets it change.
  ClientRuns(L"10.20.30.7");
  desktop.DhcpAction();
  desktop.advanced = true;
  views.dialogs.push_back({Click(kIdYes)});
  // In advanced mode a running DHCP server leads to the stop question, here answered Yes.
  desktop.DhcpAction();
  views.forms.push_back([this](PropertyForm& form) {
    PropertyForm::SetText(Row(form, "IP"), "not an address");
    return kIdOk;
  });
  // An unparsable network is sent as a bare "dhcp start".
  desktop.DhcpAction();
  views.dialogs.push_back({Click(kIdYes)});
  desktop.DhcpAction();
  views.forms.push_back([this](PropertyForm& form) {
    PropertyForm::SetText(Row(form, "IP"), "172.16.5.0");
    return kIdOk;
  });
  desktop.DhcpAction();
  EXPECT_EQ(system.Commands(),
            (std::vector<std::wstring>{L"dhcp start 10.20.30.0", L"dhcp stop", L"dhcp start", L"dhcp stop",
                                       L"dhcp start 172.16.5.0"}));
}

TEST_F(Actions, ComRegistrationRunsOneOfFourLines) {
  struct Case {
    int answer;  // Yes: per user, No: machine-wide
    bool registered;
    const wchar_t* line;
  } cases[] = {
      {kIdYes, false, L"com registercr {858B7E43-245A-4881-81E3-A2B83ACDEFED}"},
      {kIdNo, false, L"com register {858B7E43-245A-4881-81E3-A2B83ACDEFED}"},
      {kIdYes, true, L"com unregistercr {858B7E43-245A-4881-81E3-A2B83ACDEFED}"},
      {kIdNo, true, L"com unregister {858B7E43-245A-4881-81E3-A2B83ACDEFED}"},
  };
  for (const Case& c : cases) {
    system.lines.clear();
    // Only the scope that the answer picks is marked registered, so the action chooses unregister
    // over register there.
    system.com_user = c.answer == kIdYes && c.registered;
    system.com_machine = c.answer == kIdNo && c.registered;
    views.message_boxes.push_back(c.answer);
    // Unregistering asks for confirmation, which Yes grants.
    if (c.registered) views.dialogs.push_back({Click(kIdYes)});
    desktop.ComAction();
    EXPECT_EQ(system.Commands(), std::vector<std::wstring>{c.line});
  }
  // Per-user lines end in "cr"; the first question asks for the scope.
  EXPECT_EQ(views.box_texts[0], L"Press YES to handle local server.\r\nPress NO to handle global server.");
  system.lines.clear();
  system.com_machine = true;
  views.message_boxes.push_back(kIdNo);
  // No at the confirmation leaves everything registered and sends nothing.
  views.dialogs.push_back({Click(kIdNo)});
  desktop.ComAction();
  EXPECT_EQ(views.shown.back().main_instruction, L"Unregister the COM server?");
  EXPECT_TRUE(system.lines.empty());
}

using DriverFlow = Actions;

TEST_F(DriverFlow, ChoiceDialogButtons) {
  system.tap_instances = {L"TAP\\{AAA}", L"TAP\\gone"};
  // New driver.
  views.dialogs.push_back({Click(ids::kNewDriver)});
  desktop.DriverFlow(false);
  EXPECT_EQ(views.shown[0].content,
            L"Existing TAP drivers were found in your system. What do you want to do?");
  // Select: a vanished adapter keeps the dialog; an existing one is started, then "driver start".
  system.status.adapter_guid.clear();
  views.dialogs.push_back({Click(ids::kSelectDriver), Click(ids::kSelectDriver)});
  // Menu pick 1 is the vanished TAP\gone, so the dialog stays; pick 0 then starts TAP\{AAA}.
  views.menus = {1, 0};
  desktop.DriverFlow(false);
  // Remove, then close.
  system.status.adapter_guid.clear();
  views.dialogs.push_back({Click(ids::kRemoveDriver), Click(ids::kCloseChoice)});
  // Pick 1 selects TAP\gone for removal, as the removed list confirms.
  views.menus = {1};
  desktop.DriverFlow(false);
  EXPECT_EQ(system.removed, std::vector<std::wstring>{L"TAP\\gone"});
  EXPECT_EQ(system.lines, (Lines{{L"driver start", L"Starting driver..."},
                                 {L"driver start TAP\\{AAA}", L"Starting driver..."},
                                 {L"driver start", L"Starting driver..."}}));
}

TEST_F(DriverFlow, NoAdaptersLeftWarnsAndStopAsks) {
  system.tap_instances = {L"TAP\\{AAA}"};
  // After its only adapter is removed, Select finds none and shows the error, and Cancel ends the
  // flow.
  views.dialogs.push_back({Click(ids::kRemoveDriver), Click(ids::kSelectDriver), Click(kIdCancel)});
  views.menus = {0};
  desktop.DriverFlow(false);
  EXPECT_EQ(views.shown.at(1).main_instruction, L"No more existing TAP drivers found");
  EXPECT_EQ(views.shown.at(1).main_icon, TaskIcon::Error);
  EXPECT_TRUE(system.lines.empty());

  // No adapters at all: asked to start, default Yes.
  views.dialogs.push_back({Click(kIdNo)});
  desktop.DriverFlow(false);
  EXPECT_EQ(views.shown.back().main_instruction, L"Start the driver?");
  EXPECT_EQ(views.shown.back().default_button, kIdYes);
  // The quiet flag skips the question and starts at once.
  desktop.DriverFlow(true);  // quiet: no question
  EXPECT_EQ(system.Commands(), std::vector<std::wstring>{L"driver start"});

  // With the driver started, DriverFlow asks to stop it instead.
  views.dialogs.push_back({Click(kIdNo)});
  desktop.DriverFlow(false);
  EXPECT_EQ(views.shown.back().main_instruction, L"Stop the driver?");
  views.dialogs.push_back({Click(kIdYes)});
  desktop.DriverFlow(false);
  EXPECT_EQ(system.lines.back(), (Line{L"driver stop", L"Stopping driver..."}));
  EXPECT_EQ(system.lines.size(), 2u);
}

}  // namespace
}  // namespace cvpn::ui::test
