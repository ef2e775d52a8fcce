// cvpn: until the command-line verbs land, the engines run in the foreground until Ctrl-C or
// SIGTERM:
//   cvpn supernode [port] [management port]
//   cvpn edge ADAPTER HOST PORT COMMUNITY ADDRESS|dhcp [PASSWORD]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/device.h"
#include "engine/edge.h"
#include "engine/engine_control.h"
#include "engine/sn.h"
#include "engine/trace.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace {

int usage() {
  std::printf(
      "usage: cvpn supernode [port] [management-port]\n"
      "         runs a supernode in the foreground (defaults 7654 and 5645)\n"
      "       cvpn edge ADAPTER HOST PORT COMMUNITY ADDRESS|dhcp [PASSWORD]\n"
      "         joins COMMUNITY through the supernode HOST:PORT on the TAP interface ADAPTER\n"
      "         (its name or adapter GUID), with a static ADDRESS/24 or by DHCP\n"
      "       Ctrl-C stops either.\n");
  return 1;
}

bool parse_port(const char* text, uint16_t& port) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

void open_trace() {
  std::string dir = cvpn::platform::log_dir();
  cvpn::platform::make_dirs(dir);
  cvpn::trace_open(dir + "/" + cvpn::trace_file_name(), true);
  std::printf("trace log: %s/%s\n", dir.c_str(), cvpn::trace_file_name().c_str());
}

int run_edge(int argc, char** argv) {
  uint16_t port = 0;
  if (argc < 7 || argc > 8 || !parse_port(argv[4], port)) return usage();
  std::string address = argv[6];
  const char* static_address = address == "dhcp" ? nullptr : argv[6];
  const char* key = argc == 8 ? argv[7] : nullptr;
  open_trace();
  cvpn::set_adapter_names(argv[2], "");

  cvpn::platform::block_termination_signals();
  cvpn::ClientRunState = cvpn::kClientRun;
  int rc = 0;
  std::thread edge([&] {
    rc = cvpn::RunEdge(argv[3], port, static_address, key, argv[5], "255.255.255.0", "cvpn");
  });
  std::thread([] {
    cvpn::platform::wait_termination_signal();
    cvpn::ClientRunState = cvpn::kClientStop;
    cvpn::ClientStopEvent.set();
  }).detach();
  edge.join();
  if (rc != 0) std::fprintf(stderr, "edge could not start (see above and the trace log)\n");
  return rc == 0 ? 0 : 2;
}

int run_supernode(int argc, char** argv) {
  uint16_t port = cvpn::kDefaultSupernodePort, mgmt = cvpn::kDefaultManagementPort;
  if ((argc > 2 && !parse_port(argv[2], port)) || (argc > 3 && !parse_port(argv[3], mgmt))) return usage();
  open_trace();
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
  if (argc >= 2 && std::strcmp(argv[1], "edge") == 0) return run_edge(argc, argv);
  return usage();
}
