// cvpn: the service, the command-line verbs and, in time, the desktop application, all in one
// executable; the process entry decides which this process is.
#include <cstdio>
#include <string>
#include <vector>

#include "control/process_entry.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return cvpn::control::ProcessEntry(std::vector<std::string>(argv, argv + argc));
}
