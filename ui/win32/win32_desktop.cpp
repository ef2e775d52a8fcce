/*
 * Starts the Windows desktop front end and gives it a System that uses the shell for elevation and
 * for opening links and control panel items. RunDesktop first checks that a window can be made and
 * that the task dialog exists, then builds Win32Views, the wrapped System and the Desktop. It
 * installs the clipboard hook and runs the window loop, then clears the global control hooks and
 * balances COM before those objects go away. Win32System overrides only the shell-facing calls and
 * passes every other call unchanged to the System it owns.
 */
#include "ui/win32/win32_desktop.h"

#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <shellapi.h>

#include "control/engine_hooks.h"
#include "control/status_text.h"
#include "control/verbs.h"
#include "control/wide_text.h"
#include "engine/trace.h"
#include "platform/paths.h"
#include "ui/program_system.h"
#include "ui/win32/win32_views.h"

namespace cvpn::ui::win32 {
namespace {

using control::Utf8ToWide;
using control::WideToUtf8;

// One argument as the C runtime splits command lines: quoted when it has blanks or quotes.
std::wstring Quoted(const std::wstring& arg) {
  // A non-empty argument with no blank, tab or quote is passed as it is. An empty one still gets
  // quoted, as "", so that it survives as its own argument.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    // Backslashes are only counted here, because how many to write depends on whether a quote or
    // the end of the argument comes next.
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote. For example, a\"
    // (backslash, then quote) becomes a\\\". Other backslashes are written as they came.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

void ShellOpen(const wchar_t* verb, const std::wstring& file, const std::wstring& params) {
  // ShellExecuteW reports success with a value above 32. Smaller values are error codes, and they
  // are logged here rather than shown to the user.
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, verb, file.c_str(), params.empty() ? nullptr : params.c_str(), nullptr, SW_SHOWNORMAL));
  if (rc <= 32)
    traceEvent(TRACE_WARNING, "cannot open %s (%d)", WideToUtf8(file).c_str(), static_cast<int>(rc));
}

class Win32System final : public System {
 public:
  explicit Win32System(std::unique_ptr<System> base) : base_(std::move(base)) {}

  // The shell asks for consent and starts the program; the flows wait as they need.
  void RunElevated(const std::vector<std::string>& args) override {
    std::wstring params;
    // Each argument is converted to UTF-16 and quoted, and the arguments are joined with single
    // spaces so that the elevated process's command line splits them back the same way.
    for (const std::string& arg : args) params += (params.empty() ? L"" : L" ") + Quoted(Utf8ToWide(arg));
    const std::wstring exe = Utf8ToWide(platform::executable_path());
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // NOASYNC makes the call finish its shell work before it returns. NO_UI suppresses the shell's
    // own error boxes, so a failure is only traced.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = exe.c_str();
    info.lpParameters = params.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info))
      traceEvent(TRACE_ERROR, "cannot start %s elevated (%lu)", WideToUtf8(exe).c_str(), GetLastError());
  }
  void OpenExternal(const std::wstring& target) override { ShellOpen(L"open", target, {}); }
  void OpenControlPanel(int item) override {
    // Any item other than 0 opens the device manager.
    if (item == 0)
      ShellOpen(L"open", L"control", L"ncpa.cpl");
    else
      ShellOpen(L"open", L"devmgmt.msc", {});
  }
  std::wstring UserName() override {
    wchar_t name[257] = {};
    // size is both the buffer length going in and the length used coming out. On failure the name
    // is empty rather than partial.
    DWORD size = 257;
    return GetUserNameW(name, &size) ? name : L"";
  }

  void RunCommandLine(const std::wstring& line, const std::optional<std::wstring>& progress) override {
    base_->RunCommandLine(line, progress);
  }
  std::wstring RenderStatusText(bool advanced) override { return base_->RenderStatusText(advanced); }
  control::StatusCache Status() override { return base_->Status(); }
  bool ServiceReachable() override { return base_->ServiceReachable(); }
  bool IsElevated() override { return base_->IsElevated(); }
  void PortableSetUp() override { base_->PortableSetUp(); }
  void Sleep(int ms) override { base_->Sleep(ms); }
  std::vector<std::wstring> LocalAddresses() override { return base_->LocalAddresses(); }
  std::vector<std::wstring> ListTapInstances() override { return base_->ListTapInstances(); }
  bool FindTapAdapter(const std::wstring& id) override { return base_->FindTapAdapter(id); }
  bool RemoveTapAdapter(const std::wstring& id) override { return base_->RemoveTapAdapter(id); }
  bool ComRegistered(bool machine) override { return base_->ComRegistered(machine); }
  std::string ComClassId() override { return base_->ComClassId(); }
  std::string DocumentsDir() override { return base_->DocumentsDir(); }
  void SignalPeerListEvent() override { base_->SignalPeerListEvent(); }
  std::optional<unsigned> Ping(const std::string& source, const std::string& target) override {
    return base_->Ping(source, target);
  }

 private:
  // Owned, and dereferenced without a check by every forwarding method, so MakeWin32System needs a
  // non-null base.
  std::unique_ptr<System> base_;
};

