// The engines in the foreground, without the service: a supernode, or an edge with an optional
// DHCP server, until Ctrl-C or SIGTERM. The lab scripts, end-to-end tests and benchmarks use them.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "control/process_entry.h"
#include "engine/device.h"
#include "engine/dhcp.h"
#include "engine/edge.h"
#include "engine/engine_control.h"
#include "engine/lan_state.h"
#include "engine/sn.h"
#include "engine/text.h"
#include "engine/trace.h"
#include "platform/event.h"
#include "platform/signals.h"

namespace cvpn::control {
namespace {

// Every argument error ends here, so a bad command line exits with 1; the runners below use 2 for
// an engine that failed to start.
int Usage() {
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

bool ParsePort(const std::string& text, uint16_t& port) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // The empty check is needed because strtol on an empty string leaves end at the start, whose
  // '\0' would pass the *end test; "80x" fails on *end, and "-1" and "70000" fail on the range.
  if (text.empty() || *end || v < 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

void ShowTracePath() { std::printf("trace log: %s\n", trace_path().c_str()); }

// words: "edge" ADAPTER HOST PORT COMMUNITY ADDRESS|dhcp [PASSWORD] [--dhcp-server [NETWORK]]
int RunEdgeInForeground(std::vector<std::string> words) {
  bool dhcp_server = false;
  for (size_t i = 6; i < words.size(); ++i)
    if (words[i] == "--dhcp-server") {
      uint8_t net[4];
      if (words.size() > i + 2 || (words.size() == i + 2 && !parse_ipv4(words[i + 1].c_str(), net)))
        return Usage();
      if (words.size() == i + 2) DhcpNetwork.set({net[0], net[1], net[2], 0});
      dhcp_server = true;
      // Cutting the option off leaves only the edge words for the count below, and also ends the
      // loop.
      words.resize(i);
    }
  uint16_t port = 0;
  if (words.size() < 6 || words.size() > 7 || !ParsePort(words[3], port)) return Usage();
  const char* static_address = words[5] == "dhcp" ? nullptr : words[5].c_str();
  const char* key = words.size() == 7 ? words[6].c_str() : nullptr;
  // Done before the threads below start, since the waiter thread takes the signals through
  // wait_termination_signal.
  platform::block_termination_signals();
  ShowTracePath();
  set_adapter_names(words[1].c_str(), "");

  ClientRunState = kClientRun;
  int rc = 0;
  std::atomic<bool> edge_ended{false};
  std::thread edge([&] {
    rc = RunEdge(words[2].c_str(), port, static_address, key, words[4].c_str(), "255.255.255.0", "cvpn");
    edge_ended = true;
  });
  // The DHCP server serves the running edge's adapter, so it starts once the edge runs.
  std::thread dhcp([&] {
    if (!dhcp_server) return;
    // Polls every 100 ms until a running-edge snapshot exists; edge_ended stops the wait when the
    // edge gives up before it ever runs, and then no server starts.
    while (!edge_ended && !snapshot_running_edge())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!edge_ended) StartDhcpServer();
  });
  std::thread waiter([] {
    // Zero comes back after release_termination_wait, once the edge has ended on its own; then
    // there is nothing to stop.
    if (platform::wait_termination_signal() == 0) return;
    ClientRunState = kClientStop;
    ClientStopEvent.set();
  });
  edge.join();
  dhcp.join();
  StopDhcpServer();
  // Without this release, the waiter, still waiting for a signal, would never finish and the join
  // would hang.
  platform::release_termination_wait();
  waiter.join();
  if (rc != 0) std::fprintf(stderr, "edge could not start (see above and the trace log)\n");
  return rc == 0 ? 0 : 2;
}

// words: "supernode" [PORT [MGMT]]
int RunSupernodeInForeground(const std::vector<std::string>& words) {
  uint16_t port = kDefaultSupernodePort, mgmt = kDefaultManagementPort;
  if (words.size() > 3 || (words.size() > 1 && !ParsePort(words[1], port)) ||
      (words.size() > 2 && !ParsePort(words[2], mgmt)))
    return Usage();
  ShowTracePath();
  platform::block_termination_signals();
  platform::Event stop;
  int rc = 0;
  // The waiter sets stop on a signal, which ends sn_main's loop and so the join below.
  std::thread sn([&] { rc = sn_main(port, mgmt, stop); });
  std::thread waiter([&stop] {
    if (platform::wait_termination_signal() == 0) return;
    stop.set();
  });
  sn.join();
  platform::release_termination_wait();
  waiter.join();
  if (rc != 0) {
    std::fprintf(stderr, "supernode could not open its sockets (see the trace log)\n");
    return 2;
  }
  return 0;
}

}  // namespace

bool IsForegroundEngine(const std::vector<std::string>& words) {
  return !words.empty() && (words[0] == "supernode" || words[0] == "edge");
}

int RunForegroundEngine(const std::vector<std::string>& words) {
  if (words.empty()) return Usage();
  if (words[0] == "supernode") return RunSupernodeInForeground(words);
  if (words[0] == "edge") return RunEdgeInForeground(words);
  return Usage();
}

}  // namespace cvpn::control
