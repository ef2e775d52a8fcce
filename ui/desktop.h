// The desktop user interface's flows: which dialog is shown, what each button does, which
// command lines run and what is written back into an option document. The flows reach the
// screen only through Views and the rest of the program only through System, so a scripted
// Views and a recording System test every path, and a second toolkit plugs in unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/status_text.h"
#include "ui/task_dialog.h"

namespace XML3 {
class XML;
}

namespace cvpn::ui {

class StatusWindow;

// What the flows show besides task dialogs. Window thread only.
class Views : public TaskDialogHost {
 public:
  // The property dialog over an option document: 1 OK, 2 Cancel.
  virtual int ShowPropertyDialog(XML3::XML& document) = 0;
  // The Status window, modal, owned by the main dialog.
  virtual void ShowStatusWindow(StatusWindow& window) = 0;
  // A pop-up menu at the cursor; the chosen index, or none when dismissed.
  virtual std::optional<size_t> PopupMenu(const std::vector<std::wstring>& items) = 0;
  // Runs work on a worker thread while a modal progress dialog with a marquee bar shows text;
  // returns when the work is done.
  virtual void RunWithProgress(const std::wstring& text, const std::function<void()>& work) = 0;
  // Calls fire once on the window thread after ms milliseconds.
  virtual void StartOneShotTimer(int ms, std::function<void()> fire) = 0;
};

// The rest of the program, as the flows need it.
class System {
 public:
  virtual ~System() = default;
  // The command runner: runs one command line (through the service or in this process), with a
  // progress dialog when a progress text is given, then refreshes the main text.
  virtual void RunCommandLine(const std::wstring& line, const std::optional<std::wstring>& progress) = 0;
  // Sends a status request and renders its reply; fills the status cache.
  virtual std::wstring RenderStatusText(bool advanced) = 0;
  virtual control::StatusCache Status() = 0;
  // True when a service serves commands under the current names.
  virtual bool ServiceReachable() = 0;
  virtual bool IsElevated() = 0;
  virtual void PortableSetUp() = 0;
  // Starts this program elevated with args and waits for it to end.
  virtual void RunElevated(const std::vector<std::string>& args) = 0;
  virtual void Sleep(int ms) = 0;
  // Opens a link target with the desktop's default handler.
  virtual void OpenExternal(const std::wstring& target) = 0;
  // The machine's usable local addresses.
  virtual std::vector<std::wstring> LocalAddresses() = 0;
  virtual std::vector<std::wstring> ListTapInstances() = 0;
  virtual bool FindTapAdapter(const std::wstring& instance_id) = 0;
  virtual bool RemoveTapAdapter(const std::wstring& instance_id) = 0;
  // The automation server's registration (machine-wide or per user).
  virtual bool ComRegistered(bool machine) = 0;
  virtual std::string ComClassId() = 0;
  virtual std::wstring UserName() = 0;
  virtual std::string DocumentsDir() = 0;
  // Set each time the Status window opens: a running edge asks its supernode for peers.
  virtual void SignalPeerListEvent() = 0;
  // One ICMP echo from source (empty: any) to target; the echo time in ms, none on failure.
  virtual std::optional<unsigned> Ping(const std::string& source, const std::string& target) = 0;
  // The counterparts of the control panel's items: 0 network adapters, 1 devices.
  virtual void OpenControlPanel(int item) = 0;
};

// Main dialog results of the window loop.
inline constexpr int kLeaveLoop = 0;
inline constexpr int kShowAgain = 1;
inline constexpr int kToggleMode = 2;

// Button ids of the dialogs.
namespace ids {
inline constexpr int kInstallService = 101, kRunPortable = 102;
inline constexpr int kServerMode = 101, kClientMode = 102;
inline constexpr int kDriver = 100, kServer = 101, kClient = 102, kDhcp = 103, kStatus = 104, kService = 105,
                     kCom = 106;
inline constexpr int kNewDriver = 101, kSelectDriver = 102, kRemoveDriver = 103, kCloseChoice = 104;
}  // namespace ids

inline constexpr wchar_t kBanner[] = L"VPN Client/Server for Linux.\r\n\r\n";
inline constexpr wchar_t kUpdateFooter[] =
    L"An update is found, but the service is running. You must first uninstall the service to update Corvane "
    L"VPN.";
inline constexpr char kKnownServersFile[] = "cvpnknown{94B2707B-4638-4CED-BB5C-532116EB410F}.xml";

// The user interface of one desktop process.
class Desktop {
 public:
  Desktop(Views& views, System& system) : views_(views), system_(system) {}

  Views& views() { return views_; }
  System& system() { return system_; }

  bool advanced = false;
  bool update_pending = false;
  std::wstring banner = kBanner;  // the first line of the main text, naming the system
  std::array<uint8_t, 3> dhcp_prefix{10, 20, 30};
  std::wstring server_interface;  // the interface of the last server start

  // The window loop: start dialog or main dialogs until one says to leave. Returns 0.
  int WindowLoop();
  int ShowStartDialog();
  int ShowSimpleMain();
  int ShowAdvancedMain();
  // The banner and the status text into the main dialog shown now.
  void RefreshMainText();
  // The 5-second refresh of the main text (the status text asks for it).
  void ScheduleRefresh();
  // "status" opens the Status window; other targets open in the desktop.
  void OpenLink(const std::wstring& target);
  int Message(const std::wstring& text, unsigned flags = kMbOk | kMbIconInformation);
  bool Ask(const std::wstring& question, bool default_no = true);  // Yes/No

  // Actions of the main dialogs.
  void ServerAction();
  void ClientAction(bool quiet);
  void DhcpAction();
  void ComAction();
  void DriverFlow(bool quiet);
  // The driver choice dialog: the chosen instance id, an empty text for a new driver, none when
  // closed.
  std::optional<std::wstring> ShowDriverChoice();
  void OpenStatusWindow();
  // "Run Portable": set up in this process or restart elevated.
  int RunPortable();
  // The main dialog shown now (null between dialogs).
  TaskDialogControl* main_dialog() const { return main_dialog_; }

 private:
  TaskDialogConfig MainConfig() const;
  void AttachMainEvents(TaskDialogEvents& events);
  int CloseMain();
  int ServiceButton();
  void Run(const std::wstring& line, const std::optional<std::wstring>& progress = std::nullopt);
  void ServerModeButton();
  void ClientModeButton();

  Views& views_;
  System& system_;
  TaskDialogControl* main_dialog_ = nullptr;
  bool refresh_scheduled_ = false;
};

}  // namespace cvpn::ui
