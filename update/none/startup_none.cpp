// The program's own update in a build without the updater (its HTTP, ZIP and signature
// libraries are missing for the target): nothing is ever checked, and the verbs say so.
#include <cstdio>

#include "update/startup.h"

namespace cvpn::update {

std::string UpdateEndpoint() { return {}; }

void SetProgramProgressView(ProgressView*) {}

UpdateContext ProgramContext(std::function<bool()> service_running) {
  UpdateContext context;
  context.service_running = std::move(service_running);
  return context;
}

UpdateOutcome RunUpdate(const UpdateContext&) { return UpdateOutcome::kNoEndpoint; }

int CheckUpdateExitCode(const UpdateContext&) { return kCheckUpdateFailed; }

int UpdateVerb(const UpdateContext&, bool check_only) {
  std::fprintf(stderr, "cvpn: this build has no updater\n");
  return check_only ? kCheckUpdateFailed : 1;
}

bool UpdatePending() { return false; }

}  // namespace cvpn::update
