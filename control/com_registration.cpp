#include "control/com_registration.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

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

std::filesystem::path service_file(RegistrationScope scope) {
  return std::filesystem::path(platform::dbus_services_dir(scope == RegistrationScope::Machine)) /
         (ComBusName() + ".service");
}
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
  std::ifstream in(service_file(scope));
  if (!in) return kHrFail;
  std::string line;
  while (std::getline(in, line)) {
    if (server_path && line.rfind("Exec=", 0) == 0) {
      std::string exec = line.substr(5);
      const std::string suffix = " -embedding";
      if (exec.size() >= suffix.size() &&
          exec.compare(exec.size() - suffix.size(), suffix.size(), suffix) == 0)
        exec.resize(exec.size() - suffix.size());
      *server_path = exec;
    }
  }
  return kHrOk;
}

unsigned UnregisterServer(RegistrationScope scope) {
  std::error_code ec;
  std::filesystem::remove(service_file(scope), ec);
  return kHrOk;
}

unsigned RegisterServer(RegistrationScope scope) {
  UnregisterServer(scope);
  auto file = service_file(scope);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ostringstream text;
  text << "# " << kProgId << " " << ComClassId() << " (Corvane VPN)\n"
       << "[D-BUS Service]\n"
       << "Name=" << ComBusName() << "\n"
       << "Exec=" << platform::executable_path() << " -embedding\n";
  // Written beside and renamed into place, so D-Bus never reads half a file.
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!(out << text.str())) return kHrFail;
  }
  std::filesystem::rename(tmp, file, ec);
  return ec ? kHrFail : kHrOk;
}

}  // namespace cvpn::control
