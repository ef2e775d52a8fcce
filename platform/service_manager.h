// The system's service manager, as the service installation verbs use it. On Linux: systemd,
// with the unit file in CVPN_UNIT_DIR (default /etc/systemd/system) and the manager driven by
// the command CVPN_SYSTEMCTL (default systemctl); both can be redirected for tests.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace cvpn::platform {

enum class ServiceManagerError {
  command_failed = 1,  // the manager's command ran and reported failure (its own message is on stderr)
  command_missing,     // the manager's command (systemctl) or a group tool was not found
};
const std::error_category& service_manager_category();
std::error_code make_error_code(ServiceManagerError e);

}  // namespace cvpn::platform

template <>
struct std::is_error_code_enum<cvpn::platform::ServiceManagerError> : std::true_type {};

namespace cvpn::platform {

struct ServiceDefinition {
  std::string name;         // the unit is name + ".service"
  std::string description;  // shown by the manager
  std::string executable;   // started with no arguments and the service marker CVPN_SERVICE=1
};

// The unit file's text for def.
std::string service_unit_text(const ServiceDefinition& def);
// Where the unit file of the service called name is (or would be) written.
std::string service_unit_path(std::string_view name);
// True when the unit file of the service called name exists.
bool service_installed(std::string_view name);

// Writes the unit (replacing one that exists), makes the manager read it and enables the
// service at boot.
std::error_code install_service(const ServiceDefinition& def);
// Starts the service; returns once the service reported that it is ready.
std::error_code start_service(std::string_view name);
// Stops the service; returns once it has ended.
std::error_code stop_service(std::string_view name);
// Disables the service and removes its unit. A running service keeps running until stopped.
std::error_code uninstall_service(std::string_view name);

// The first of path's folders, or path itself, that a user other than root could change (owned
// by one, or writable by a group or by others; a sticky folder counts as safe, since its
// root-owned entries cannot be replaced); empty when there is none. The service runs its
// executable as root, so it must come from such a path.
std::string writable_by_non_root(const std::string& path);

// Creates group (a system group) when it does not exist and, when user is not empty and not
// yet a member, adds user to it. added is set when user was added now.
std::error_code ensure_group_member(const std::string& group, const std::string& user, bool& added);
// The user who asked for elevation: SUDO_USER, else the name of PKEXEC_UID. Empty when
// neither names a user other than root.
std::string invoking_user();

}  // namespace cvpn::platform
