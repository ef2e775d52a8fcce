/*
 * Implements the Win32 Views on the system's controls: task dialogs, message boxes, pop-up menus,
 * a text input dialog, file and folder pickers, a progress dialog that waits on a worker thread,
 * and one-shot timers. Each dialog and menu here is owned by ActiveWindow().
 * DefaultPropertyPrompts builds the property dialog's prompts from the file-local helpers, and
 * they are handed to RunPropertyDialog. One-shot timers keep their callbacks in a function-local
 * map keyed by timer id, which TimerFired consumes when the thread's message loop delivers the
 * timer.
 */
#include "ui/win32/win32_views.h"

#include <commdlg.h>
#include <shlobj.h>

#include <atomic>
#include <map>
#include <thread>

#include "control/wide_text.h"
#include "ui/win32/win32_resources.h"

namespace cvpn::ui::win32 {
namespace {

using control::Utf8ToWide;
using control::WideToUtf8;

// The edit control's character cap; the buffer read back on OK is one larger for the terminating
// null.
constexpr int kMaxInput = 1000;

// A pop-up menu at the cursor, owned by the active window; the chosen index.
std::optional<size_t> MenuAt(const std::vector<std::wstring>& items, int checked) {
  HWND owner = ActiveWindow();
  HMENU menu = CreatePopupMenu();
  if (!owner || !menu) return std::nullopt;
  for (size_t i = 0; i < items.size(); ++i)
    AppendMenuW(menu, MF_STRING | (static_cast<int>(i) == checked ? MF_CHECKED : 0), i + 1, items[i].c_str());
  POINT at{};
  GetCursorPos(&at);
  // The owner must be the foreground window, or the menu does not close when the user clicks
  // elsewhere.
  SetForegroundWindow(owner);
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, owner, nullptr));
  DestroyMenu(menu);
  if (!chosen) return std::nullopt;
  return chosen - 1;
}

// Multi-line edits show CR LF; the program keeps LF.
std::wstring ToCrLf(const std::wstring& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    // For example "a\nb" becomes "a\r\nb", while an existing "\r\n" is left as it is.
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
    out += text[i];
  }
  return out;
}
std::wstring ToLf(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text)
    if (c != L'\r') out += c;
  return out;
}

struct InputState {
  std::wstring label, value;
  bool long_text = false;
  std::optional<std::wstring> result;
};

INT_PTR CALLBACK InputProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // This is null until WM_INITDIALOG stores the InputState pointer that InputBox passes as lparam.
  auto* state = reinterpret_cast<InputState*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      state = reinterpret_cast<InputState*>(lparam);
      SetDlgItemTextW(dialog, IDC_INPUT_LABEL, state->label.c_str());
      SendDlgItemMessageW(dialog, IDC_INPUT_EDIT, EM_LIMITTEXT, kMaxInput, 0);
      SetDlgItemTextW(dialog, IDC_INPUT_EDIT,
                      (state->long_text ? ToCrLf(state->value) : state->value).c_str());
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        wchar_t text[kMaxInput + 1] = {};
        GetDlgItemTextW(dialog, IDC_INPUT_EDIT, text, kMaxInput + 1);
        // The result is set only on OK; Cancel leaves it empty, which InputBox returns as none.
        state->result = state->long_text ? ToLf(text) : std::wstring(text);
        EndDialog(dialog, kIdOk);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, kIdCancel);
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

std::optional<std::string> FileDialog(const std::string& value, const std::string& save_ext) {
  std::wstring buffer = Utf8ToWide(value);
  // The initial value pre-fills the name, and the padding gives the dialog room to write a longer
  // path; nMaxFile counts characters.
  buffer.resize(10000);
  const std::wstring ext = Utf8ToWide(save_ext);
  // A filter is pairs of display text and pattern, each null-terminated, ending with an extra
  // null: "txt" gives "*.txt\0*.txt\0\0".
  std::wstring filter = L"*." + ext + L'\0' + L"*." + ext + L'\0' + L'\0';
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = ActiveWindow();
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = static_cast<DWORD>(buffer.size());
  BOOL ok;
  // A non-empty extension picks a Save dialog with that default extension; an empty one picks an
  // Open dialog for an existing file.
  if (!ext.empty()) {
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrDefExt = ext.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT;
    ok = GetSaveFileNameW(&ofn);
  } else {
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST;
    ok = GetOpenFileNameW(&ofn);
  }
  if (!ok) return std::nullopt;
  // c_str stops at the first null, so the buffer's padding is dropped.
  return WideToUtf8(buffer.c_str());
}

int CALLBACK BrowseStart(HWND window, UINT message, LPARAM, LPARAM start) {
  // lParam carries the start folder's pointer, or zero when none was given, which skips the
  // preselection.
  if (message == BFFM_INITIALIZED && start) SendMessageW(window, BFFM_SETSELECTIONW, TRUE, start);
  return 0;
}

