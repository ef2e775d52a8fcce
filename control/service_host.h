// The service host: the process the service manager starts runs the engines for every other
// process, serving the command channel until it is asked to stop. Also the verbs that install,
// start, stop and remove the service.
#pragma once

#include <functional>
#include <string>
#include <system_error>

#include "platform/named_objects.h"

namespace cvpn::control {

// The service's name as the service manager shows it, and the name of its unit.
inline constexpr char kServiceName[] = "Corvane VPN Service";
inline constexpr char kServiceUnitName[] = "cvpn";
// The group whose members may send commands to the service (besides root).
inline constexpr char kServiceGroup[] = "cvpn";

// True when a service process serves commands under the current exchange names.
bool ServiceRunning();

// Runs the service until SIGTERM or SIGINT: reports its states to the service manager, serves
// commands with ServiceWorker and returns the exit code (0 after a normal stop, 1 when it could
// not serve).
int ServiceMain();

// Serves the command channel until stop is set (ready runs once commands are served); then
// stops every engine and removes an adapter that was installed here with its settings file
// (an adopted adapter and its file stay). Fails without serving when another service already
// serves under the same names or the exchange objects cannot be created.
std::error_code ServiceWorker(platform::NamedEvent& stop, const std::function<void()>& ready);

// The service verbs: "install", "installstart", "dinstall", "dinstallstart" (install, the
// "start" forms also start it; 1 when installed), "start" (1 when the service exists),
// "stop", "stopuninstall", "uninstall" (1 when the service exists), "portableoff" (asks a
// hidden process to end; 0). Any other verb: 0. The install forms also create the group
// "cvpn" and add the user who asked for elevation to it. Messages go to standard output and
// standard error.
int ServiceVerb(const std::string& verb);

// True when this process runs with full privileges.
bool IsElevated();

}  // namespace cvpn::control
