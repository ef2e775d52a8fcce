// The start dialog, the simple and advanced main dialogs, their footer, closing rules and the
// main text, and the window loop that shows them.
#include <atomic>

#include "control/dispatcher.h"
#include "control/run_mode.h"
#include "ui/desktop.h"

namespace cvpn::ui {
namespace {

// Modes 2 and 4 count as hidden. In these modes the simple dialog's timer keeps the window hidden.
bool Hidden(int mode) { return mode == 2 || mode == 4; }

}  // namespace

// Without a reachable service and outside portable mode, the start dialog shows; otherwise the
// main dialog for the current mode shows. kShowAgain repeats unless an update is pending,
// kToggleMode always repeats, and any other result leaves.
int Desktop::WindowLoop() {
  // A portable verb chose a mode: portable operation is set up (or the program restarts
  // elevated for it) before any main dialog shows.
  if (control::RunMode() != 0 && RunPortable() == kLeaveLoop) return 0;
  for (;;) {
    int result;
    if (!system_.ServiceReachable() && control::RunMode() == 0)
      result = ShowStartDialog();
    else
      result = advanced ? ShowAdvancedMain() : ShowSimpleMain();
    if (result == kShowAgain) {
      if (update_pending) break;
      continue;
    }
    if (result == kToggleMode) continue;
    break;
  }
  return 0;
}

int Desktop::Message(const std::wstring& text, unsigned flags) {
  return ShowMessage(views_, text, {}, flags);
}

// default_no makes the second button (No) the default, so Enter answers No.
bool Desktop::Ask(const std::wstring& question, bool default_no) {
  unsigned flags = kMbYesNo | kMbIconInformation | (default_no ? kMbDefButton2 : 0);
  return Message(question, flags) == kIdYes;
}

void Desktop::Run(const std::wstring& line, const std::optional<std::wstring>& progress) {
  system_.RunCommandLine(line, progress);
}

// The status text is fetched even when no main dialog is showing, but it is only set into a dialog
// that exists.
void Desktop::RefreshMainText() {
  std::wstring text = banner + system_.RenderStatusText(advanced);
  if (main_dialog_) main_dialog_->SetContent(text);
}

// refresh_scheduled_ keeps at most one timer pending, so calls within the 5 seconds add none. The
// flag clears before the refresh, so a refresh that asks again schedules the next one.
void Desktop::ScheduleRefresh() {
  if (refresh_scheduled_) return;
  refresh_scheduled_ = true;
  views_.StartOneShotTimer(5000, [this] {
    refresh_scheduled_ = false;
    RefreshMainText();
  });
}

// The "status" link clicks the Status button, so the dialog's own handler opens the window. With
// no main dialog showing, the link does nothing.
void Desktop::OpenLink(const std::wstring& target) {
  if (target == L"status") {
    if (main_dialog_) main_dialog_->ClickButton(ids::kStatus);
    return;
  }
  system_.OpenExternal(target);
}

// An elevated process, or mode 3 or 4, sets up portable operation here and shows the dialogs
// again. Otherwise the program restarts elevated ("portablehide" for mode 2, else "portable") and
// this process leaves the loop.
int Desktop::RunPortable() {
  const int mode = control::RunMode();
  if (system_.IsElevated() || mode == 3 || mode == 4) {
    system_.PortableSetUp();
    return kShowAgain;
  }
  system_.RunElevated({mode == 2 ? "portablehide" : "portable"});
  return kLeaveLoop;
}

int Desktop::ShowStartDialog() {
  if (control::RunMode() != 0) return RunPortable();
  TaskDialogConfig config;
  config.main_instruction = L"Corvane VPN";
  config.content =
      L"Install the service to keep the virtual LAN running in the background, or run it portable "
      L"inside this program until you close it.";
  // The shield icon marks that Install Service will need elevation.
  config.main_icon = system_.IsElevated() ? TaskIcon::Application : TaskIcon::Shield;
  config.links = true;
  config.can_minimize = true;
  config.buttons = {{ids::kInstallService, L"Install Service"},
                    {ids::kRunPortable, L"Run Portable"},
                    {kIdCancel, L"Close"}};
  config.footer = update_pending ? kUpdateFooter : L"";
  config.footer_icon = update_pending ? TaskIcon::Warning : TaskIcon::Application;
  TaskDialogEvents events;
  events.link_clicked = [this](TaskDialogControl&, const std::wstring& target) {
    system_.OpenExternal(target);
  };
  // Install Service runs elevated, then waits 3 seconds before the loop checks the service again.
  switch (views_.ShowTaskDialog(config, events).button) {
    case ids::kInstallService:
      system_.RunElevated({"service", "installstart"});
      system_.Sleep(3000);
      return kShowAgain;
    case ids::kRunPortable:
      return RunPortable();
    default:
      return kLeaveLoop;
  }
}

TaskDialogConfig Desktop::MainConfig() const {
  TaskDialogConfig config;
  config.main_instruction = L"Corvane VPN";
  config.main_icon = TaskIcon::Application;
  config.links = true;
  config.can_minimize = true;
  config.verification_text = L"Advanced mode";
  config.verification_checked = advanced;
  config.footer = update_pending ? kUpdateFooter : L"";
  config.footer_icon = update_pending ? TaskIcon::Warning : TaskIcon::Application;
  return config;
}

// created records the dialog so RefreshMainText and OpenLink can reach it, and destroyed clears
// it. Toggling the Advanced check flips the mode and clicks the hidden button. The dialog then
// returns kToggleMode, and the loop shows the other main dialog.
void Desktop::AttachMainEvents(TaskDialogEvents& events) {
  events.created = [this](TaskDialogControl& dialog) {
    main_dialog_ = &dialog;
    RefreshMainText();
  };
  events.link_clicked = [this](TaskDialogControl&, const std::wstring& target) { OpenLink(target); };
  events.verification_clicked = [this](TaskDialogControl& dialog, bool) {
    advanced = !advanced;
    dialog.ClickButton(kIdHidden);
  };
  events.destroyed = [this] { main_dialog_ = nullptr; };
}

// Only portable mode stops DHCP, then the client, then the server on close. With a service, they
// keep running.
int Desktop::CloseMain() {
  if (control::RunMode() != 0) {
    Run(L"dhcp stop");
    Run(L"client stop", L"Stopping client...");
    Run(L"server stop");
  }
  return kLeaveLoop;
}

// Everything, including the driver, is stopped before the elevated uninstall. After a 3-second
// wait, the loop shows the start dialog, or leaves if an update is pending.
int Desktop::ServiceButton() {
  Run(L"dhcp stop");
  Run(L"client stop", L"Stopping client...");
  Run(L"server stop");
  Run(L"driver stop", L"Stopping driver...");
  system_.RunElevated({"service", "stopuninstall"});
  system_.Sleep(3000);
  return kShowAgain;
}

int Desktop::ShowSimpleMain() {
  // Clears any earlier portable-off request, so the timer below acts only on requests made while
  // this dialog shows.
  control::PortableOffRequested = false;
  TaskDialogConfig config = MainConfig();
  config.callback_timer = true;
  config.buttons = {{ids::kServerMode, L"Server mode"},
                    {ids::kClientMode, L"Client mode"},
                    {kIdCancel, L"Close"},
                    {kIdHidden, L"", true}};
  TaskDialogEvents events;
  AttachMainEvents(events);
  // In hidden modes, each timer tick hides the dialog if it is visible. exchange turns one
  // portable-off request into one Close click.
  events.timer = [](TaskDialogControl& dialog) {
    if (!Hidden(control::RunMode())) return;
    if (dialog.IsVisible()) dialog.Hide();
    if (control::PortableOffRequested.exchange(false)) dialog.ClickButton(kIdCancel);
  };
  // Returning true keeps the dialog open. Close and the hidden button fall through and end it.
  // kStatus has no button here, but OpenLink clicks it.
  events.button_clicked = [this](TaskDialogControl&, int id) {
    switch (id) {
      case ids::kServerMode:
        ServerModeButton();
        return true;
      case ids::kClientMode:
        ClientModeButton();
        return true;
      case ids::kStatus:
        OpenStatusWindow();
        return true;
      default:
        return false;
    }
  };
  const int button = views_.ShowTaskDialog(config, events).button;
  main_dialog_ = nullptr;
  return button == kIdHidden ? kToggleMode : CloseMain();
}

// When a server runs, DHCP, client and driver are taken down before ServerAction stops it. When
// ServerAction started one instead, driver, client and DHCP are brought up after it. Each step
// reads the status afresh, and the client uses quiet so the local server does not block it.
void Desktop::ServerModeButton() {
  Run(L"com register");
  auto server_runs = [this] { return system_.Status().server_port != 0; };
  if (server_runs()) {
    if (system_.Status().dhcp_running) DhcpAction();
    if (!system_.Status().client_host.empty()) ClientAction(true);
    if (!system_.Status().adapter_guid.empty()) DriverFlow(false);
  }
  ServerAction();
  if (server_runs()) {
    if (system_.Status().adapter_guid.empty()) DriverFlow(false);
    if (system_.Status().client_host.empty()) ClientAction(true);
    if (!system_.Status().dhcp_running) DhcpAction();
  }
}

// Opens a driver only when neither a client nor an adapter exists, then toggles the client. If no
// client runs afterwards but an adapter is open, the driver flow stops that adapter.
void Desktop::ClientModeButton() {
  Run(L"com register");
  control::StatusCache status = system_.Status();
  if (status.client_host.empty() && status.adapter_guid.empty()) DriverFlow(false);
  ClientAction(false);
  status = system_.Status();
  if (status.client_host.empty() && !status.adapter_guid.empty()) DriverFlow(false);
}

// In service mode the Service button closes the dialog only when the user answers Yes, and
// ServiceButton then uninstalls. In portable mode it only shows a message.
int Desktop::ShowAdvancedMain() {
  TaskDialogConfig config = MainConfig();
  config.buttons = {{ids::kService, L"Service"}, {ids::kCom, L"COM"},       {ids::kDriver, L"Driver"},
                    {ids::kServer, L"Server"},   {ids::kClient, L"Client"}, {ids::kDhcp, L"DHCP"},
                    {ids::kStatus, L"Status"},   {kIdCancel, L"Close"},     {kIdHidden, L"", true}};
  TaskDialogEvents events;
  AttachMainEvents(events);
  events.button_clicked = [this](TaskDialogControl&, int id) {
    switch (id) {
      case ids::kService:
        if (control::RunMode() == 0) return !Ask(L"Uninstall the service and exit CVPN?");
        Message(
            L"You are already running in portable mode.\r\nThe service will be automatically removed when "
            L"you "
            L"exit CVPN.");
        return true;
      case ids::kCom:
        ComAction();
        return true;
      case ids::kDriver:
        DriverFlow(false);
        return true;
      case ids::kServer:
        ServerAction();
        return true;
      case ids::kClient:
        ClientAction(false);
        return true;
      case ids::kDhcp:
        DhcpAction();
        return true;
      case ids::kStatus:
        OpenStatusWindow();
        return true;
      default:
        return false;
    }
  };
  const int button = views_.ShowTaskDialog(config, events).button;
  main_dialog_ = nullptr;
  if (button == kIdHidden) return kToggleMode;
  if (button == ids::kService) return ServiceButton();
  return CloseMain();
}

}  // namespace cvpn::ui
