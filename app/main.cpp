// cvpn: the service, the command-line verbs and the desktop application, all in one executable;
// the process entry decides which this process is.
#include <cstdio>
#include <string>
#include <vector>

#include "app/desktop_window.h"
#include "control/process_entry.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  InstallDesktopWindow();
  return cvpn::control::ProcessEntry(std::vector<std::string>(argv, argv + argc));
}
