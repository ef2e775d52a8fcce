// Registration of the automation server for this executable, machine-wide or for the current
// user, as the system keeps it (platform/automation_registration.h).
#pragma once

#include <string>

namespace cvpn::control {

inline constexpr const char* kProgId = "CorvaneVPN.Application";
inline constexpr const char* kDefaultClassId = "{858B7E43-245A-4881-81E3-A2B83ACDEFED}";
inline constexpr unsigned kHrOk = 0;
inline constexpr unsigned kHrFail = 0x80004005;

enum class RegistrationScope { Machine, User };

// The process-wide class id (braced GUID text). Texts that are not a GUID are taken as they
// come, as the registration command gives them, but never reach a file name unchecked.
void SetComClassId(const std::string& clsid);
std::string ComClassId();

// The D-Bus name the embedded process owns for the class id.
std::string ComBusName();

// 0 when the class is registered in the scope (its server's path in *server_path when given),
// 0x80004005 otherwise.
unsigned IsServerRegistered(RegistrationScope scope, std::string* server_path = nullptr);
// Removes the registration; what is missing is ignored. Returns 0.
unsigned UnregisterServer(RegistrationScope scope);
// Unregisters, then writes the registration for this executable. 0, or 0x80004005.
unsigned RegisterServer(RegistrationScope scope);

}  // namespace cvpn::control
