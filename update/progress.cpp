/*
 * Runs an update operation on a worker thread while a ProgressView stays responsive, and gives the
 * terminal view its throttled output. RunWithProgress polls the operation's future every 50 ms and
 * turns a cancel request into session.Cancel. TerminalProgress guards its fields with a mutex,
 * because the worker calls SetProgress and SetText.
 */
#include "update/progress.h"

#include <chrono>
#include <future>
#include <thread>

namespace cvpn::update {

void TerminalProgress::Open(const std::string& title, const std::string& instruction,
                            const std::string& content, bool bar) {
  std::lock_guard lock(mu_);
  std::fprintf(out_, "%s: %s\n%s\n", title.c_str(), instruction.c_str(), content.c_str());
}

void TerminalProgress::SetProgress(int percent) {
  std::lock_guard lock(mu_);
  percent_ = percent;
}

void TerminalProgress::SetText(const std::string& text) {
  std::lock_guard lock(mu_);
  // SetProgress only records the percent; output happens here, and only when the percent has moved
  // since the last print.
  if (text == text_ && percent_ == shown_percent_) return;
  text_ = text;
  if (percent_ == shown_percent_) return;  // one line per percent, not per block
  shown_percent_ = percent_;
  std::fprintf(out_, "\r%s (%d%%)", text.c_str(), percent_);
  std::fflush(out_);
}

void TerminalProgress::Close() {
  std::lock_guard lock(mu_);
  // A newline ends the carriage-return line only if one was printed.
  if (shown_percent_ >= 0) std::fputc('\n', out_);
}

HResult RunWithProgress(UpdateSession& session, ProgressView& view, const std::string& instruction,
                        int mode) {
  static HResult (*const kOperations[])(UpdateSession&) = {CheckForUpdate, DownloadFull,
                                                           DownloadDifferential};
  // The range check keeps mode a valid index into kOperations.
  if (mode < 0 || mode > 2) return kBadArgument;
  session.mode = mode;
  session.status = kRunning;
  session.progress = &view;
  view.Open("Update Process", instruction, mode == 0 ? "Checking for updates..." : "Downloading updates...",
            mode != 0);
  std::packaged_task<HResult()> task([&session, mode] { return kOperations[mode](session); });
  std::future<HResult> result = task.get_future();
  std::thread worker(std::move(task));
  // Cancelled is polled on this thread between waits, so a dialog view can dispatch its events
  // here.
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (view.Cancelled()) session.Cancel();
  worker.join();
  HResult rc = result.get();
  session.status = rc;
  session.progress = nullptr;
  view.Close();
  return rc;
}

}  // namespace cvpn::update
