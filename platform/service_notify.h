// State reports from the service process to the service manager that started it.
#pragma once

#include <string_view>
#include <system_error>

namespace cvpn::platform {

// True when the service manager started this process as the service (on Linux the marker
// CVPN_SERVICE=1, which the unit sets; it also runs the service in the foreground without a
// manager). The marker is then removed from the environment, so that programs this process
// starts do not take themselves for the service. Call before any thread starts.
bool take_service_marker();

enum class ServiceState {
  start_pending,  // starting; commands are not served yet
  running,        // serving commands; a stop request is accepted
  stop_pending,   // stopping after a stop request
  stopped,        // the serving has ended; the process is about to exit
};

// Reports state with a short human-readable status text. For stopped, error is the system
// error the service failed with (0 after a normal stop). Without a service manager listening
// (systemd's NOTIFY_SOCKET unset) nothing is sent and nothing fails. Errors: the report could
// not be delivered to the manager that is listening.
std::error_code report_service_state(ServiceState state, std::string_view status, int error = 0);

}  // namespace cvpn::platform
