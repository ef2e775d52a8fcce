/*
 * Replaces the process's engine hooks with fakes. The edge hook spins until the run state leaves
 * kClientRun, and the DHCP and adapter hooks read and write function-local statics, so a later
 * query sees what an earlier start or stop left behind.
 */
#include "tests/support/service_engines.h"

#include <string>

#include "control/engine_hooks.h"
#include "engine/engine_control.h"

namespace cvpn::test {

void InstallRecordingServiceEngines() {
  static bool dhcp = false;
  static control::AdapterFields adapter;
  static const control::AdapterFields kAdapter = {"cvpn0", "{4D36E972-E325-11CE-BFC1-08002BE10318}", "{AB}",
                                                  "TAP\\{AB}", "Corvane VPN TAP Adapter"};
  control::EngineHooks& h = control::engine_hooks();
  h.run_edge = [](const control::ClientArgs&) {
    while (ClientRunState.load() == kClientRun) ClientStopEvent.wait(50);
    ClientRunState = kClientReaderEnded;
    return 0;
  };
  h.start_dhcp = [] { return dhcp = true; };
  // dhcp is set to false, so this always returns true.
  h.stop_dhcp = [] { return !(dhcp = false); };
  h.dhcp_active = [] { return dhcp; };
  // Any nonzero handle while DHCP is active, 0 otherwise.
  h.dhcp_socket = [] { return dhcp ? 42u : 0u; };
  h.adapter = [] { return adapter; };
  h.open_driver = [](const std::string&) { adapter = kAdapter; };
  h.start_driver = [](const std::string&) {
    adapter = kAdapter;
    return 1;
  };
  h.stop_driver = [] { adapter = {}; };
}

}  // namespace cvpn::test
