// The task dialog on the system's TaskDialogIndirect (version 6 of the common controls, which
// the executable's manifest selects). A TaskDialogConfig becomes a TASKDIALOGCONFIG; the
// callback turns the dialog's notifications into TaskDialogEvents; TaskDialogControl becomes
// TDM_* messages. Window thread only: every call happens inside the dialog's own message loop.
#pragma once

#include <windows.h>
// After windows.h.
#include <commctrl.h>

#include <optional>
#include <utility>
#include <vector>

#include "ui/task_dialog.h"

namespace cvpn::ui::win32 {

// Registers the common-control classes our windows use, once per process. False when the
// system has no task dialog (an executable without our manifest on Windows, or an old system).
bool InitCommonControlsOnce();

// The innermost window of ours shown now on this thread: the owner of the next one (null when
// none shows). Windows push themselves while they are on screen.
HWND ActiveWindow();
class ActiveWindowScope {
 public:
  explicit ActiveWindowScope(HWND window);
  ~ActiveWindowScope();
  ActiveWindowScope(const ActiveWindowScope&) = delete;
  ActiveWindowScope& operator=(const ActiveWindowScope&) = delete;

 private:
  HWND previous_;
};

// The application icon (resource "ICON_1" of the executable), null when it has none.
HICON AppIcon();

class Win32TaskDialog final : public TaskDialogControl {
 public:
  Win32TaskDialog(const TaskDialogConfig& config, TaskDialogEvents& events);

  // Shows the dialog modally, owned by owner, until a button ends it; none when the system
  // could not show it (no task dialog in the system, no display).
  std::optional<TaskDialogResult> Run(HWND owner);

  void ClickButton(int id) override;
  void SetContent(const std::wstring& content) override;
  void SetFooter(const std::wstring& footer) override;
  void SetProgress(int percent) override;
  void SetMarquee(bool on) override;
  void Hide() override;
  bool IsVisible() const override;

  HWND window() const { return window_; }

 private:
  static HRESULT CALLBACK Callback(HWND window, UINT note, WPARAM wparam, LPARAM lparam, LONG_PTR self);
  HRESULT Notify(UINT note, WPARAM wparam, LPARAM lparam);
  HRESULT ButtonClicked(int id);
  // Ends the dialog with id, which need not be one of its buttons (the hidden one): the
  // dialog is closed through a button it has, and the result keeps id.
  void End(int id);
  int AnyShownButton() const;
  // Calls an event handler (when set) with this dialog as the owner of what it shows; the
  // result of an unset one is false.
  template <typename Handler, typename... Args>
  auto Handle(const Handler& handler, Args&&... args) {
    ActiveWindowScope scope(window_);
    ++busy_;
    struct Done {
      int& busy;
      ~Done() { --busy; }
    } done{busy_};
    using Result = decltype(handler(*this, std::forward<Args>(args)...));
    if (!handler) return Result();
    return handler(*this, std::forward<Args>(args)...);
  }

  const TaskDialogConfig config_;
  TaskDialogEvents& events_;
  std::vector<TASKDIALOG_BUTTON> buttons_;
  HWND window_ = nullptr;
  bool ended_ = false;
  bool closing_ = false;  // End() is closing the dialog through a button of its own
  bool hidden_ = false;
  bool marquee_ = false;
  bool destroyed_ = false;
  int busy_ = 0;  // handlers of this dialog running now
  TaskDialogResult result_;
};

// The common buttons of TASKDIALOGCONFIG from our CommonButton flags.
TASKDIALOG_COMMON_BUTTON_FLAGS CommonButtonFlags(unsigned common_buttons);

}  // namespace cvpn::ui::win32
