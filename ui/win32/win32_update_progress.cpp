/*
 * Runs the update's progress task dialog on a thread of its own. Open starts that thread with the
 * converted strings. From then on the updater's threads only write atomics, or the text string
 * under mu_ with a changed flag. The dialog's timer callback polls those values and pushes a new
 * percent or text into the dialog. When Close has set closing_, the timer clicks the hidden button
 * so the dialog ends and Close's join returns. Cancel only records cancelled_, and the dialog
 * stays until Close.
 */
#include "ui/win32/win32_update_progress.h"

#include "control/wide_text.h"
#include "ui/win32/win32_task_dialog.h"

namespace cvpn::ui::win32 {

using control::Utf8ToWide;

TaskDialogProgress::~TaskDialogProgress() { Close(); }

void TaskDialogProgress::Open(const std::string& title, const std::string& instruction,
                              const std::string& content, bool bar) {
  // Closing first joins any dialog still running before thread_ is reassigned; assigning to a
  // joinable std::thread calls std::terminate.
  Close();
  cancelled_ = false;
  closing_ = false;
  percent_ = -1;
  {
    std::lock_guard lock(mu_);
    text_changed_ = false;
  }
  // The strings are converted on the caller's thread and passed by value, so the dialog thread
  // owns its copies.
  thread_ = std::thread(&TaskDialogProgress::Show, this, Utf8ToWide(title), Utf8ToWide(instruction),
                        Utf8ToWide(content), bar);
}

void TaskDialogProgress::SetProgress(int percent) { percent_ = percent; }

void TaskDialogProgress::SetText(const std::string& text) {
  std::lock_guard lock(mu_);
  text_ = Utf8ToWide(text);
  text_changed_ = true;
}

void TaskDialogProgress::Close() {
  closing_ = true;
  if (thread_.joinable()) thread_.join();
}

void TaskDialogProgress::Show(std::wstring title, std::wstring instruction, std::wstring content, bool bar) {
  TaskDialogConfig config;
  config.title = std::move(title);
  config.main_instruction = std::move(instruction);
  config.content = std::move(content);
  config.main_icon = TaskIcon::Application;
  config.common_buttons = kButtonCancel;
  config.progress = bar ? ProgressKind::Bar : ProgressKind::Marquee;
  config.callback_timer = true;
  TaskDialogEvents events;
  int shown_percent = -1;
  events.created = [this](TaskDialogControl& control) {
    window_ = static_cast<Win32TaskDialog&>(control).window();
  };
  // Cancel asks the update to stop; the dialog ends when the update says it has (Close).
  events.button_clicked = [this](TaskDialogControl&, int id) {
    // Returning false lets the hidden button, clicked by the timer on Close, end the dialog;
    // returning true for Cancel keeps it open.
    if (id == kIdHidden) return false;
    cancelled_ = true;
    return true;
  };
  // shown_percent lives in Show's frame, which outlasts the dialog because Run returns before Show
  // does.
  events.timer = [this, &shown_percent](TaskDialogControl& control) {
    if (closing_) {
      control.ClickButton(kIdHidden);
      return;
    }
    const int percent = percent_;
    // A percent_ of -1 (none set yet) leaves the bar alone; storing 40 twice sends SetProgress
    // only once.
    if (percent >= 0 && percent != shown_percent) control.SetProgress(shown_percent = percent);
    std::lock_guard lock(mu_);
    if (text_changed_) control.SetContent(text_);
    text_changed_ = false;
  };
  Win32TaskDialog dialog(config, events);
  dialog.Run(nullptr);
  window_ = nullptr;
}

}  // namespace cvpn::ui::win32