std::optional<std::string> FolderDialog(const std::string& start) {
  const std::wstring from = Utf8ToWide(start);
  BROWSEINFOW info{};
  info.hwndOwner = ActiveWindow();
  info.ulFlags = BIF_NEWDIALOGSTYLE | BIF_EDITBOX | BIF_RETURNONLYFSDIRS;
  info.lpfn = BrowseStart;
  info.lParam = from.empty() ? 0 : reinterpret_cast<LPARAM>(from.c_str());
  PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
  if (!list) return std::nullopt;
  wchar_t path[MAX_PATH] = {};
  const bool ok = SHGetPathFromIDListW(list, path);
  // The item list is freed whether or not it converts to a path.
  CoTaskMemFree(list);
  if (!ok) return std::nullopt;
  return WideToUtf8(path);
}

std::map<UINT_PTR, std::function<void()>>& Timers() {
  static std::map<UINT_PTR, std::function<void()>> timers;
  return timers;
}

void CALLBACK TimerFired(HWND, UINT, UINT_PTR id, DWORD) {
  // SetTimer timers repeat, so each is killed on its first delivery to make it one-shot.
  KillTimer(nullptr, id);
  auto it = Timers().find(id);
  if (it == Timers().end()) return;
  // The callback is moved out and erased before it runs, so it can start a new timer, even one
  // reusing this id, without touching its own entry.
  std::function<void()> fire = std::move(it->second);
  Timers().erase(it);
  fire();
}

}  // namespace

std::optional<std::string> InputBox(const std::string& label, const std::string& value, bool long_text) {
  InputState state{Utf8ToWide(label), Utf8ToWide(value), long_text, std::nullopt};
  DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(long_text ? IDD_INPUT_LONG : IDD_INPUT_SHORT),
                  ActiveWindow(), InputProc, reinterpret_cast<LPARAM>(&state));
  if (!state.result) return std::nullopt;
  return WideToUtf8(*state.result);
}

PropertyPrompts DefaultPropertyPrompts() {
  PropertyPrompts p;
  p.menu = [](const std::vector<std::string>& items, int checked) {
    std::vector<std::wstring> wide;
    for (const std::string& item : items) wide.push_back(Utf8ToWide(item));
    return MenuAt(wide, checked);
  };
  p.input = InputBox;
  p.file = FileDialog;
  p.folder = FolderDialog;
  return p;
}

TaskDialogResult Win32Views::ShowTaskDialog(const TaskDialogConfig& config, TaskDialogEvents& events) {
  // A copy, so the caller's events stay untouched; hooked.created runs the caller's handler and
  // then on_task_dialog, and events stays valid by reference because the dialog ends inside this
  // call.
  TaskDialogEvents hooked = events;
  if (on_task_dialog)
    hooked.created = [this, &events](TaskDialogControl& control) {
      if (events.created) events.created(control);
      on_task_dialog(static_cast<Win32TaskDialog&>(control));
    };
  Win32TaskDialog dialog(config, on_task_dialog ? hooked : events);
  // Without a display nothing shows: the dialog counts as closed.
  return dialog.Run(ActiveWindow()).value_or(TaskDialogResult{kIdCancel, config.verification_checked});
}

// Our message flags and answers are the system's MB_ and ID values.
int Win32Views::ShowMessageBox(const std::wstring& text, const std::wstring& title, unsigned flags) {
  const int answer = MessageBoxW(ActiveWindow(), text.c_str(), title.c_str(), flags);
  // MessageBoxW returns 0 on failure, which counts as Cancel.
  return answer ? answer : kIdCancel;
}

int Win32Views::ShowPropertyDialog(XML3::XML& document) {
  return RunPropertyDialog(document, prompts, on_property_dialog);
}

void Win32Views::ShowStatusWindow(StatusWindow& window) { RunStatusWindow(window, on_status_window); }

std::optional<size_t> Win32Views::PopupMenu(const std::vector<std::wstring>& items) {
  return MenuAt(items, -1);
}

// A task dialog with a marquee bar and no way to close it: it ends when the work is done.
void Win32Views::RunWithProgress(const std::wstring& text, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  // The work runs on another thread while this thread runs the dialog's message loop; the
  // by-reference captures stay valid because of the join below.
  std::thread worker([&] {
    work();
    done = true;
  });
  TaskDialogConfig config;
  config.main_instruction = text;
  config.main_icon = TaskIcon::Application;
  config.progress = ProgressKind::Marquee;
  config.callback_timer = true;
  TaskDialogEvents events;
  events.created = [](TaskDialogControl& control) {
    // The OK button the system adds to a dialog without buttons.
    SendMessageW(static_cast<Win32TaskDialog&>(control).window(), TDM_ENABLE_BUTTON, kIdOk, FALSE);
  };
  // Only the hidden button ends the dialog; any other click returns true and keeps it open.
  events.button_clicked = [&](TaskDialogControl&, int id) { return id != kIdHidden; };
  events.timer = [&](TaskDialogControl& control) {
    // The timer polls done and clicks the hidden button once the work has finished.
    if (done) control.ClickButton(kIdHidden);
  };
  Win32TaskDialog dialog(config, events);
  dialog.Run(ActiveWindow());
  // If Run returns at once (no display), this join waits for the work to finish.
  worker.join();
}

// A thread timer: any message loop of this thread (the dialogs' ones) delivers it.
void Win32Views::StartOneShotTimer(int ms, std::function<void()> fire) {
  const UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(ms), TimerFired);
  // SetTimer returns 0 on failure; fire is then dropped and never called.
  if (id) Timers()[id] = std::move(fire);
}

}  // namespace cvpn::ui::win32
