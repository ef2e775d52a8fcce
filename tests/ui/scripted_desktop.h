// A scripted Views and a recording System: the flows run against them in one process. Dialogs
// take their steps from a script in the order they open; every command line is recorded and
// moves a small model of what runs, as the status cache would show it after the command.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/run_mode.h"
#include "control/verbs.h"
#include "control/wide_text.h"
#include "ui/desktop.h"
#include "ui/property_form.h"
#include "xml/xml.h"

namespace cvpn::ui::test {

// One scripted action on an open task dialog; only the field its kind uses matters.
struct Step {
  enum Kind { Click, Check, Link, Tick, Do } kind = Click;
  int id = 0;
  std::wstring link;
  std::function<void()> action;
};
inline Step Click(int id) { return {Step::Click, id, {}, {}}; }
inline Step Check() { return {Step::Check, 0, {}, {}}; }
inline Step Link(std::wstring target) { return {Step::Link, 0, std::move(target), {}}; }
inline Step Tick() { return {Step::Tick, 0, {}, {}}; }
// Runs action while the dialog is shown (as another thread or process would).
inline Step Do(std::function<void()> action) { return {Step::Do, 0, {}, std::move(action)}; }

// The control handed to a dialog's handlers. Their ClickButton calls are only queued in clicks,
// and ShowTaskDialog feeds them back after each step. Hide only clears visible.
class ScriptedDialog final : public TaskDialogControl {
 public:
  void ClickButton(int id) override { clicks.push_back(id); }
  void SetContent(const std::wstring& c) override { content = c; }
  void SetFooter(const std::wstring& f) override { footer = f; }
  void SetProgress(int) override {}
  void SetMarquee(bool) override {}
  void Hide() override { visible = false; }
  bool IsVisible() const override { return visible; }

  std::wstring content, footer;
  bool visible = true;
  std::deque<int> clicks;  // clicks asked for by the dialog's own handlers
};

// Answers every view request from the queues below, in order, and records what was shown.
class ScriptedViews final : public Views {
 public:
  // One entry per task dialog, in the order they open; a dialog without an entry is closed.
  std::deque<std::vector<Step>> dialogs;
  // Property dialogs: an edit of the opened form, then the answer (1 OK, 2 Cancel).
  std::deque<std::function<int(PropertyForm&)>> forms;
  // Answers for message boxes in order; once the queue is empty, every box returns Cancel.
  std::deque<int> message_boxes;
  // Picks for popup menus; once the queue is empty, a menu is dismissed (nullopt).
  std::deque<std::optional<size_t>> menus;
  std::function<void(StatusWindow&)> status_window;

  std::vector<TaskDialogConfig> shown;  // every task dialog, in order
  std::vector<std::wstring> contents;   // the last content of each dialog
  std::vector<std::string> documents;   // every property document as it opened
  std::vector<std::wstring> progress;   // every progress text
  // Timers are only recorded here, never fired; a test calls the stored functions itself.
  std::vector<std::pair<int, std::function<void()>>> timers;
  int status_windows = 0;

