// The service process: its main routine with the state reports, the stop request, and the
// worker that serves the command channel.
#include "control/service_host.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "control/adapter_record.h"
#include "control/command_exchange.h"
#include "control/dispatcher.h"
#include "control/driver_commands.h"
#include "control/engine_hooks.h"
#include "control/run_mode.h"
#include "engine/trace.h"
#include "platform/paths.h"
#include "platform/service_notify.h"
#include "platform/signals.h"

namespace cvpn::control {
namespace {

using platform::NamedEvent;
using platform::ServiceState;

void report(ServiceState state, const std::string& status, int error = 0) {
  if (std::error_code ec = platform::report_service_state(state, status, error))
    traceEvent(TRACE_WARNING, "service state \"%s\" not reported: %s", status.c_str(), ec.message().c_str());
}

// The error number the service manager records for a failed service.
int SystemErrorNumber(const std::error_code& ec) {
  bool system = ec.category() == std::system_category() || ec.category() == std::generic_category();
  return system ? ec.value() : EIO;
}

// An adapter installed by this service goes, and with it its settings file. An adapter the
// service only adopted (driver open, a selected one) stays, and so does the file that records
// it: the file is removed only with the adapter it names.
void ReleaseAdapter() {
  StopDriver();
  AdapterRecord& record = AdapterInUse();
  if (record.InUse())
    traceEvent(TRACE_WARNING, "adapter %s could not be removed; its settings file stays",
               record.Utf8(AdapterField::instance_id).c_str());
}

}  // namespace

bool IsElevated() { return platform::is_elevated(); }

bool ServiceRunning() {
  NamedEvent request;
  return !request.open(BuildExchangeNames().request_event);
}

std::error_code ServiceWorker(NamedEvent& stop, const std::function<void()>& ready) {
  SetCommandExecutor(ExecuteCommand);
  // The service runs as root for every member of the service group: it never writes a file a
  // sender names. "statusfile" senders save the reply themselves.
  engine_hooks().save_status_file = [](const std::string&, const std::string&) {};
  // Nor a user's automation registration: the user's own process writes that (the verbs do).
  engine_hooks().com_register = [machine_wide = engine_hooks().com_register](const std::string& clsid,
                                                                             bool machine, bool add) {
    if (machine) machine_wide(clsid, machine, add);
  };
  // A second service would take half of the requests.
  if (ServiceRunning()) {
    traceEvent(TRACE_ERROR, "another service already serves commands under %s", ObjectNameGuid().c_str());
    return std::make_error_code(std::errc::device_or_resource_busy);
  }
  CommandServer server;
  std::error_code err = server.Open();
  if (!err) {
    ready();
    err = server.Serve(stop);
  }
  // Senders from now on find no service.
  server.Close();
  StopAllEngines();
  ReleaseAdapter();
  return err;
}

int ServiceMain() {
  platform::block_termination_signals();
  report(ServiceState::start_pending, "Starting");
  traceEvent(TRACE_NORMAL, "%s starting", kServiceName);
  NamedEvent stop;
  if (std::error_code ec = stop.create_anonymous(NamedEvent::Mode::manual_reset)) {
    traceEvent(TRACE_ERROR, "service stop event: %s", ec.message().c_str());
    report(ServiceState::stopped, "Stopped: " + ec.message(), SystemErrorNumber(ec));
    return 1;
  }
  // The stop control: SIGTERM from the service manager, SIGINT in a terminal. A request that
  // comes while starting is kept (the stop event stays set) and ends the service once it serves.
  std::atomic<bool> stopping{false};
  std::thread control([&] {
    int sig = platform::wait_termination_signal();
    if (sig == 0) return;
    stopping = true;
    traceEvent(TRACE_NORMAL, "%s stopping (signal %d)", kServiceName, sig);
    report(ServiceState::stop_pending, "Stopping");
    stop.set();
  });
  std::error_code err = ServiceWorker(stop, [&] {
    if (stopping) return;
    traceEvent(TRACE_NORMAL, "%s running: serving commands", kServiceName);
    report(ServiceState::running, "Serving commands");
  });
  platform::release_termination_wait();
  control.join();
  if (err) {
    // Also on standard error: the journal, or the terminal of a service run in the foreground.
    std::fprintf(stderr, "%s could not serve commands: %s\n", kServiceName, err.message().c_str());
    report(ServiceState::stopped, "Stopped: " + err.message(), SystemErrorNumber(err));
    return 1;
  }
  traceEvent(TRACE_NORMAL, "%s stopped", kServiceName);
  report(ServiceState::stopped, "Stopped");
  return 0;
}

}  // namespace cvpn::control
