// The service installation verbs on top of the system's service manager.
#include <cstdio>

#include "control/dispatcher.h"
#include "control/service_host.h"
#include "engine/trace.h"
#include "platform/paths.h"
#include "platform/service_manager.h"

namespace cvpn::control {
namespace {

// Sends the same message to the trace log and to standard error, so a failing verb is reported on
// the terminal and in the log. The error code's message follows the given description.
void fail(const char* what, const std::error_code& ec) {
  traceEvent(TRACE_ERROR, "%s: %s", what, ec.message().c_str());
  std::fprintf(stderr, "%s: %s\n", what, ec.message().c_str());
}

// Whoever asked for elevation joins the group that may send commands to the service.
void AdmitInvokingUser() {
  std::string user = platform::invoking_user();
  bool added = false;
  // `added` is true only when the user was not yet a member, so an existing membership prints
  // nothing. A failure is reported but does not undo the install: Install still returns 1.
  if (std::error_code ec = platform::ensure_group_member(kServiceGroup, user, added)) {
    fail("cannot set up the group \"cvpn\"", ec);
    return;
  }
  if (added)
    std::printf("%s may now use the service as a member of the group \"%s\" (from the next login)\n",
                user.c_str(), kServiceGroup);
}

int Install(bool start) {
  // The unit runs the executable of this very process, so installing records whichever copy of the
  // program was started.
  platform::ServiceDefinition def{kServiceUnitName, kServiceName, platform::executable_path()};
  // The service runs this executable as root: no other user may be able to change it.
  std::string weak = platform::writable_by_non_root(def.executable);
  // The check returns the path that a non-root user could change, or empty text. Any such path
  // refuses the install with 0 before the service manager is asked for anything.
  if (!weak.empty()) {
    std::fprintf(stderr,
                 "cannot install the service to run %s: %s can be changed by a user other than root.\n"
                 "Install the program first (sudo packaging/install.sh), then run the installed cvpn.\n",
                 def.executable.c_str(), weak.c_str());
    traceEvent(TRACE_ERROR, "service not installed: %s can be changed by a user other than root",
               weak.c_str());
    return 0;
  }
  if (std::error_code ec = platform::install_service(def)) {
    fail(("cannot install " + platform::service_unit_path(kServiceUnitName)).c_str(), ec);
    // The hint about root is added only when the process lacks full privileges; the failure itself
    // is reported either way.
    if (!IsElevated())
      std::fprintf(stderr, "installing the service needs root (sudo cvpn service install)\n");
    return 0;
  }
  traceEvent(TRACE_NORMAL, "service installed: %s", platform::service_unit_path(kServiceUnitName).c_str());
  std::printf("installed %s (%s)\n", kServiceName, platform::service_unit_path(kServiceUnitName).c_str());
  AdmitInvokingUser();
  // A failed start after a successful install still returns 1: the result says whether the service
  // is installed, not whether it runs.
  if (start) {
    if (std::error_code ec = platform::start_service(kServiceUnitName))
      fail("the service did not start", ec);
    else
      std::printf("started %s\n", kServiceName);
  }
  return 1;
}

// The verbs that act on an installed service: 0 when there is none.
int OnInstalled(const std::string& verb) {
  if (!platform::service_installed(kServiceUnitName)) {
    std::fprintf(stderr, "%s is not installed\n", kServiceName);
    return 0;
  }
  // "start" returns 1 even when the start failed, because the result only reports that the service
  // exists.
  if (verb == "start") {
    if (std::error_code ec = platform::start_service(kServiceUnitName)) fail("the service did not start", ec);
    return 1;
  }
  // "stopuninstall" passes through both blocks: it stops first, then removes. A failed stop is
  // reported but does not prevent the removal attempt.
  if (verb == "stop" || verb == "stopuninstall") {
    if (std::error_code ec = platform::stop_service(kServiceUnitName)) fail("the service did not stop", ec);
  }
  if (verb == "stopuninstall" || verb == "uninstall") {
    if (std::error_code ec = platform::uninstall_service(kServiceUnitName))
      fail("the service was not removed completely", ec);
    else
      std::printf("removed %s\n", kServiceName);
  }
  return 1;
}

}  // namespace

int ServiceVerb(const std::string& verb) {
  if (verb == "portableoff") {
    // This only sets the flag and returns 0; the service manager is not touched.
    PortableOffRequested = true;
    return 0;
  }
  // The "d" forms install exactly like the plain ones here; run_words also puts an adapter in use
  // for them afterwards.
  if (verb == "install" || verb == "dinstall") return Install(false);
  if (verb == "installstart" || verb == "dinstallstart") return Install(true);
  if (verb == "start" || verb == "stop" || verb == "stopuninstall" || verb == "uninstall")
    return OnInstalled(verb);
  return 0;
}

}  // namespace cvpn::control
