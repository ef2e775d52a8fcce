/*
 * Shows task dialogs through TaskDialogIndirect, which is looked up at run time, and keeps a
 * per-thread owner for nested windows. Run copies the config into a TASKDIALOGCONFIG and passes
 * the object as callback data. Callback records the window on the first notification, and Notify
 * calls the event handlers through Handle, which makes the dialog their owner and counts them in
 * busy_. End and ClickButton close the dialog by sending a click on a button it shows, while
 * result_ keeps the id asked for. The ended_ and closing_ flags keep that synthetic click from
 * reaching the handlers again.
 */
#include "ui/win32/win32_task_dialog.h"

#include <commctrl.h>

#include <mutex>

#include "engine/trace.h"

namespace cvpn::ui::win32 {
namespace {

using TaskDialogIndirectFn = decltype(&TaskDialogIndirect);

// Stays null until InitCommonControlsOnce finds the function, and Run refuses to run without it.
TaskDialogIndirectFn g_task_dialog = nullptr;
// Each thread keeps its own innermost owner. Scopes must nest, because each destructor restores
// the value its constructor saw.
thread_local HWND g_active_window = nullptr;

struct CommonButtonInfo {
  unsigned flag;
  TASKDIALOG_COMMON_BUTTON_FLAGS system;
  int id;
};
// The order matters. AnyShownButton takes the first flag present, so Yes|No falls back to kIdYes.
constexpr CommonButtonInfo kCommonButtons[] = {
    {kButtonOk, TDCBF_OK_BUTTON, kIdOk},
    {kButtonYes, TDCBF_YES_BUTTON, kIdYes},
    {kButtonNo, TDCBF_NO_BUTTON, kIdNo},
    {kButtonRetry, TDCBF_RETRY_BUTTON, kIdRetry},
    {kButtonCancel, TDCBF_CANCEL_BUTTON, kIdCancel},
    {kButtonClose, TDCBF_CLOSE_BUTTON, kIdClose},
};

// A system icon by resource id, or the application's icon as a handle.
void SetIcon(TaskIcon icon, HICON& handle, PCWSTR& resource, TASKDIALOG_FLAGS& flags,
             TASKDIALOG_FLAGS handle_flag) {
  switch (icon) {
    case TaskIcon::None:
      return;
    case TaskIcon::Application:
      // If the application has no icon, the main or footer area shows none, and no handle flag is
      // set.
      if (HICON app = AppIcon()) {
        handle = app;
        flags |= handle_flag;
      }
      return;
    case TaskIcon::Shield:
      // The system icons are given by resource id, so no handle flag is needed.
      resource = TD_SHIELD_ICON;
      return;
    case TaskIcon::Warning:
      resource = TD_WARNING_ICON;
      return;
    case TaskIcon::Error:
      resource = TD_ERROR_ICON;
      return;
    case TaskIcon::Information:
      resource = TD_INFORMATION_ICON;
      return;
  }
}

// An empty string becomes null, so the dialog leaves that element out.
PCWSTR TextOrNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

bool InitCommonControlsOnce() {
  static std::once_flag once;
  // Only the first call does the work. Later calls just report whether the function was found.
  std::call_once(once, [] {
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES | ICC_LINK_CLASS};
    if (!InitCommonControlsEx(&icc))
      traceEvent(TRACE_WARNING, "common controls: InitCommonControlsEx failed");
    // Version 6 exports TaskDialogIndirect; resolved at run time so that the program still
    // starts (and says why no window shows) where only version 5 is there.
    if (HMODULE comctl = LoadLibraryW(L"comctl32.dll"))
      g_task_dialog = reinterpret_cast<TaskDialogIndirectFn>(
          reinterpret_cast<void*>(GetProcAddress(comctl, "TaskDialogIndirect")));
    if (!g_task_dialog) traceEvent(TRACE_ERROR, "common controls: the system has no task dialog");
  });
  return g_task_dialog != nullptr;
}

HWND ActiveWindow() { return g_active_window; }

// The constructor saves the owner it replaces, and the destructor below puts it back.
ActiveWindowScope::ActiveWindowScope(HWND window) : previous_(g_active_window) { g_active_window = window; }
ActiveWindowScope::~ActiveWindowScope() { g_active_window = previous_; }

HICON AppIcon() {
  static HICON icon = LoadIconW(GetModuleHandleW(nullptr), L"ICON_1");
  return icon;
}

TASKDIALOG_COMMON_BUTTON_FLAGS CommonButtonFlags(unsigned common_buttons) {
  TASKDIALOG_COMMON_BUTTON_FLAGS flags = 0;
  // For example, kButtonOk | kButtonCancel becomes TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON.
  for (const CommonButtonInfo& info : kCommonButtons)
    if (common_buttons & info.flag) flags |= info.system;
  return flags;
}

Win32TaskDialog::Win32TaskDialog(const TaskDialogConfig& config, TaskDialogEvents& events)
    : config_(config), events_(events) {
  for (const TaskButton& b : config_.buttons)
    if (!b.hidden) buttons_.push_back({b.id, b.text.c_str()});
  result_.verification_checked = config_.verification_checked;
}

std::optional<TaskDialogResult> Win32TaskDialog::Run(HWND owner) {
  if (!InitCommonControlsOnce()) return std::nullopt;
  TASKDIALOGCONFIG tdc{};
  tdc.cbSize = sizeof(tdc);
  tdc.hwndParent = owner;
  tdc.hInstance = GetModuleHandleW(nullptr);
  tdc.dwFlags = TDF_POSITION_RELATIVE_TO_WINDOW;
  if (config_.links) tdc.dwFlags |= TDF_ENABLE_HYPERLINKS;
  if (config_.can_minimize) tdc.dwFlags |= TDF_CAN_BE_MINIMIZED;
  if (config_.callback_timer) tdc.dwFlags |= TDF_CALLBACK_TIMER;
  if (config_.verification_checked) tdc.dwFlags |= TDF_VERIFICATION_FLAG_CHECKED;
  if (config_.progress == ProgressKind::Bar) tdc.dwFlags |= TDF_SHOW_PROGRESS_BAR;
  if (config_.progress == ProgressKind::Marquee) tdc.dwFlags |= TDF_SHOW_MARQUEE_PROGRESS_BAR;
  // Command buttons show as command links, as the main dialogs' rows of actions.
  if (!buttons_.empty()) tdc.dwFlags |= TDF_USE_COMMAND_LINKS;
  // A Cancel or Close answer lets Escape and the close box give it.
  bool cancel = config_.common_buttons & (kButtonCancel | kButtonClose);
  for (const TASKDIALOG_BUTTON& b : buttons_) cancel = cancel || b.nButtonID == kIdCancel;
  if (cancel) tdc.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
  tdc.dwCommonButtons = CommonButtonFlags(config_.common_buttons);
  tdc.pszWindowTitle = config_.title.c_str();
  tdc.pszMainInstruction = TextOrNull(config_.main_instruction);
  tdc.pszContent = TextOrNull(config_.content);
  tdc.pszVerificationText = TextOrNull(config_.verification_text);
  tdc.pszFooter = TextOrNull(config_.footer);
  SetIcon(config_.main_icon, tdc.hMainIcon, tdc.pszMainIcon, tdc.dwFlags, TDF_USE_HICON_MAIN);
  SetIcon(config_.footer_icon, tdc.hFooterIcon, tdc.pszFooterIcon, tdc.dwFlags, TDF_USE_HICON_FOOTER);
  tdc.cButtons = static_cast<UINT>(buttons_.size());
  tdc.pButtons = buttons_.empty() ? nullptr : buttons_.data();
  // Without a default button set in the config, the dialog focuses the same button that End would
  // click.
  tdc.nDefaultButton = config_.default_button ? config_.default_button : AnyShownButton();
  tdc.pfCallback = &Win32TaskDialog::Callback;
  // The callback reaches this object through the pointer, which is valid because the call below
  // blocks until the dialog closes.
  tdc.lpCallbackData = reinterpret_cast<LONG_PTR>(this);
  marquee_ = config_.progress == ProgressKind::Marquee;

  int button = 0;
  BOOL checked = FALSE;
  // Blocks in the dialog's own message loop, and every notification comes through Callback during
  // this call.
  const HRESULT hr = g_task_dialog(&tdc, &button, nullptr, &checked);
  // The destroyed event fires exactly once for a dialog that was created, even if TDN_DESTROYED
  // never came.
  if (!destroyed_ && window_ && events_.destroyed) events_.destroyed();
  // Without a display the call fails, or returns without having shown anything.
  if (FAILED(hr) || !window_) {
    traceEvent(TRACE_WARNING, "task dialog \"%ls\" could not be shown (0x%08lX)", config_.title.c_str(),
               static_cast<unsigned long>(hr));
    return std::nullopt;
  }
  // An id chosen by End or ButtonClicked wins over the button the dialog reports. For example,
  // End(7) closes through shown button 1, but the result stays 7.
  if (!ended_) result_.button = button;
  result_.verification_checked = checked != FALSE;
  return result_;
}

HRESULT CALLBACK Win32TaskDialog::Callback(HWND window, UINT note, WPARAM wparam, LPARAM lparam,
                                           LONG_PTR self) {
  auto* dialog = reinterpret_cast<Win32TaskDialog*>(self);
  // Only the first notification's window is kept, and it is stored before any handler runs.
  if (!dialog->window_) dialog->window_ = window;
  return dialog->Notify(note, wparam, lparam);
}

HRESULT Win32TaskDialog::Notify(UINT note, WPARAM wparam, LPARAM lparam) {
  switch (note) {
    case TDN_CREATED:
      Handle(events_.created);
      break;
    case TDN_BUTTON_CLICKED:
      return ButtonClicked(static_cast<int>(wparam));
    case TDN_HYPERLINK_CLICKED:
      // The link's text is copied before the handler runs.
      if (!ended_) Handle(events_.link_clicked, std::wstring(reinterpret_cast<PCWSTR>(lparam)));
      break;
    case TDN_TIMER:
      // A nested dialog's loop delivers this dialog's ticks too: they wait for its handler.
      if (!ended_ && !busy_) Handle(events_.timer);
      break;
    case TDN_VERIFICATION_CLICKED:
      // The checkbox state is recorded even after the dialog has ended, so the result reflects the
      // last click.
      result_.verification_checked = wparam != 0;
      if (!ended_) Handle(events_.verification_clicked, wparam != 0);
      break;
    case TDN_DESTROYED:
      destroyed_ = true;
      if (events_.destroyed) events_.destroyed();
      break;
    default:
      break;
  }
  return S_OK;
}

// S_OK lets the dialog end with the button, S_FALSE keeps it open.
HRESULT Win32TaskDialog::ButtonClicked(int id) {
  // A click sent by End, or any click after the dialog has ended, just lets the dialog close.
  if (closing_ || ended_) return S_OK;
  // A handler that returns true keeps the dialog open, unless it called End itself.
  if (Handle(events_.button_clicked, id)) return ended_ ? S_OK : S_FALSE;
  if (!ended_) {
    ended_ = true;
    result_.button = id;
  }
  return S_OK;
}

void Win32TaskDialog::ClickButton(int id) {
  if (ended_ || !window_) return;
  // Handlers get the first chance. If a handler does not take the click, the dialog ends with that
  // id.
  if (Handle(events_.button_clicked, id)) return;
  End(id);
}

void Win32TaskDialog::End(int id) {
  if (ended_) return;
  ended_ = true;
  result_.button = id;
  closing_ = true;
  // SendMessageW is synchronous. The click it sends reaches ButtonClicked with closing_ already
  // set, which lets the dialog close.
  SendMessageW(window_, TDM_CLICK_BUTTON, static_cast<WPARAM>(AnyShownButton()), 0);
}

// The dialog always has a button: a command button, a common one, or the OK it adds itself.
int Win32TaskDialog::AnyShownButton() const {
  // Command buttons come first, then common buttons in table order, and finally the OK that the
  // dialog adds when it has no button at all.
  if (!buttons_.empty()) return buttons_.front().nButtonID;
  for (const CommonButtonInfo& info : kCommonButtons)
    if (config_.common_buttons & info.flag) return info.id;
  return kIdOk;
}

void Win32TaskDialog::SetContent(const std::wstring& content) {
  if (window_)
    SendMessageW(window_, TDM_SET_ELEMENT_TEXT, TDE_CONTENT, reinterpret_cast<LPARAM>(content.c_str()));
}

// Only a dialog created with a footer has one to change.
void Win32TaskDialog::SetFooter(const std::wstring& footer) {
  if (window_ && !config_.footer.empty())
    SendMessageW(window_, TDM_SET_ELEMENT_TEXT, TDE_FOOTER, reinterpret_cast<LPARAM>(footer.c_str()));
}

void Win32TaskDialog::SetProgress(int percent) {
  if (!window_ || config_.progress == ProgressKind::None) return;
  // The marquee is turned off first so the position is shown. Out-of-range values are clamped, so
  // 150 shows as 100 and -5 as 0.
  if (marquee_) SetMarquee(false);
  SendMessageW(window_, TDM_SET_PROGRESS_BAR_POS,
               static_cast<WPARAM>(percent < 0     ? 0
                                   : percent > 100 ? 100
                                                   : percent),
               0);
}

void Win32TaskDialog::SetMarquee(bool on) {
  if (!window_ || config_.progress == ProgressKind::None) return;
  marquee_ = on;
  SendMessageW(window_, TDM_SET_MARQUEE_PROGRESS_BAR, on, 0);
  // The first message switches the bar's style, and the second starts or stops the animation, with
  // 30 as its speed.
  SendMessageW(window_, TDM_SET_PROGRESS_BAR_MARQUEE, on, 30);
}

void Win32TaskDialog::Hide() {
  // hidden_ is set even before a window exists, so IsVisible stays false afterwards.
  hidden_ = true;
  if (window_) ShowWindow(window_, SW_HIDE);
}

bool Win32TaskDialog::IsVisible() const { return !hidden_ && window_ && IsWindowVisible(window_); }

}  // namespace cvpn::ui::win32
