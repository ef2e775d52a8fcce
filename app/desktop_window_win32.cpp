#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "app/desktop_window.h"
#include "control/process_entry.h"
#include "ui/win32/win32_desktop.h"
#include "ui/win32/win32_update_progress.h"
#include "update/startup.h"

namespace {

bool StartedWithoutWords() {
  int count = 0;
  if (LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count)) LocalFree(words);
  return count <= 1;
}

}  // namespace

void InstallDesktopWindow() {
  // The update that a start without words runs shows its progress in a task dialog; the
  // update verbs keep writing theirs to the terminal.
  static cvpn::ui::win32::TaskDialogProgress update_progress;
  if (StartedWithoutWords()) cvpn::update::SetProgramProgressView(&update_progress);
  cvpn::control::SetWindowLoop([] { return cvpn::ui::win32::RunDesktop(cvpn::update::UpdatePending()); });
}