  // Takes the front script, or none. The result starts as Cancel with the configured verification
  // state, so a dialog without steps returns Cancel. click ends the dialog only when
  // button_clicked is missing or returns false. For example, with a handler that returns true for
  // id 5 and queues kIdOk, Click(5) keeps the dialog open and the queued kIdOk then ends it with
  // button kIdOk. Steps left after the end are dropped.
  TaskDialogResult ShowTaskDialog(const TaskDialogConfig& config, TaskDialogEvents& events) override {
    shown.push_back(config);
    std::vector<Step> steps;
    if (!dialogs.empty()) {
      steps = std::move(dialogs.front());
      dialogs.pop_front();
    }
    ScriptedDialog dialog;
    TaskDialogResult result{kIdCancel, config.verification_checked};
    if (events.created) events.created(dialog);
    auto click = [&](int id) {
      if (events.button_clicked && events.button_clicked(dialog, id)) return false;
      result.button = id;
      return true;
    };
    bool ended = false;
    for (size_t i = 0; i < steps.size() && !ended; ++i) {
      const Step& s = steps[i];
      if (s.kind == Step::Click) ended = click(s.id);
      // Check flips the verification state and reports the new value. Link and Tick steps do
      // nothing when the dialog has no handler for them.
      if (s.kind == Step::Check && events.verification_clicked) {
        result.verification_checked = !result.verification_checked;
        events.verification_clicked(dialog, result.verification_checked);
      }
      if (s.kind == Step::Link && events.link_clicked) events.link_clicked(dialog, s.link);
      if (s.kind == Step::Tick && events.timer) events.timer(dialog);
      if (s.kind == Step::Do) s.action();
      // Drains clicks the handlers queued during this step, stopping at the first one that ends
      // the dialog.
      while (!ended && !dialog.clicks.empty()) {
        int id = dialog.clicks.front();
        dialog.clicks.pop_front();
        ended = click(id);
      }
    }
    // hidden and contents get one entry per dialog, however it ended; destroyed runs last.
    hidden.push_back(!dialog.visible);
    contents.push_back(dialog.content);
    if (events.destroyed) events.destroyed();
    return result;
  }
  std::vector<bool> hidden;

  int ShowMessageBox(const std::wstring& text, const std::wstring&, unsigned) override {
    box_texts.push_back(text);
    int answer = message_boxes.empty() ? kIdCancel : message_boxes.front();
    if (!message_boxes.empty()) message_boxes.pop_front();
    return answer;
  }
  std::vector<std::wstring> box_texts;

  // The document is serialized as it opened, before any scripted edit. Without a scripted form the
  // dialog returns OK unchanged. Any answer other than OK restores the form, undoing the edits.
  int ShowPropertyDialog(XML3::XML& document) override {
    documents.push_back(document.Serialize());
    PropertyForm form(document);
    if (forms.empty()) return kIdOk;
    auto edit = std::move(forms.front());
    forms.pop_front();
    int answer = edit(form);
    if (answer != kIdOk) form.Restore();
    return answer;
  }
  void ShowStatusWindow(StatusWindow& window) override {
    ++status_windows;
    if (status_window) status_window(window);
  }
  std::optional<size_t> PopupMenu(const std::vector<std::wstring>&) override {
    if (menus.empty()) return std::nullopt;
    auto pick = menus.front();
    menus.pop_front();
    return pick;
  }
  // The work runs at once on the calling thread; only the text is kept.
  void RunWithProgress(const std::wstring& text, const std::function<void()>& work) override {
    progress.push_back(text);
    work();
  }
  void StartOneShotTimer(int ms, std::function<void()> fire) override {
    timers.emplace_back(ms, std::move(fire));
  }

  // Main instructions (or content for messages) of the shown dialogs.
  std::vector<std::wstring> Instructions() const {
    std::vector<std::wstring> out;
    for (const auto& c : shown) out.push_back(c.main_instruction);
    return out;
  }
};

// A command line as recorded, with its progress text.
struct Line {
  std::wstring line;
  std::wstring progress;
  // Defaulted equality lets recorded lines be compared as whole vectors, and operator<< prints
  // them in test failures.
  bool operator==(const Line&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << control::WideToUtf8(l.line) << " [" << control::WideToUtf8(l.progress) << "]";
}

class RecordingSystem final : public System {
 public:
  control::StatusCache status;
  std::vector<Line> lines;
  int status_renders = 0;
  bool reachable = false, elevated = false;
  int portable_setups = 0;
  std::vector<std::vector<std::string>> elevated_runs;
  std::vector<int> sleeps;
  std::vector<std::wstring> opened;
  std::vector<std::wstring> local_addresses{L"192.168.1.20", L"10.0.0.5"};
  std::vector<std::wstring> tap_instances;
  std::vector<std::wstring> removed;
  bool com_machine = false, com_user = false;
  std::string documents_dir;
  int peer_list_signals = 0;
  std::function<std::optional<unsigned>(const std::string&, const std::string&)> ping;
  std::vector<std::pair<std::string, std::string>> pings;
  std::vector<int> control_panel;
  Desktop* desktop = nullptr;  // refreshed after each line, as the command runner does

