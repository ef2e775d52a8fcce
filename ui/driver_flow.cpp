// The driver flow of the main dialogs and the driver choice dialog.
#include "ui/desktop.h"

namespace cvpn::ui {

// An open adapter (nonempty guid) is stopped, asking only in advanced mode when not quiet.
// Otherwise, in advanced mode with existing TAP instances, the choice dialog shows and closing it
// aborts. A selected instance is started by id, and the plain start below still follows. With no
// instances, advanced mode asks unless quiet.
void Desktop::DriverFlow(bool quiet) {
  if (!system_.Status().adapter_guid.empty()) {
    if (!quiet && advanced && !Ask(L"Stop the driver?")) return;
    Run(L"driver stop", L"Stopping driver...");
    return;
  }
  if (advanced) {
    if (!system_.ListTapInstances().empty()) {
      std::optional<std::wstring> chosen = ShowDriverChoice();
      if (!chosen) return;
      if (!chosen->empty()) Run(L"driver start " + *chosen, L"Starting driver...");
    } else if (!quiet && !Ask(L"Start the driver?", false)) {
      return;
    }
  }
  // Installs a new adapter only when none is open yet.
  Run(L"driver start", L"Starting driver...");
}

// Select and Remove open a popup of the current instances. Returning true keeps the dialog open
// after a removal, an empty list, a dismissed popup or an instance that cannot be found. A found
// selection is stored in chosen, and returning false lets the click close the dialog, so the
// result reads as Select.
std::optional<std::wstring> Desktop::ShowDriverChoice() {
  TaskDialogConfig config;
  config.main_instruction = L"Corvane VPN";
  config.content = L"Existing TAP drivers were found in your system. What do you want to do?";
  config.footer =
      L"TAP drivers might be needed by other applications, make sure that you know what you are doing before "
      L"uninstalling other drivers.";
  config.main_icon = config.footer_icon = TaskIcon::Application;
  config.links = true;
  config.can_minimize = true;
  config.buttons = {{ids::kNewDriver, L"Install a new driver"},
                    {ids::kSelectDriver, L"Select an existing driver"},
                    {ids::kRemoveDriver, L"Remove a driver"},
                    {ids::kCloseChoice, L"Close"}};
  std::wstring chosen;
  TaskDialogEvents events;
  events.link_clicked = [this](TaskDialogControl&, const std::wstring& target) {
    system_.OpenExternal(target);
  };
  events.button_clicked = [&](TaskDialogControl&, int id) {
    if (id != ids::kSelectDriver && id != ids::kRemoveDriver) return false;
    const std::vector<std::wstring> instances = system_.ListTapInstances();
    if (instances.empty()) {
      Message(L"No more existing TAP drivers found", kMbOk | kMbIconWarning);
      return true;
    }
    std::optional<size_t> pick = views_.PopupMenu(instances);
    if (!pick || *pick >= instances.size()) return true;
    if (id == ids::kRemoveDriver) {
      system_.RemoveTapAdapter(instances[*pick]);
      return true;
    }
    if (!system_.FindTapAdapter(instances[*pick])) return true;
    chosen = instances[*pick];
    return false;
  };
  const int button = views_.ShowTaskDialog(config, events).button;
  if (button == ids::kNewDriver) return std::wstring();
  if (button == ids::kSelectDriver) return chosen;
  return std::nullopt;
}

}  // namespace cvpn::ui
