// The Win32 screen of the desktop user interface: task dialogs, message boxes, the property
// dialog, the Status window, pop-up menus, the progress dialog and timers, on the system's own
// controls. Window thread only. Hooks let tests drive each window once it shows.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/desktop.h"
#include "ui/property_form.h"
#include "ui/win32/win32_task_dialog.h"

namespace cvpn::ui::win32 {

// The property dialog's prompts on this screen's own widgets.
PropertyPrompts DefaultPropertyPrompts();

// The input boxes: label and value shown, at most 1000 characters back; none on Cancel.
std::optional<std::string> InputBox(const std::string& label, const std::string& value, bool long_text);

// The Status window and the property dialog, each modal, owned by the active window.
void RunStatusWindow(StatusWindow& model, const std::function<void(HWND)>& shown);
int RunPropertyDialog(XML3::XML& document, const PropertyPrompts& prompts,
                      const std::function<void(HWND)>& shown);

class Win32Views final : public Views {
 public:
  TaskDialogResult ShowTaskDialog(const TaskDialogConfig& config, TaskDialogEvents& events) override;
  int ShowMessageBox(const std::wstring& text, const std::wstring& title, unsigned flags) override;
  int ShowPropertyDialog(XML3::XML& document) override;
  void ShowStatusWindow(StatusWindow& window) override;
  std::optional<size_t> PopupMenu(const std::vector<std::wstring>& items) override;
  void RunWithProgress(const std::wstring& text, const std::function<void()>& work) override;
  void StartOneShotTimer(int ms, std::function<void()> fire) override;

  // Called once each window shows (a task dialog's after its own creation event).
  std::function<void(Win32TaskDialog&)> on_task_dialog;
  std::function<void(HWND)> on_status_window;
  std::function<void(HWND)> on_property_dialog;
  PropertyPrompts prompts = DefaultPropertyPrompts();
};

}  // namespace cvpn::ui::win32
