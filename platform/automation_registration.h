// Where the system finds the automation server of a class: on Linux a D-Bus activation file
// whose Exec starts the executable with "-embedding", on Windows the class's COM registration
// in the registry. Machine-wide, or for the current user.
#pragma once

#include <string>
#include <system_error>

namespace cvpn::platform {

struct AutomationClass {
  std::string class_id;     // braced GUID text
  std::string prog_id;      // for example "CorvaneVPN.Application"
  std::string bus_name;     // the name the embedded process owns on a message bus
  std::string executable;   // full path of the server
  std::string description;  // the product's name
};

// Writes the registration, replacing what is there. Errors: the system's, or permission_denied
// when the place it goes to may be changed by other users (then nothing is written).
std::error_code register_automation_class(const AutomationClass& c, bool machine);
// Removes the registration; what is missing is no failure.
std::error_code unregister_automation_class(const AutomationClass& c, bool machine);
// True when the class is registered; *server_path (when given) receives the server's path.
bool automation_class_registered(const AutomationClass& c, bool machine, std::string* server_path);

}  // namespace cvpn::platform
