// cvpn: until the command-line verbs land, the engines run in the foreground until Ctrl-C or
// SIGTERM:
//   cvpn supernode [port] [management port]
//   cvpn edge ADAPTER HOST PORT COMMUNITY ADDRESS|dhcp [PASSWORD] [--dhcp-server [NETWORK]]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/device.h"
#include "engine/dhcp.h"
#include "engine/edge.h"
#include "engine/engine_control.h"
#include "engine/lan_state.h"
#include "engine/sn.h"
#include "engine/text.h"
#include "engine/trace.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace {

int usage() {
  std::printf(
      "usage: cvpn supernode [port] [management-port]\n"
      "         runs a supernode in the foreground (defaults 7654 and 5645)\n"
      "       cvpn edge ADAPTER HOST PORT COMMUNITY ADDRESS|dhcp [PASSWORD] [--dhcp-server [NETWORK]]\n"
      "         joins COMMUNITY through the supernode HOST:PORT on the TAP interface ADAPTER\n"
      "         (its name or adapter GUID), with a static ADDRESS/24 or by DHCP; --dhcp-server\n"
      "         also serves DHCP on the adapter for NETWORK/24 (default 10.20.30.0)\n"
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
  bool dhcp_server = false;
  for (int i = 7; i < argc; ++i)
    if (std::strcmp(argv[i], "--dhcp-server") == 0) {
      uint8_t net[4];
      if (argc > i + 2 || (argc == i + 2 && !cvpn::parse_ipv4(argv[i + 1], net))) return usage();
      if (argc == i + 2) cvpn::DhcpNetwork.set({net[0], net[1], net[2], 0});
      dhcp_server = true;
      argc = i;
    }
  uint16_t port = 0;
  if (argc < 7 || argc > 8 || !parse_port(argv[4], port)) return usage();
  std::string address = argv[6];
  const char* static_address = address == "dhcp" ? nullptr : argv[6];
  const char* key = argc == 8 ? argv[7] : nullptr;
  // Blocked before any thread starts (the trace flusher too), so only the waiter below takes them.
  cvpn::platform::block_termination_signals();
  open_trace();
  cvpn::set_adapter_names(argv[2], "");

  cvpn::ClientRunState = cvpn::kClientRun;
  int rc = 0;
  std::atomic<bool> edge_ended{false};
  std::thread edge([&] {
    rc = cvpn::RunEdge(argv[3], port, static_address, key, argv[5], "255.255.255.0", "cvpn");
    edge_ended = true;
  });
  // The DHCP server serves the running edge's adapter, so it starts once the edge runs.
  std::thread dhcp([&] {
    if (!dhcp_server) return;
    while (!edge_ended && !cvpn::snapshot_running_edge())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!edge_ended) cvpn::StartDhcpServer();
  });
  std::thread waiter([] {
    if (cvpn::platform::wait_termination_signal() == 0) return;
    cvpn::ClientRunState = cvpn::kClientStop;
    cvpn::ClientStopEvent.set();
  });
  edge.join();
  dhcp.join();
  cvpn::StopDhcpServer();
  cvpn::platform::release_termination_wait();
  waiter.join();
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
  std::thread waiter([&stop] {
    if (cvpn::platform::wait_termination_signal() == 0) return;
    stop.set();
  });
  sn.join();
  cvpn::platform::release_termination_wait();
  waiter.join();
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
