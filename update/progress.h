// What an update shows while it runs, and how the user stops it. The desktop's task dialog
// implements ProgressView; TerminalProgress serves a process without a display.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "update/update_session.h"

namespace cvpn::update {

class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // Shows the view before the work starts: title, main instruction, content text, and a
  // percent bar (bar true) or a marquee. Called on the thread that runs RunWithProgress.
  virtual void Open(const std::string& title, const std::string& instruction, const std::string& content,
                    bool bar) = 0;
  // Progress from the worker thread: percent 0..100, and the content text.
  virtual void SetProgress(int percent) = 0;
  virtual void SetText(const std::string& text) = 0;
  // True once the user asked to cancel. Polled by RunWithProgress's thread while the work runs
  // (a dialog may dispatch its events here).
  virtual bool Cancelled() = 0;
  // Hides the view after the work ended.
  virtual void Close() = 0;
};

// Writes progress lines to a terminal stream (standard error by default), at most one per
// percent; cancelled by RequestCancel.
class TerminalProgress : public ProgressView {
 public:
  explicit TerminalProgress(std::FILE* out = stderr) : out_(out) {}
  void Open(const std::string& title, const std::string& instruction, const std::string& content,
            bool bar) override;
  void SetProgress(int percent) override;
  void SetText(const std::string& text) override;
  bool Cancelled() override { return cancelled_; }
  void Close() override;
  void RequestCancel() { cancelled_ = true; }

 private:
  std::FILE* out_;
  std::mutex mu_;
  int percent_ = -1;
  int shown_percent_ = -1;
  std::string text_;
  std::atomic<bool> cancelled_{false};
};

// Runs the mode's operation (0 CheckForUpdate, 1 DownloadFull, 2 DownloadDifferential) on a
// worker thread while view shows "Update Process" with instruction and lets the user cancel;
// a cancel while the operation runs sets the status to kCancelled. Returns the operation's
// result, which also becomes the session's status.
HResult RunWithProgress(UpdateSession& session, ProgressView& view, const std::string& instruction, int mode);

}  // namespace cvpn::update
