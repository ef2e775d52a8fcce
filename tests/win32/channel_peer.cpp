// The other process of the command channel tests: a sender, or a process that takes part of an
// exchange and is then killed. Arguments: ROLE GUID [READY-EVENT] [TEXT [EXPECTED-REPLY]].
//   send GUID - TEXT [REPLY]     sends TEXT; exit 0 when it went and the reply is REPLY (if given)
//   hold-command-mutex GUID EV   takes the command mutex, sets EV, waits to be killed
//   hold-channel-mutex GUID EV   takes the channel mutex, sets EV, waits to be killed
//   mid-exchange GUID EV TEXT    sends TEXT (both locks, a slot, waiting for done), sets EV soon after
//   crash - - DIR                installs the crash handler for DIR\cvpn.mdmp, then faults
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "control/command_exchange.h"
#include "control/run_mode.h"
#include "platform/crash_handler.h"
#include "platform/named_objects.h"

using namespace cvpn;

namespace {

[[noreturn]] void wait_to_be_killed() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int hold(const std::string& name, const std::string& ready) {
  platform::NamedMutex m;
  platform::NamedEvent ev;
  if (m.open(name) || !m.wait(5000).acquired() || ev.open(ready)) return 10;
  ev.set();
  wait_to_be_killed();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string role = argv[1], ready = argv[3];
  control::SetRunMode(0);
  control::SetObjectNameGuid(argv[2]);
  control::ExchangeNames names = control::BuildExchangeNames();
  if (role == "send" && argc >= 5) {
    std::string expected = argc >= 6 ? argv[5] : "", reply;
    if (control::SendCommand(argv[4], !expected.empty(), reply)) return 20;
    return reply == expected ? 0 : 21;
  }
  if (role == "crash" && argc >= 5) {
    if (platform::install_crash_handler(argv[4], "cvpn.mdmp")) return 10;
    SetErrorMode(SEM_NOGPFAULTERRORBOX);  // no debugger or dialog after the report
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 11;
  }
  if (role == "hold-command-mutex") return hold(names.command_mutex, ready);
  if (role == "hold-channel-mutex") return hold("Global\\" + names.channel_base + "_cwmn", ready);
  if (role == "mid-exchange" && argc >= 5) {
    platform::NamedEvent ev;
    if (ev.open(ready)) return 10;
    std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ev.set();
    }).detach();
    std::string reply;
    control::SendCommand(argv[4], true, reply);
    wait_to_be_killed();
  }
  return 2;
}
