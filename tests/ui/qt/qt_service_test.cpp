// The window against a real service: a service process of its own (the real dispatcher and
// supernode behind the command channel; recorders for the edge, DHCP server and adapter), this
// process's desktop on the Qt screen sending every command line to it, as run mode 0 does.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidgetItem>

#include "control/command_exchange.h"
#include "control/dispatcher.h"
#include "control/engine_hooks.h"
#include "control/run_mode.h"
#include "control/verbs.h"
#include "control/wide_text.h"
#include "engine/engine_control.h"
#include "platform/named_objects.h"
#include "tests/support/forked.h"
#include "tests/support/overlay.h"
#include "tests/support/service_engines.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_peer.h"
#include "ui/program_system.h"
#include "ui/qt/qt_property_dialog.h"
#include "ui/qt/qt_status_window.h"
#include "ui/qt/qt_task_dialog.h"
#include "ui/qt/qt_views.h"
#include "ui/status_window.h"

namespace cvpn::ui::qt {
namespace {

// The program's System, except that command lines go to the service from this process (a new
// cvpn process would not know this test's object names).
class ServiceSystem final : public System {
 public:
  // Keeps the program's own System in real_ for the status, reachability, COM id, peer-list event
  // and pings, and borrows views_ for progress dialogs. The fixture declares views_ before
  // system_, so the views outlive this object.
  explicit ServiceSystem(Views& views) : real_(MakeProgramSystem()), views_(views) {}
  // Set by the fixture's SetUp; while it is null, a command line does not refresh the main text.
  Desktop* desktop = nullptr;
  // Every command line in the order the desktop asked for it, recorded before it runs, so a
  // failing command still shows up here.
  std::vector<std::wstring> lines;

  // Builds an argv of the program name followed by the split words, so "driver start" becomes
  // {"cvpn", "driver", "start"}, and runs the verbs in this process. With a progress text the work
  // runs under the views' progress dialog, otherwise inline. The main text is refreshed afterwards
  // either way.
  void RunCommandLine(const std::wstring& line, const std::optional<std::wstring>& progress) override {
    lines.push_back(line);
    std::vector<std::string> argv{"cvpn"};
    for (auto& w : control::SplitCommandLine(control::WideToUtf8(line))) argv.push_back(w);
    // The lambda captures argv by copy, so the work holds its own words wherever the views run it.
    auto work = [argv] { control::RunVerbs(argv); };
    if (progress)
      views_.RunWithProgress(*progress, work);
    else
      work();
    if (desktop) desktop->RefreshMainText();
  }
  std::wstring RenderStatusText(bool advanced) override { return real_->RenderStatusText(advanced); }
  control::StatusCache Status() override { return real_->Status(); }
  bool ServiceReachable() override { return real_->ServiceReachable(); }
  bool IsElevated() override { return real_->IsElevated(); }
  // With a reachable service neither portable set-up nor elevation may happen; either one turns
  // into a test failure instead of an action.
  void PortableSetUp() override { ADD_FAILURE() << "portable set-up with a service"; }
  void RunElevated(const std::vector<std::string>&) override { ADD_FAILURE() << "elevation"; }
  void Sleep(int) override {}
  void OpenExternal(const std::wstring&) override {}
  // Only the loopback is offered as a local address, which is why the expected server and client
  // lines carry 127.0.0.1.
  std::vector<std::wstring> LocalAddresses() override { return {L"127.0.0.1"}; }
  // No TAP instances, adapters or COM registrations are reported, so the flows never take those
  // branches.
  std::vector<std::wstring> ListTapInstances() override { return {}; }
  bool FindTapAdapter(const std::wstring&) override { return false; }
  bool RemoveTapAdapter(const std::wstring&) override { return false; }
  bool ComRegistered(bool) override { return false; }
  std::string ComClassId() override { return real_->ComClassId(); }
  std::wstring UserName() override { return L"tester"; }
  std::string DocumentsDir() override { return documents; }
  void SignalPeerListEvent() override { real_->SignalPeerListEvent(); }
  std::optional<unsigned> Ping(const std::string& s, const std::string& t) override {
    return real_->Ping(s, t);
  }
  void OpenControlPanel(int) override {}
  std::string documents;

 private:
  std::unique_ptr<System> real_;
  Views& views_;
};

class QtService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's machine-wide objects need root, so the whole test is skipped otherwise and
    // TearDown finds no service_ to stop.
    if (::geteuid() != 0) GTEST_SKIP() << "the service's machine-wide objects need root";
    // Run mode 0 and a fresh object-name GUID are set before the fork, so the child's server and
    // this process's client use the same names and stay clear of any other service.
    control::SetRunMode(0);
    control::SetObjectNameGuid(control::NewObjectNameGuid());
    // Created before the fork so both processes hold the event. Manual reset keeps it set once
    // TearDown signals it.
    ASSERT_FALSE(stop_.create_anonymous(platform::NamedEvent::Mode::manual_reset));
    // The child installs the recording engines, opens the command server (exit 10 if that fails)
    // and only then notifies. It serves until stop_ is set, stops every engine and exits 11 if
    // serving ended with an error.
    service_ = std::make_unique<test::Forked>([this](test::Forked& self) {
      test::InstallRecordingServiceEngines();
      control::SetCommandExecutor(control::ExecuteCommand);
      control::CommandServer server;
      if (server.Open()) return 10;
      self.notify();
      std::error_code err = server.Serve(stop_);
      control::StopAllEngines();
      return err ? 11 : 0;
    });
    // Returns only after the child has notified, so the command channel is open before any command
    // line is sent.
    ASSERT_TRUE(service_->wait_notified());
    system_.documents = dir_.file("Documents");
    system_.desktop = &desktop_;
  }
  void TearDown() override {
    if (service_) {
      // Setting stop_ ends the child's Serve loop. An exit code of 0 means the server opened,
      // served and stopped cleanly.
      stop_.set();
      EXPECT_EQ(service_->wait(), 0);
    }
    // Puts back the service's own object-name GUID and clears the cached status text, so later
    // tests in this process start from the defaults.
    control::SetObjectNameGuid(control::kServiceObjectNameGuid);
    control::ResetStatusText();
  }