  // A missing progress text is recorded as empty. The line then moves the status model, and the
  // main text is refreshed except in run modes 2 and 4.
  void RunCommandLine(const std::wstring& line, const std::optional<std::wstring>& progress) override {
    lines.push_back({line, progress.value_or(L"")});
    Apply(control::SplitCommandLine(control::WideToUtf8(line)));
    if (desktop && control::RunMode() != 2 && control::RunMode() != 4) desktop->RefreshMainText();
  }
  std::function<std::wstring(bool advanced)> status_text;  // replaces the short default texts
  // Counts every render, so tests can check when the status was reloaded.
  std::wstring RenderStatusText(bool advanced) override {
    ++status_renders;
    if (status_text) return status_text(advanced);
    return advanced ? L"advanced status" : L"simple status";
  }
  control::StatusCache Status() override { return status; }
  bool ServiceReachable() override { return reachable; }
  bool IsElevated() override { return elevated; }
  // Counts each set-up and moves run mode 0 to 1; any other run mode is left as it is.
  void PortableSetUp() override {
    ++portable_setups;
    if (control::RunMode() == 0) control::SetRunMode(1);
  }
  void RunElevated(const std::vector<std::string>& args) override { elevated_runs.push_back(args); }
  void Sleep(int ms) override { sleeps.push_back(ms); }
  void OpenExternal(const std::wstring& target) override { opened.push_back(target); }
  std::vector<std::wstring> LocalAddresses() override { return local_addresses; }
  std::vector<std::wstring> ListTapInstances() override { return tap_instances; }
  // Any id that contains "gone" counts as missing; every other id is found.
  bool FindTapAdapter(const std::wstring& id) override { return id.find(L"gone") == std::wstring::npos; }
  // Drops the id from tap_instances, so later listings no longer show it, and always reports
  // success.
  bool RemoveTapAdapter(const std::wstring& id) override {
    removed.push_back(id);
    std::erase(tap_instances, id);
    return true;
  }
  bool ComRegistered(bool machine) override { return machine ? com_machine : com_user; }
  std::string ComClassId() override { return "{858B7E43-245A-4881-81E3-A2B83ACDEFED}"; }
  std::wstring UserName() override { return L"alice"; }
  std::string DocumentsDir() override { return documents_dir; }
  void SignalPeerListEvent() override { ++peer_list_signals; }
  std::optional<unsigned> Ping(const std::string& source, const std::string& target) override {
    pings.emplace_back(source, target);
    return ping ? ping(source, target) : std::nullopt;
  }
  void OpenControlPanel(int item) override { control_panel.push_back(item); }

  std::vector<std::wstring> Commands() const {
    std::vector<std::wstring> out;
    for (const auto& l : lines) out.push_back(l.line);
    return out;
  }

 private:
  // What the status shows after the command.
  void Apply(const std::vector<std::string>& w) {
    auto is = [&](const char* a, const char* b) { return w.size() >= 2 && w[0] == a && w[1] == b; };
    if (is("server", "start") && w.size() >= 4) status.server_port = static_cast<uint32_t>(std::stoul(w[3]));
    if (is("server", "stop")) status.server_port = 0;
    if (is("client", "start") && w.size() >= 7) {
      status.client_host = control::Utf8ToWide(w[3]);
      status.client_port = static_cast<uint32_t>(std::stoul(w[4]));
      status.client_static_address = w[5] == "0.0.0.0" ? L"" : control::Utf8ToWide(w[5]);
    }
    if (is("client", "stop")) status.client_host.clear(), status.client_static_address.clear();
    // A driver start keeps an adapter GUID that is already set and fills in a fixed one only when
    // the status has none.
    if (is("driver", "start") && status.adapter_guid.empty())
      status.adapter_guid = L"{0A0B0C0D-1111-2222-3333-444455556666}";
    if (is("driver", "stop")) status.adapter_guid.clear();
    if (is("dhcp", "start")) status.dhcp_running = true;
    if (is("dhcp", "stop")) status.dhcp_running = false;
  }
};

}  // namespace cvpn::ui::test
