// The program's own update: at start-up without arguments, and the "update" and "checkupdate"
// verbs. The endpoint is the deployment's: CVPN_UPDATE_URL, else the one built in (none by
// default); without one there is nothing to check.
#pragma once

#include <functional>
#include <string>

#include "update/update_session.h"

namespace cvpn::update {

inline constexpr char kUpdateInstruction[] = "Updating Corvane VPN";
// Shown instead of updating while the service runs from the file that would be replaced.
inline constexpr char kServiceRunningText[] =
    "An update is found, but the service is running. You must first uninstall the service to update "
    "Corvane VPN.";

// Exit codes of "checkupdate".
inline constexpr int kCheckUpdateAvailable = 30;
inline constexpr int kCheckUpdateNone = 0;
inline constexpr int kCheckUpdateFailed = 1;

// CVPN_UPDATE_URL when set, else the endpoint built in; empty when none is configured.
std::string UpdateEndpoint();

struct UpdateContext {
  std::string endpoint;                   // empty: nothing is checked
  std::string executable;                 // the file to update
  std::function<bool()> service_running;  // true: never replace, set the pending flag instead
  ProgressView* view = nullptr;           // shows the download; none: it runs without one
  Limits limits;
};
// The running program with the configured endpoint, showing its downloads on the program's
// progress view.
UpdateContext ProgramContext(std::function<bool()> service_running);
// The view the program's own updates show: a terminal view on standard error until the desktop
// sets its own (which must outlive every update); nullptr restores the terminal view.
void SetProgramProgressView(ProgressView* view);

enum class UpdateOutcome {
  kNoEndpoint,   // nothing configured: nothing asked
  kCheckFailed,  // the check failed, or the server is busy
  kCurrent,      // no newer file
  kPending,      // a newer file exists but the service runs: UpdatePending() is set
  kReplaced,     // the new file is in place: the process should end with 0
  kFailed,       // the file cannot be replaced by this user, or both downloads failed (or
                 // were cancelled); the old file stays
};

// Check, then the differential download and, when it fails, the full one.
UpdateOutcome RunUpdate(const UpdateContext& context);

// "checkupdate": kCheckUpdateAvailable, kCheckUpdateNone or kCheckUpdateFailed (also without an
// endpoint).
int CheckUpdateExitCode(const UpdateContext& context);

// The verbs: "checkupdate" (check_only) gives CheckUpdateExitCode; "update" gives 0 when the
// program is current or was replaced and 1 otherwise. Messages go to standard error.
int UpdateVerb(const UpdateContext& context, bool check_only);

// Set when an update was found while the service runs; the window shows kServiceRunningText.
bool UpdatePending();

}  // namespace cvpn::update
