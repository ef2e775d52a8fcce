// The Qt 6 Widgets screen of the desktop user interface: task dialogs, message boxes, the
// property dialog, the Status window, pop-up menus, the progress dialog and timers. Window
// thread only. Hooks let tests and screenshots drive each window by button id once it shows.
#pragma once

#include <QIcon>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/desktop.h"
#include "ui/property_form.h"

class QDialog;
class QMessageBox;

namespace cvpn::ui::qt {

class QtTaskDialog;
class QtPropertyDialog;
class QtStatusWindow;

// The property dialog's prompts on this screen's own widgets.
PropertyPrompts DefaultPropertyPrompts();

// The application icon (ours), for every task dialog and window.
QIcon AppIcon();

class QtViews final : public Views {
 public:
  TaskDialogResult ShowTaskDialog(const TaskDialogConfig& config, TaskDialogEvents& events) override;
  int ShowMessageBox(const std::wstring& text, const std::wstring& title, unsigned flags) override;
  int ShowPropertyDialog(XML3::XML& document) override;
  void ShowStatusWindow(StatusWindow& window) override;
  std::optional<size_t> PopupMenu(const std::vector<std::wstring>& items) override;
  void RunWithProgress(const std::wstring& text, const std::function<void()>& work) override;
  void StartOneShotTimer(int ms, std::function<void()> fire) override;

  // Called once each window shows, after its creation event.
  std::function<void(QtTaskDialog&)> on_task_dialog;
  std::function<void(QMessageBox&)> on_message_box;
  std::function<void(QtPropertyDialog&)> on_property_dialog;
  std::function<void(QtStatusWindow&)> on_status_window;
  std::function<void(QDialog&)> on_progress;
  // Replaces the driver choice's pop-up menu.
  std::function<std::optional<size_t>(const std::vector<std::wstring>& items)> menu_chooser;
  PropertyPrompts prompts = DefaultPropertyPrompts();
};

}  // namespace cvpn::ui::qt