  // Declaration order matters: system_ refers to views_, and desktop_ refers to both, so they are
  // built in this order and destroyed in reverse.
  cvpn::test::TempDir dir_;
  platform::NamedEvent stop_;
  std::unique_ptr<cvpn::test::Forked> service_;
  QtViews views_;
  ServiceSystem system_{views_};
  Desktop desktop_{views_, system_};
};

TEST_F(QtService, WindowLoopStartsServerAndClientByClickAndTheStatusWindowShowsThePeer) {
  const uint16_t port = cvpn::test::free_udp_port();
  cvpn::test::UdpPeer edge;
  ASSERT_TRUE(system_.ServiceReachable());
  // Advanced: "Server" with the chosen port, "Client" (a local server: its interface and the
  // first address of the DHCP network), then "Status" once an edge has registered.
  desktop_.advanced = true;
  // Every input prompt is answered with the chosen free port.
  views_.prompts.input = [port](const std::string&, const std::string&, bool) -> std::optional<std::string> {
    return std::to_string(port);
  };
  // Edits each port item the form has, which takes the prompted port, then presses OK.
  views_.on_property_dialog = [](QtPropertyDialog& d) {
    for (const char* label : {"UDP Port", "Server Port"})
      if (QTreeWidgetItem* item = d.Item(label)) d.Edit(item);
    d.Press(kIdOk);
  };
  std::vector<std::vector<std::wstring>> table;
  // Copies all seven columns of every row, then WAN-pings row 0 and appends its column 6 to the
  // last copied row. With one peer that makes table[0] eight entries long.
  views_.on_status_window = [&](QtStatusWindow& w) {
    for (int r = 0; r < w.table()->rowCount(); ++r) {
      table.emplace_back();
      for (int c = 0; c < 7; ++c) table.back().push_back(w.table()->item(r, c)->text().toStdWString());
    }
    w.Select({0});
    w.Command(status_menu::kWanPing);
    if (w.table()->rowCount() > 0) table.back().push_back(w.table()->item(0, 6)->text().toStdWString());
    w.close();
  };
  int dialogs = 0;
  std::vector<std::string> questions;
  views_.on_task_dialog = [&](QtTaskDialog& d) {
    ++dialogs;
    // Only the main dialog has a Service button. Any other dialog is treated as a question: its
    // title and label are recorded and it is answered with Yes, or with OK when there is no Yes.
    if (d.Button(ids::kService) == nullptr) {  // a question ("Start the driver?"): yes
      questions.push_back(d.windowTitle().toStdString() + ": " +
                          d.findChild<QLabel*>()->text().toStdString());
      d.ClickButton(d.Button(kIdYes) ? kIdYes : kIdOk);
      return;
    }
    d.Button(ids::kServer)->click();
    d.Button(ids::kDriver)->click();
    d.Button(ids::kClient)->click();
    // Registers an edge with the server: up to 50 tries of a 100 ms wait each, so about five
    // seconds at most before the status is opened.
    auto reg = cvpn::test::register_super_datagram({2, 0, 0, 0, 0, 7}, "home");
    std::optional<std::vector<uint8_t>> ack;
    for (int i = 0; i < 50 && !ack; ++i) {
      edge.send_to(port, reg);
      ack = edge.receive(100);
    }
    EXPECT_TRUE(ack);
    d.Button(ids::kStatus)->click();
    // Cancel ends the main dialog, which ends WindowLoop.
    d.Button(kIdCancel)->click();
  };
  EXPECT_EQ(desktop_.WindowLoop(), 0);

  EXPECT_EQ(system_.lines,
            (std::vector<std::wstring>{
                L"server start 127.0.0.1 " + std::to_wstring(port), L"driver start",
                L"client start \"tester\" 127.0.0.1 " + std::to_wstring(port) + L" 10.20.30.1 VirtualLan "}));
  control::StatusCache status = system_.Status();
  EXPECT_EQ(status.server_port, port);
  EXPECT_EQ(status.client_host, L"127.0.0.1");
  ASSERT_EQ(table.size(), 1u);
  // Column 1 is the registered MAC {2,0,0,0,0,7}, column 2 its community and column 3 the edge's
  // address.
  EXPECT_EQ(table[0][1], L"02:00:00:00:00:07");
  EXPECT_EQ(table[0][2], L"home");
  EXPECT_EQ(table[0][3], L"127.0.0.1");
  ASSERT_EQ(table[0].size(), 8u);
  EXPECT_TRUE(table[0][7].size() >= 3 && table[0][7].substr(table[0][7].size() - 2) == L"ms")
      << control::WideToUtf8(
             table[0][7]);  // a real echo over the loopback;  // a real echo over the loopback
  // Two task dialogs: the main dialog and the one question.
  EXPECT_EQ(dialogs, 2);
  EXPECT_EQ(questions.size(), 1u);

  // The real echo to an address nobody answers fails (the window shows "Failed").
  EXPECT_FALSE(system_.Ping("", "203.0.113.1"));  // a documentation address

  // Stops everything through the same path, without a progress dialog.
  for (const char* line : {"client stop", "server stop", "driver stop"})
    system_.RunCommandLine(control::Utf8ToWide(line), std::nullopt);
}

}  // namespace
}  // namespace cvpn::ui::qt
