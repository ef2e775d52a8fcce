// cvpn: until the command-line verbs land, "cvpn supernode [port] [management port]" runs a
// supernode in the foreground until Ctrl-C or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/sn.h"
#include "engine/trace.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace {

int usage() {
  std::printf(
      "usage: cvpn supernode [port] [management-port]\n"
      "  runs a supernode in the foreground (defaults 7654 and 5645); Ctrl-C stops it\n");
  return 1;
}

bool parse_port(const char* text, uint16_t& port) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

int run_supernode(int argc, char** argv) {
  uint16_t port = cvpn::kDefaultSupernodePort, mgmt = cvpn::kDefaultManagementPort;
  if ((argc > 2 && !parse_port(argv[2], port)) || (argc > 3 && !parse_port(argv[3], mgmt))) return usage();
  std::string dir = cvpn::platform::log_dir();
  cvpn::platform::make_dirs(dir);
  cvpn::trace_open(dir + "/" + cvpn::trace_file_name(), true);
  std::printf("trace log: %s/%s\n", dir.c_str(), cvpn::trace_file_name().c_str());

  cvpn::platform::block_termination_signals();
  cvpn::platform::Event stop;
  int rc = 0;
  std::thread sn([&] { rc = cvpn::sn_main(port, mgmt, stop); });
  std::thread([&stop] {
    cvpn::platform::wait_termination_signal();
    stop.set();
  }).detach();
  sn.join();
  if (rc != 0) {
    std::fprintf(stderr, "supernode could not open its sockets (see the trace log)\n");
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 2 && std::strcmp(argv[1], "supernode") == 0) return run_supernode(argc, argv);
  return usage();
}
