// Renders every dialog of the desktop window to a PNG (offscreen), for the README:
//   cvpn_screenshots DIR
// The flows run on the Qt screen against the recording command runner, with a status that
// shows a server, a client and two peers.
#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <thread>

#include "control/run_mode.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/scripted_desktop.h"
#include "ui/qt/qt_property_dialog.h"
#include "ui/qt/qt_status_window.h"
#include "ui/qt/qt_task_dialog.h"
#include "ui/qt/qt_views.h"

using namespace cvpn::ui;
using namespace cvpn::ui::qt;

namespace {

// Set from argv[1] before any Save call.
QString out_dir;

// With fit, the window shrinks to its size hint and, for layouts whose height follows the width
// (such as wrapped text), takes the height for the current width. Without fit, the size the caller
// set is kept. A failed write is reported on stderr, but the path is printed and the run
// continues.
void Save(QWidget& window, const char* name, bool fit = true) {
  if (fit) {
    window.adjustSize();
    if (window.hasHeightForWidth()) window.resize(window.width(), window.heightForWidth(window.width()));
  }
  const QString path = out_dir + "/" + name + ".png";
  if (!window.grab().save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  std::printf("%s\n", qPrintable(path));
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output directory; otherwise usage is printed and the exit code is 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: cvpn_screenshots DIR\n");
    return 2;
  }
  // The offscreen platform must be chosen before QApplication is constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  out_dir = argv[1];
  cvpn::test::TempDir dir;
  QtViews views;
  test::RecordingSystem system;
  system.documents_dir = dir.file("Documents");
  Desktop desktop(views, system);
  // Lets the recording system refresh the main text after each command line.
  system.desktop = &desktop;
  // Returns the short text for the simple dialog and the full service report for the advanced one;
  // the advanced text ends with a "status" link.
  system.status_text = [](bool advanced) -> std::wstring {
    if (!advanced)
      return L"Server running, connect clients to 203.0.113.4:7654\r\nClient connected to "
             L"10.0.0.5:7654\r\nIP "
             L"Address: 10.20.30.1\r\n";
    return L"Service running.\r\nGlobal COM server not registered.\r\nUser COM server registered at "
           L"/usr/local/bin/cvpn\r\nDriver installed. Instance: {{3F2A9C1E-0B7D-4E55-9A61-2C8D4B0E7F13},"
           L"TAP\\{3F2A9C1E-0B7D-4E55-9A61-2C8D4B0E7F13},cvpn0}\r\nServer running, connect clients to "
           L"203.0.113.4:7654\r\nDHCP Running: 10.20.30.*.\r\nClient connected to 10.0.0.5:7654\r\nIP "
           L"Address: "
           L"10.20.30.1\r\nSee the <a href=\"status\">peers</a>.";
  };
  system.status.server_port = 7654;
  system.status.client_host = L"10.0.0.5";
  system.status.tap_address = L"10.20.30.1";
  // Three peers; the third has no LAN address.
  system.status.peers = {{"VirtualLan", "198.51.100.23:40112", "10.20.30.2", "Al4AEjRW", "1765540800"},
                         {"VirtualLan", "203.0.113.77:7654", "10.20.30.3", "Al4Aq83v", "1765540790"},
                         {"VirtualLan", "192.0.2.10:51000", "", "Al4AAQID", "1765540700"}};
  system.ping = [](const std::string&, const std::string& target) -> std::optional<unsigned> {
    if (target == "10.20.30.2") return 4u;
    return std::nullopt;
  };

  // Start dialog.
  views.on_task_dialog = [](QtTaskDialog& d) {
    Save(d, "start");
    d.ClickButton(kIdCancel);
  };
  desktop.ShowStartDialog();
  // Simple and advanced main dialogs.
  views.on_task_dialog = [](QtTaskDialog& d) {
    Save(d, "simple");
    d.ClickButton(kIdHidden);
  };
  desktop.ShowSimpleMain();
  desktop.advanced = true;
  views.on_task_dialog = [](QtTaskDialog& d) {
    Save(d, "advanced");
    d.ClickButton(ids::kStatus);
    d.ClickButton(kIdCancel);
  };
  views.on_status_window = [](QtStatusWindow& w) {
    // LAN-pings rows 0 and 2 (row 2, having no LAN address, stays blank) and WAN-pings row 1, so
    // the shot shows an answer and a failure.
    w.Select({0, 2});
    w.Command(cvpn::ui::status_menu::kLanPing);
    w.Select({1});
    w.Command(cvpn::ui::status_menu::kWanPing);
    w.Select({0});
    // A fixed size, so Save is called without fit.
    w.resize(640, 200);
    Save(w, "status", false);
    w.close();
  };
  desktop.ShowAdvancedMain();
  // The client's property dialog.
  system.status.client_host.clear();
  system.status.server_port = 0;
  system.status.adapter_guid = L"{3F2A9C1E-0B7D-4E55-9A61-2C8D4B0E7F13}";
  views.on_property_dialog = [](QtPropertyDialog& d) {
    d.resize(520, 260);
    // Selects the "Server Host" row, so the shot shows a selected item.
    d.tree()->setCurrentItem(d.Item("Server Host"));
    Save(d, "client-properties", false);
    d.Press(kIdCancel);
  };
  desktop.ClientAction(false);
  // The driver choice.
  system.tap_instances = {L"TAP\\{3F2A9C1E-0B7D-4E55-9A61-2C8D4B0E7F13}"};
  views.on_task_dialog = [](QtTaskDialog& d) {
    Save(d, "driver-choice");
    d.ClickButton(ids::kCloseChoice);
  };
  desktop.ShowDriverChoice();
  // The progress dialog.
  views.on_progress = [](QDialog& d) { Save(d, "progress"); };
  // The work sleeps 300 ms, so it does not finish at once.
  views.RunWithProgress(L"Starting driver...",
                        [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  return 0;
}
