// Status round trips through the command channel, with the service in another process: a small
// reply (the status with nothing running) and one of about 100 KB (the status with 1,000 peers).
// Reports the median and the 99th percentile of single round trips.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "control/command_exchange.h"
#include "control/run_mode.h"
#include "platform/named_objects.h"

namespace {

using namespace cvpn;

std::string status_reply(int peers) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<e>\n"
      "  <server value=\"0\" dhcp=\"0\" dhcp1=\"10\" dhcp2=\"20\" dhcp3=\"30\" dhcp4=\"0\" />\n  <e />\n"
      "  <dn cpname=\"\" guid=\"\" guidfh=\"\" iid=\"\" name=\"\" />\n  <peers>\n";
  char line[160];
  for (int i = 0; i < peers; ++i) {
    std::snprintf(
        line, sizeof line,
        "    <peer mac=\"AgAAAAAA%04X\" ip=\"10.20.%d.%d\" remote=\"192.168.%d.%d:7654\" lan=\"VirtualLan\" "
        "seen=\"%d\" />\n",
        i, i / 250, i % 250, i / 250, i % 250, 1700000000 + i);
    text += line;
  }
  return text + "  </peers>\n</e>\n";
}

void RoundTrip(benchmark::State& state) {
  std::string command = state.range(0) ? "<status peers=\"1000\" />" : "<status />";
  std::vector<double> us;
  std::string reply;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::error_code ec = control::SendCommand(command, true, reply);
    auto end = std::chrono::steady_clock::now();
    if (ec || reply.size() < 100) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(RoundTrip)->Arg(0)->Arg(1)->ArgName("peers1000")->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The service's names when root can make them, else the per-user ones; a GUID of this run's own.
  control::SetRunMode(::geteuid() == 0 ? 0 : 3);
  control::SetObjectNameGuid(control::NewObjectNameGuid());
  platform::NamedEvent stop;
  if (stop.create_anonymous(platform::NamedEvent::Mode::manual_reset)) return 1;
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t service = ::fork();
  if (service == 0) {
    const std::string small = status_reply(0), large = status_reply(1000);
    control::SetCommandExecutor(
        [&](const std::string& text) { return text.find("peers=") != std::string::npos ? large : small; });
    control::CommandServer server;
    if (server.Open()) ::_exit(1);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    int rc = server.Serve(stop) ? 1 : 0;
    server.Close();  // _exit runs no destructors: the last holder removes the objects here
    ::_exit(rc);
  }
  char c;
  if (service < 0 || ::read(ready[0], &c, 1) != 1) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  stop.set();
  int status = 0;
  ::waitpid(service, &status, 0);
  return 0;
}
