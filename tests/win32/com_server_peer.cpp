// The automation server of the COM activation tests: the program's own class factory and
// object (control's ComServer behind the COM local server), for the test's class id, with a
// command runner that writes each command line it gets into a log beside the executable.
#include <cstdio>
#include <string>

#include "control/com_registration.h"
#include "control/com_server.h"
#include "platform/paths.h"

using namespace cvpn;

int main() {
  control::SetComClassId("{6A0C1E55-93B2-4D7A-8E10-3F2B9C4D5E61}");
  const std::string log = platform::executable_dir() + "\\cvpn_win32_com_peer.log";
  auto append = [&log](const std::string& line) {
    if (FILE* f = std::fopen(log.c_str(), "ab")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  };
  control::HeadlessMainDialog dialog;
  control::ComServer server(dialog, [&](const std::string& line, std::string&) {
    append("run " + line);
    return 0u;
  });
  server.RegisterClassFactory();
  control::ComClients clients(server);
  std::unique_ptr<platform::AutomationBus> bus;
  if (std::error_code ec = platform::open_automation_bus(clients.BusObject(control::ComBusName()), bus)) {
    append("cannot serve: " + ec.message());
    return 1;
  }
  append("serving");
  std::error_code ec = dialog.Run(*bus);
  server.RevokeClassObject();
  append(ec ? "ended: " + ec.message() : "ended");
  return 0;
}
