// The process entry: decides what this process is (the service, a command-line call, an
// automation start or the desktop application) and fixes what every process sets at start:
// the automation class id, the crash report, the trace log and the command executor.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace cvpn::control {

// Runs the process for its argument vector (argv[0] is the program name) and returns the exit
// code.
int ProcessEntry(const std::vector<std::string>& argv);

// The class id file next to the executable: its class id when it holds one in registry form
// ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", blanks around it allowed) other than the null
// one, upper-case; empty otherwise (also when it is missing or unreadable). At most the
// first 1000 bytes are read.
inline constexpr char kClassIdFileName[] = "cvpncomguid.txt";
std::string ReadClassIdFile(const std::string& path);

// The crash report: "cvpn.mdmp" in the crash folder (private to this process's user: the
// service's state folder for the service), replaced at every crash.
inline constexpr char kCrashReportName[] = "cvpn.mdmp";
std::string CrashReportPath();
std::error_code InstallCrashReport();

// Opens the trace log in the log folder. Processes that run engines start a fresh log
// (the previous one kept as "<log>.1"); the others append to it, so a command sent to the
// service never removes the service's log.
void OpenTraceLog(bool fresh);

// True for the command line of an automation start: the single word "-embedding" or
// "/embedding", in any letter case.
bool IsEmbeddingLine(const std::vector<std::string>& words);

// True when the words make this process run engines itself: a portable or hidden mode, an
// automation start, or the foreground engines.
bool RunsEngines(const std::vector<std::string>& words);

// The desktop window, set by an executable that has one: runs the window loop and returns the
// exit code, or none when no window can show (no display). Without it, or without a display, a
// start without verbs lists the verbs.
using WindowLoop = std::function<std::optional<int>()>;
void SetWindowLoop(WindowLoop loop);

// The portable set-up, for the start dialog when the user picks portable operation: a random
// ObjectNameGuid (unless the run mode is hidden, 2 or 4), so that no other process reaches this
// one and every command runs inside it; run mode 1 when none was chosen.
void PortableSetUp();

// The machine's public IPv4 address as the address endpoint (CVPN_ADDRESS_URL, else the one
// built in; none by default) reports it; empty without an endpoint or an answer. The first
// answer that is an IPv4 address is kept for the life of the process.
std::string ExternalAddress();
// Runs the first query on a thread of its own, so that the window does not wait for it.
void StartExternalAddressQuery();
// The endpoint the query uses; empty when none is configured.
std::string ExternalAddressEndpoint();

// The engines in the foreground without the service, for the lab scripts, end-to-end tests and
// benchmarks: "supernode [PORT [MGMT]]" and "edge ADAPTER HOST PORT COMMUNITY ADDRESS|dhcp
// [PASSWORD] [--dhcp-server [NETWORK]]". Runs until SIGINT or SIGTERM.
bool IsForegroundEngine(const std::vector<std::string>& words);
int RunForegroundEngine(const std::vector<std::string>& words);

}  // namespace cvpn::control
