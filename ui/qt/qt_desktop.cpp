/*
 * Sets up Qt and runs the desktop's window loop, wiring the control layer's hooks to it for the
 * loop's duration. The hooks are cleared afterwards, since they capture the local views and
 * desktop.
 */
#include "ui/qt/qt_desktop.h"

#include <QApplication>
#include <QClipboard>
#include <cstdlib>

#include "control/engine_hooks.h"
#include "control/run_mode.h"
#include "control/status_text.h"
#include "control/verbs.h"
#include "ui/program_system.h"
#include "ui/qt/qt_views.h"

namespace cvpn::ui::qt {
namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value && *value;
}

}  // namespace

bool HasDisplay() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"); }

// The dispatcher may run on the progress dialog's worker: the clipboard is set on the window
// thread.
void ConnectClipboard(bool on) {
  if (!on) {
    control::engine_hooks().clipboard = nullptr;
    return;
  }
  control::engine_hooks().clipboard = [](const std::string& text) {
    // The queued call runs the lambda on the application's thread. The text is converted into a
    // QString when captured, so the caller's string may go away.
    QMetaObject::invokeMethod(
        qApp, [t = QString::fromStdString(text)] { QGuiApplication::clipboard()->setText(t); },
        Qt::QueuedConnection);
  };
}

std::optional<int> RunDesktop(bool update_pending) {
  if (!HasDisplay()) {
    // A hidden process needs no screen: its dialogs run unseen on the offscreen platform.
    const int mode = control::RunMode();
    // Only run modes 2 and 4 go on without a display.
    if (mode != 2 && mode != 4) return std::nullopt;
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // These are static because QApplication keeps referring to argc and argv for as long as it
  // lives.
  static int argc = 1;
  static char name[] = "cvpn";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName("Corvane VPN");
  QApplication::setDesktopFileName("cvpn");
  QApplication::setWindowIcon(AppIcon());
  // Closing the last window does not quit; the loop ends when WindowLoop returns.
  QApplication::setQuitOnLastWindowClosed(false);

  QtViews views;
  std::unique_ptr<System> system = MakeProgramSystem();
  Desktop desktop(views, *system);
  desktop.update_pending = update_pending;
  ConnectDesktop(desktop);
  ConnectClipboard(true);
  const int rc = desktop.WindowLoop();
  ConnectClipboard(false);
  control::SetProgressRunner(nullptr);
  control::SetMainTextRefresher(nullptr);
  control::SetRefreshTimerStarter(nullptr);
  return rc;
}

}  // namespace cvpn::ui::qt
