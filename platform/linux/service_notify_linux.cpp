// systemd's notification protocol through libsystemd's sd_notify.
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/service_notify.h"

namespace cvpn::platform {
namespace {

// A state line where the state has one (none while starting, ERRNO only for a stop with a non-zero
// error), then STATUS, e.g. running with "up" gives "READY=1\nSTATUS=up".
std::string message(ServiceState state, std::string_view status, int error) {
  std::string m;
  switch (state) {
    case ServiceState::start_pending:
      break;
    case ServiceState::running:
      m = "READY=1\n";
      break;
    case ServiceState::stop_pending:
      m = "STOPPING=1\n";
      break;
    case ServiceState::stopped:
      if (error != 0) m = "ERRNO=" + std::to_string(error) + "\n";
      break;
  }
  m += "STATUS=";
  m.append(status.data(), status.size());
  return m;
}

}  // namespace

bool take_service_marker() {
  const char* marker = std::getenv("CVPN_SERVICE");
  // Only the exact value 1 counts; it is removed so programs started from this one do not inherit
  // it.
  if (!marker || std::string_view(marker) != "1") return false;
  ::unsetenv("CVPN_SERVICE");
  return true;
}

std::error_code report_service_state(ServiceState state, std::string_view status, int error) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // Without NOTIFY_SOCKET the process was not started for notification, and reporting does
  // nothing.
  if (!socket || !*socket) return {};
  // The variable stays (unset_environment 0): every later report needs it.
  int rc = sd_notify(0, message(state, status, error).c_str());
  if (rc < 0) return {-rc, std::system_category()};
  // sd_notify returns 0 when it sent nothing.
  if (rc == 0) return std::make_error_code(std::errc::not_connected);
  return {};
}

}  // namespace cvpn::platform
