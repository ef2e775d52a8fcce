// The updater's progress on the desktop: a task dialog with the application icon, a percent bar
// or a marquee, and a Cancel button, shown on a window thread of its own while the update runs.
// The update's threads only store the latest percent, text and close request; the dialog's
// timer carries them to the screen, so no call crosses threads through window messages.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "update/progress.h"

namespace cvpn::ui::win32 {

class TaskDialogProgress final : public update::ProgressView {
 public:
  ~TaskDialogProgress() override;

  void Open(const std::string& title, const std::string& instruction, const std::string& content,
            bool bar) override;
  void SetProgress(int percent) override;
  void SetText(const std::string& text) override;
  // True once the user pressed Cancel (or Escape); the dialog stays until Close.
  bool Cancelled() override { return cancelled_; }
  // Ends the dialog and waits for its thread.
  void Close() override;

  // The dialog's window while it shows (null before and after).
  HWND window() const { return window_; }

 private:
  void Show(std::wstring title, std::wstring instruction, std::wstring content, bool bar);

  std::thread thread_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> closing_{false};
  std::atomic<int> percent_{-1};
  std::mutex mu_;
  std::wstring text_;
  bool text_changed_ = false;
};

}  // namespace cvpn::ui::win32
