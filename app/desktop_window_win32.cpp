#include "app/desktop_window.h"
#include "control/process_entry.h"
#include "ui/win32/win32_desktop.h"
#include "update/startup.h"

void InstallDesktopWindow() {
  cvpn::control::SetWindowLoop([] { return cvpn::ui::win32::RunDesktop(cvpn::update::UpdatePending()); });
}