// statusclip in this process: the reply as text on the clipboard (any thread may set it).
void SetClipboardText(const std::string& text) {
  const std::wstring wide = Utf8ToWide(text);
  // If another window holds the clipboard, the text is dropped without a trace.
  if (!OpenClipboard(nullptr)) return;
  EmptyClipboard();
  // The size includes the terminating null, which CF_UNICODETEXT requires.
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t))) {
    memcpy(GlobalLock(memory), wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(memory);
    // After a successful SetClipboardData the system owns the memory, so it is freed here only
    // when that call fails.
    if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
  }
  CloseClipboard();
}

// A window can be made: false under Wine without a display.
bool CanShowWindows() {
  // A 1x1 STATIC window without WS_VISIBLE is created and destroyed at once, so nothing appears on
  // screen.
  HWND probe =
      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!probe) return false;
  DestroyWindow(probe);
  return true;
}

}  // namespace

std::unique_ptr<System> MakeWin32System(std::unique_ptr<System> base) {
  return std::make_unique<Win32System>(std::move(base));
}

std::optional<int> RunDesktop(bool update_pending) {
  // Both checks run before any console or COM work, so a nullopt result leaves the process as it
  // was.
  if (!CanShowWindows() || !InitCommonControlsOnce()) return std::nullopt;
  // A console made for this process alone (started from the desktop) is not needed.
  DWORD processes[2];
  // A count of 1 means no other process shares this console, so it belongs to this process alone
  // and can be released.
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
  // The folder browser and the shell want a single-threaded apartment on the window thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Win32Views views;
  std::unique_ptr<System> system = MakeWin32System(MakeProgramSystem());
  // desktop keeps references to views and system, which are declared before it and therefore
  // destroyed after it.
  Desktop desktop(views, *system);
  desktop.banner = L"VPN Client/Server for Windows.\r\n\r\n";
  desktop.update_pending = update_pending;
  ConnectDesktop(desktop);
  // The hook stays set only for as long as the loop runs.
  control::engine_hooks().clipboard = SetClipboardText;
  const int rc = desktop.WindowLoop();
  // The global hooks are emptied after the loop and before desktop, system and views leave this
  // scope.
  control::engine_hooks().clipboard = nullptr;
  control::SetProgressRunner(nullptr);
  control::SetMainTextRefresher(nullptr);
  control::SetRefreshTimerStarter(nullptr);
  // Both S_OK and S_FALSE count as success and must be balanced. A failed initialization, such as
  // a thread already in another apartment, is not undone.
  if (SUCCEEDED(com)) CoUninitialize();
  return rc;
}

}  // namespace cvpn::ui::win32
