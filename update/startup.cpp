/*
 * Runs the program's self-update. RunUpdate checks the server, and only marks the update pending
 * while the service reports it is running. Otherwise it confirms the executable can be replaced,
 * then tries a differential download and falls back to the whole file. The endpoint comes from the
 * environment or the build-time default, and the view is the one registered by
 * SetProgramProgressView or a static terminal view. UpdateVerb turns the outcome into messages and
 * exit codes.
 */
#include "update/startup.h"

#include <atomic>
#include <cstdlib>

#include "engine/trace.h"
#include "platform/paths.h"
#include "update/install.h"
#include "update/progress.h"

#ifndef CVPN_UPDATE_URL_DEFAULT
#define CVPN_UPDATE_URL_DEFAULT ""  // the deployment sets its endpoint at build time
#endif

namespace cvpn::update {
namespace {

// Set once an update was found but deferred because the service was running; nothing here clears
// it.
std::atomic<bool> pending{false};
// Read when a context is built; null means the terminal view is used.
std::atomic<ProgressView*> program_view{nullptr};

HResult Download(UpdateSession& session, ProgressView* view, int mode) {
  session.status = kRunning;
  // Without a view the download runs on this thread; mode 2 is differential, and any other mode
  // downloads the full file.
  if (view) return RunWithProgress(session, *view, kUpdateInstruction, mode);
  return mode == 2 ? DownloadDifferential(session) : DownloadFull(session);
}

void Prepare(UpdateSession& session, const UpdateContext& context) {
  session.endpoint = context.endpoint;
  session.limits = context.limits;
  // The session's only entry is the program's own executable.
  session.files.push_back(ProgramEntry(context.executable));
}

}  // namespace

std::string UpdateEndpoint() {
  const char* url = std::getenv("CVPN_UPDATE_URL");
  // An environment variable that is set but empty falls back to the build-time default.
  return url && *url ? url : CVPN_UPDATE_URL_DEFAULT;
}

void SetProgramProgressView(ProgressView* view) { program_view = view; }

UpdateContext ProgramContext(std::function<bool()> service_running) {
  // Static, so the pointer placed in the context stays valid after this function returns.
  static TerminalProgress terminal;
  UpdateContext context;
  context.endpoint = UpdateEndpoint();
  context.executable = platform::executable_path();
  context.service_running = std::move(service_running);
  ProgressView* view = program_view;
  context.view = view ? view : &terminal;
  return context;
}

UpdateOutcome RunUpdate(const UpdateContext& context) {
  if (context.endpoint.empty()) return UpdateOutcome::kNoEndpoint;
  if (context.executable.empty()) return UpdateOutcome::kCheckFailed;
  UpdateSession session;
  Prepare(session, context);
  // kOk means the program is current and kUpdateNeeded means a newer file exists; anything else is
  // a failed check.
  HResult rc = CheckForUpdate(session);
  if (rc == kOk) return UpdateOutcome::kCurrent;
  if (rc != kUpdateNeeded) {
    traceEvent(TRACE_WARNING, "update check at %s failed: 0x%08X", context.endpoint.c_str(), rc);
    return UpdateOutcome::kCheckFailed;
  }
  // While the service runs, nothing is downloaded and the update is only recorded as pending.
  if (context.service_running && context.service_running()) {
    pending = true;
    traceEvent(TRACE_NORMAL, "%s", kServiceRunningText);
    return UpdateOutcome::kPending;
  }
  // Probed before downloading, so an executable that cannot be replaced costs no transfer.
  if (!CanReplace(context.executable)) {
    traceEvent(TRACE_WARNING, "update found, but %s cannot be replaced by this user",
               context.executable.c_str());
    return UpdateOutcome::kFailed;
  }
  // Differential first (mode 2); the full download (mode 1) follows only on a failure that is not
  // a cancel.
  rc = Download(session, context.view, 2);
  // A cancel is the user's answer for both methods.
  if (rc != kOk && rc != kCancelled) {
    traceEvent(TRACE_WARNING, "differential update failed (0x%08X); fetching the whole file", rc);
    rc = Download(session, context.view, 1);
  }
  return rc == kOk ? UpdateOutcome::kReplaced : UpdateOutcome::kFailed;
}

int CheckUpdateExitCode(const UpdateContext& context) {
  if (context.endpoint.empty() || context.executable.empty()) return kCheckUpdateFailed;
  UpdateSession session;
  Prepare(session, context);
  HResult rc = CheckForUpdate(session);
  if (rc == kUpdateNeeded) return kCheckUpdateAvailable;
  // Maps the check to three exit codes: update available, none, or failed.
  return rc == kOk ? kCheckUpdateNone : kCheckUpdateFailed;
}

int UpdateVerb(const UpdateContext& context, bool check_only) {
  // Only a message; RunUpdate and CheckUpdateExitCode still report the missing endpoint through
  // their results.
  if (context.endpoint.empty())
    std::fprintf(stderr, "cvpn: no update endpoint is configured (CVPN_UPDATE_URL)\n");
  if (check_only) return CheckUpdateExitCode(context);
  switch (RunUpdate(context)) {
    case UpdateOutcome::kCurrent:
      std::fprintf(stderr, "cvpn: this program is up to date\n");
      return 0;
    case UpdateOutcome::kReplaced:
      std::fprintf(stderr, "cvpn: updated; the new program runs from the next start\n");
      return 0;
    case UpdateOutcome::kPending:
      std::fprintf(stderr, "cvpn: %s\n", kServiceRunningText);
      return 1;
    case UpdateOutcome::kCheckFailed:
      std::fprintf(stderr, "cvpn: the update check failed\n");
      return 1;
    case UpdateOutcome::kFailed:
      std::fprintf(stderr, "cvpn: the update failed; the program is unchanged\n");
      return 1;
    case UpdateOutcome::kNoEndpoint:
      // Prints nothing more, because the missing endpoint was already reported above.
      return 1;
  }
  return 1;
}

bool UpdatePending() { return pending; }

}  // namespace cvpn::update
