#include "control/com_registration.h"

#include <cctype>
#include <mutex>

#include "engine/trace.h"
#include "platform/automation_registration.h"
#include "platform/paths.h"

namespace cvpn::control {

namespace {
std::mutex g_mu;
std::string g_class_id = kDefaultClassId;

// The hexadecimal digits of a GUID text, upper-case; empty when it holds anything else.
std::string guid_digits(const std::string& clsid) {
  std::string out;
  for (char c : clsid) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else if (c != '{' && c != '}' && c != '-')
      return {};
  }
  return out.size() == 32 ? out : std::string();
}

// The registration of the class as the platform keeps it, for this executable.
platform::AutomationClass automation_class() {
  return {ComClassId(), kProgId, ComBusName(), platform::executable_path(), "Corvane VPN"};
}

bool machine_wide(RegistrationScope scope) { return scope == RegistrationScope::Machine; }
}  // namespace

void SetComClassId(const std::string& clsid) {
  std::lock_guard lock(g_mu);
  g_class_id = clsid;
}

std::string ComClassId() {
  std::lock_guard lock(g_mu);
  return g_class_id;
}

std::string ComBusName() {
  std::string digits = guid_digits(ComClassId());
  // A class id that is not a GUID still gets a valid, fixed name rather than a path of its own.
  if (digits.empty()) digits = "00000000000000000000000000000000";
  return "com.corvane.vpn.Application.C" + digits;
}

unsigned IsServerRegistered(RegistrationScope scope, std::string* server_path) {
  return platform::automation_class_registered(automation_class(), machine_wide(scope), server_path)
             ? kHrOk
             : kHrFail;
}

unsigned UnregisterServer(RegistrationScope scope) {
  platform::unregister_automation_class(automation_class(), machine_wide(scope));
  return kHrOk;
}

unsigned RegisterServer(RegistrationScope scope) {
  UnregisterServer(scope);
  std::error_code ec = platform::register_automation_class(automation_class(), machine_wide(scope));
  if (!ec) return kHrOk;
  if (ec == std::errc::permission_denied)
    traceEvent(TRACE_ERROR, "automation registration: %s may be written by other users; not used",
               platform::dbus_services_dir(machine_wide(scope)).c_str());
  else
    traceEvent(TRACE_ERROR, "automation registration: %s", ec.message().c_str());
  return kHrFail;
}

}  // namespace cvpn::control
