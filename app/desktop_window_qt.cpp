/*
 * The window loop runs the Qt desktop, asking for a pending update only once it starts.
 */
#include "app/desktop_window.h"
#include "control/process_entry.h"
#include "ui/qt/qt_desktop.h"
#include "update/startup.h"

void InstallDesktopWindow() {
  cvpn::control::SetWindowLoop([] { return cvpn::ui::qt::RunDesktop(cvpn::update::UpdatePending()); });
}
