// Our task dialog: the one window model every question, notice and main dialog of the desktop
// user interface is built from. The flows fill a TaskDialogConfig and react to its events; a
// toolkit (Qt Widgets on Linux) shows it. Nothing here depends on a toolkit.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace cvpn::ui {

// Answer ids shared by the common buttons and the message-box kinds.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdAbort = 3;
inline constexpr int kIdRetry = 4;
inline constexpr int kIdIgnore = 5;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr int kIdClose = 8;
// A button that is never shown; a callback clicks it to end the dialog with its id.
inline constexpr int kIdHidden = 999;

// Common buttons, combinable.
enum CommonButton : unsigned {
  kButtonOk = 0x01,
  kButtonYes = 0x02,
  kButtonNo = 0x04,
  kButtonCancel = 0x08,
  kButtonRetry = 0x10,
  kButtonClose = 0x20,
};

enum class TaskIcon { None, Application, Shield, Warning, Error, Information };

enum class ProgressKind { None, Bar, Marquee };

struct TaskButton {
  int id = 0;
  std::wstring text;
  bool hidden = false;  // declared but not shown (kIdHidden)
};

struct TaskDialogConfig {
  std::wstring title = L"Corvane VPN";
  std::wstring main_instruction;
  // Plain text with line feeds; <a href="target">text</a> marks a link when links is set.
  std::wstring content;
  TaskIcon main_icon = TaskIcon::None;
  std::vector<TaskButton> buttons;  // command buttons, in order
  unsigned common_buttons = 0;      // CommonButton flags
  int default_button = 0;           // an id among buttons or common buttons; 0: the first
  std::wstring verification_text;   // empty: no check box
  bool verification_checked = false;
  std::wstring footer;
  TaskIcon footer_icon = TaskIcon::None;
  bool links = false;
  bool can_minimize = false;
  bool callback_timer = false;  // the timer event fires about every 200 ms
  ProgressKind progress = ProgressKind::None;
};

// What an event handler may do to the dialog while it is shown (window thread only).
class TaskDialogControl {
 public:
  virtual ~TaskDialogControl() = default;
  // Acts as if the user pressed the button with that id (hidden ones too).
  virtual void ClickButton(int id) = 0;
  virtual void SetContent(const std::wstring& content) = 0;
  virtual void SetFooter(const std::wstring& footer) = 0;
  virtual void SetProgress(int percent) = 0;
  virtual void SetMarquee(bool on) = 0;
  // Hides the window; the dialog keeps running (hidden run modes).
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;
};

struct TaskDialogEvents {
  std::function<void(TaskDialogControl&)> created;
  // Return true to keep the dialog open; false ends it with this id.
  std::function<bool(TaskDialogControl&, int id)> button_clicked;
  std::function<void(TaskDialogControl&, const std::wstring& target)> link_clicked;
  std::function<void(TaskDialogControl&)> timer;
  std::function<void(TaskDialogControl&, bool checked)> verification_clicked;
  std::function<void()> destroyed;
};

struct TaskDialogResult {
  int button = kIdCancel;  // the id that ended the dialog; kIdCancel when closed by the window
  bool verification_checked = false;
};

// Shows a task dialog modally and returns how it ended.
class TaskDialogHost {
 public:
  virtual ~TaskDialogHost() = default;
  virtual TaskDialogResult ShowTaskDialog(const TaskDialogConfig& config, TaskDialogEvents& events) = 0;
  // A plain message box for the kinds a task dialog has no buttons for (abort/retry/ignore,
  // cancel/try/continue); returns the answer id.
  virtual int ShowMessageBox(const std::wstring& text, const std::wstring& title, unsigned flags) = 0;
};

// Message-box flags as the callers give them.
enum MessageFlags : unsigned {
  kMbOk = 0x0,
  kMbOkCancel = 0x1,
  kMbAbortRetryIgnore = 0x2,
  kMbYesNoCancel = 0x3,
  kMbYesNo = 0x4,
  kMbRetryCancel = 0x5,
  kMbCancelTryContinue = 0x6,
  kMbTypeMask = 0xF,
  kMbIconError = 0x10,
  kMbIconQuestion = 0x20,
  kMbIconWarning = 0x30,
  kMbIconInformation = 0x40,
  kMbIconMask = 0xF0,
  kMbDefButton2 = 0x100,
  kMbDefButton3 = 0x200,
  kMbDefButtonMask = 0xF00,
};

// Every question and notice: a task dialog titled "Corvane VPN" (or title when not empty). Text
// before the first line feed is the main instruction, the rest the content. Error and warning
// icon flags give the error icon, every other value the information icon. Returns the answer
// id (kIdOk, kIdYes, ...); kinds without a task-dialog form go to the plain message box.
int ShowMessage(TaskDialogHost& host, const std::wstring& text, const std::wstring& title, unsigned flags);

// The task-dialog form of a message, or none for kinds that need the plain message box.
bool MessageDialogConfig(const std::wstring& text, const std::wstring& title, unsigned flags,
                         TaskDialogConfig& config);

// Splits content into text runs and links: <a href="x">label</a>.
struct ContentRun {
  std::wstring text;
  std::wstring href;  // empty: plain text
};
std::vector<ContentRun> ParseLinks(const std::wstring& content);

}  // namespace cvpn::ui
