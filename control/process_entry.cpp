#include "control/process_entry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "control/com_registration.h"
#include "control/com_server.h"
#include "control/command_exchange.h"
#include "control/dispatcher.h"
#include "control/run_mode.h"
#include "control/service_host.h"
#include "control/status_text.h"
#include "control/verbs.h"
#include "engine/trace.h"
#include "platform/crash_handler.h"
#include "platform/paths.h"
#include "platform/service_notify.h"
#include "update/startup.h"

namespace cvpn::control {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsPortableVerb(const std::string& word) {
  return word == "portable" || word == "portablena" || word == "portablehide" || word == "portablenahide";
}

// The class id file may replace the built-in automation class id.
void LoadClassIdFile() {
  std::string clsid = ReadClassIdFile(platform::executable_dir() + "/" + kClassIdFileName);
  if (!clsid.empty()) SetComClassId(clsid);
}

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

WindowLoop& window_loop() {
  static WindowLoop loop;
  return loop;
}

// The desktop window when there is one; otherwise this process says what it can do from the
// command line. Engines that the window's commands started here end with the process.
int RunWindowLoop() {
  if (window_loop()) {
    if (std::optional<int> rc = window_loop()()) {
      StopAllEngines();
      return *rc;
    }
  }
  if (HasDisplay() && !window_loop())
    std::printf("Corvane VPN: this build has no desktop window; use the command line.\n");
  else
    std::printf("Corvane VPN: no display for the window; use the command line.\n");
  std::fputs(VerbUsageText().c_str(), stdout);
  return 0;
}

// An automation start: the process serves the automation object, hidden, until its last client
// lets go; engines that its commands started here end with it.
int RunEmbedding() {
  SetRunMode(IsElevated() ? 2 : 4);
  SetAutomationStart(true);
  int rc = RunAutomationServer();
  StopAllEngines();
  return rc;
}

}  // namespace

std::string ReadClassIdFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(1000, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return {};
  bool any_digit_set = false;
  for (size_t i = 1; i < 37; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return {};
    } else if (!std::isxdigit(c)) {
      return {};
    } else {
      text[i] = static_cast<char>(std::toupper(c));
      any_digit_set |= c != '0';
    }
  }
  return any_digit_set ? text : std::string();
}

namespace {
// The exit code of "update" or "checkupdate" once one ran (30, 0 or 1 for the check).
int update_verb_exit = -1;
}  // namespace

std::string CrashReportPath() { return platform::crash_dir() + "/" + kCrashReportName; }

std::error_code InstallCrashReport() {
  return platform::install_crash_handler(platform::crash_dir(), kCrashReportName);
}

void OpenTraceLog(bool fresh) {
  std::string dir = platform::log_dir();
  platform::make_dirs(dir);
  trace_open(dir + "/" + trace_file_name(), fresh);
}

bool IsEmbeddingLine(const std::vector<std::string>& words) {
  if (words.size() != 1) return false;
  std::string line = Lower(words[0]);
  return line == "-embedding" || line == "/embedding";
}

void SetWindowLoop(WindowLoop loop) { window_loop() = std::move(loop); }

bool RunsEngines(const std::vector<std::string>& words) {
  return IsEmbeddingLine(words) || IsForegroundEngine(words) || (!words.empty() && IsPortableVerb(words[0]));
}

void PortableSetUp() {
  int mode = RunMode();
  if (mode != 2 && mode != 4) SetObjectNameGuid(NewObjectNameGuid());
  if (mode == 0) SetRunMode(1);
}

int ProcessEntry(const std::vector<std::string>& argv) {
  std::vector<std::string> words(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  LoadClassIdFile();
  if (std::error_code ec = InstallCrashReport())
    std::fprintf(stderr, "cvpn: crash reports are off: %s\n", ec.message().c_str());
  // Before the trace log's thread starts: the marker leaves the environment.
  const bool service = platform::take_service_marker();
  // A second service (which refuses to serve) leaves the running one's log alone.
  OpenTraceLog((service && !ServiceRunning()) || RunsEngines(words));
  if (service) return ServiceMain();
  if (IsForegroundEngine(words)) return RunForegroundEngine(words);

  // Without a service to reach, commands run in this process.
  SetCommandExecutor(ExecuteCommand);
  SetServiceVerbHandler(ServiceVerb);
  SetUpdateVerbHandler([](bool check_only) {
    update_verb_exit = update::UpdateVerb(update::ProgramContext(ServiceRunning), check_only);
  });
  SetExternalAddressSource(ExternalAddress);
  if (IsEmbeddingLine(words)) return RunEmbedding();
  int rc = RunVerbs(argv);
  if (rc != kVerbsGoOn) {
    // Engines that a command started here (no service was there to take it) end with the
    // process; stopping them first lets it end cleanly.
    StopAllEngines();
    return update_verb_exit >= 0 ? update_verb_exit : rc;
  }
  // Started without words: a newer executable replaces this one and the process ends.
  if (words.empty() &&
      update::RunUpdate(update::ProgramContext(ServiceRunning)) == update::UpdateOutcome::kReplaced)
    return 0;
  StartExternalAddressQuery();
  return RunWindowLoop();
}

}  // namespace cvpn::control
