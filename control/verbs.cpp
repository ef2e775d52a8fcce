#include "control/verbs.h"

#include <tclap/CmdLine.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "control/adapter_record.h"
#include "control/command_exchange.h"
#include "control/driver_commands.h"
#include "control/error_text.h"
#include "control/run_mode.h"
#include "control/status_text.h"
#include "control/tap_adapter.h"
#include "control/wide_text.h"
#include "platform/paths.h"
#include "xml/xml.h"

namespace cvpn::control {
namespace {

using Words = std::vector<std::string>;

struct VerbHandlers {
  std::mutex mu;
  ServiceVerbHandler service;
  UpdateVerbHandler update;
};

VerbHandlers& handlers() {
  static VerbHandlers h;
  return h;
}

// A verb's outcome: the exit code, and whether the process ends with it (in run mode 0) or
// goes on to the window.
struct Outcome {
  int code = kExitNothingDone;
  bool ends_process = true;
};

// "exits" of the verb tables: only a command-line process (run mode 0) ends.
Outcome exits(int code) { return {code, RunMode() == 0}; }

// The words after the program name, as TCLAP collects them; nothing when parsing ended the
// run (a parse error, --help, --version) with exit_code set.
std::optional<Words> parse_words(const Words& argv, int& exit_code) {
  TCLAP::CmdLine cmd("", ' ', "1.0");
  cmd.setExceptionHandling(false);
  TCLAP::UnlabeledMultiArg<std::string> options("options", "options", false, "string", cmd);
  Words args = argv;
  if (args.empty()) args.push_back("cvpn");
  try {
    cmd.parse(args);
    return options.getValue();
  } catch (TCLAP::ArgException& e) {
    try {
      cmd.getOutput()->failure(cmd, e);
    } catch (TCLAP::ExitException&) {
    }
    exit_code = kExitUsage;
  } catch (TCLAP::ExitException& e) {
    exit_code = e.getExitStatus();
  }
  return std::nullopt;
}

void print_status_text(const std::wstring& text) {
  std::string out = WideToUtf8(text);
  std::string lf;
  for (size_t i = 0; i < out.size(); ++i)
    if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) lf.push_back(out[i]);
  std::fputs(lf.c_str(), stdout);
  std::fflush(stdout);
}

// How long a start or stop verb waits for the engine to settle before it says what runs.
constexpr auto kSettleTime = std::chrono::seconds(2);

// The engine a start or stop verb acts on ("server", "client", "dhcp", "driver") and whether it
// starts it; nothing for the other verbs.
std::optional<std::pair<std::string, bool>> started_or_stopped(const Words& w) {
  if (w.size() < 2) return std::nullopt;
  if (w[0] != "server" && w[0] != "client" && w[0] != "dhcp" && w[0] != "driver") return std::nullopt;
  if (w[1] == "start" || (w[0] == "driver" && w[1] == "open")) return std::make_pair(w[0], true);
  if (w[1] == "stop") return std::make_pair(w[0], false);
  return std::nullopt;
}

// After a start or stop verb: reads the status (again, while the engine is still starting, up
// to kSettleTime) and prints one line saying what now runs, or why not.
void print_outcome(const std::string& engine, bool start) {
  auto deadline = std::chrono::steady_clock::now() + kSettleTime;
  std::string line;
  for (;;) {
    std::string reply;
    if (SendCommand("\n<status>\n</status>\n", true, reply)) return;  // nothing to tell
    bool settled = true;
    line = VerbOutcomeLine(engine, start, reply, settled);
    if (settled || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!line.empty()) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// What a failed send means for the user.
void report_send_failure(const std::error_code& err) {
  if (err == std::errc::stream_timeout)
    std::fprintf(stderr,
                 "cvpn: the command was delivered, but the service did not finish it within %d s "
                 "(see cvpn status)\n",
                 kCommandTimeoutMs / 1000);
  else if (err == std::errc::timed_out)
    std::fprintf(stderr,
                 "cvpn: the command was not sent: the service was busy with another command for %d s "
                 "(try again)\n",
                 kCommandTimeoutMs / 1000);
  else
    std::fprintf(stderr, "cvpn: the command was not sent: %s\n", err.message().c_str());
}

// Sends the document of a sending verb. A command that cannot reach the service (a user
// outside the service's group, a service that does not answer) is reported, never run quietly
// in this process. "status" in a command-line process also prints the status text; a start or
// stop verb there prints what now runs.
Outcome send_verb(const Words& words, std::string document) {
  // Automation registration writes files: the per-user one this user's own folder, so it runs
  // here, as this user, also when a service runs (which serves every member of its group as
  // root); the machine-wide one here too when this process may write the system's folder.
  if (words[0] == "com" &&
      (words[1] == "registercr" || words[1] == "unregistercr" ||
       (platform::is_elevated() && (words[1] == "register" || words[1] == "unregister")))) {
    RunCommandExecutor(document);
    return exits(kExitDone);
  }
  const bool status = words[0] == "status" && RunMode() == 0;
  // The sender saves a status file itself, as its own user: the service never writes files
  // named by a sender.
  const bool status_file = words[0] == "statusfile" && words.size() >= 2;
  std::string reply;
  if (std::error_code err = SendCommand(document, status || status_file, reply)) {
    report_send_failure(err);
    return exits(kExitNotSent);
  }
  if (status) print_status_text(RenderStatusReply(reply, true));
  if (status_file) {
    // Readable by this user only: the reply carries the client's password.
    XML3::XML doc;
    if (doc.Parse(reply) == XML3::XML_ERROR::OK) {
      if (std::error_code err = platform::write_private_file(words[1], "\xEF\xBB\xBF" + doc.Serialize()))
        std::fprintf(stderr, "cvpn: cannot write %s: %s\n", words[1].c_str(), err.message().c_str());
    }
  }
  if (RunMode() == 0)
    if (auto engine = started_or_stopped(words)) print_outcome(engine->first, engine->second);
  return exits(kExitDone);
}

// The port word of "server start" and "client start": a UDP port, 1 to 65535. Refused before
// anything is sent (atoi-like reading would turn 70000 into 4464 and -5 into 65531).
bool port_refused(const Words& w) {
  size_t at = 0;
  if (w.size() >= 4 && w[0] == "server" && w[1] == "start") at = 3;
  if (w.size() >= 7 && w[0] == "client" && w[1] == "start") at = 4;
  if (at == 0) return false;
  char* end = nullptr;
  long long port = std::strtoll(w[at].c_str(), &end, 10);
  if (end != w[at].c_str() && port >= 1 && port <= 65535) return false;
  std::fprintf(stderr, "cvpn: port \"%s\" refused: give a UDP port from 1 to 65535\n", w[at].c_str());
  return true;
}

// The file name of "statusfile", made absolute against this process's folder: the service
// that writes the file runs elsewhere.
Words with_absolute_status_file(Words words) {
  if (words.size() >= 2 && words[0] == "statusfile" && !words[1].empty()) {
    std::error_code err;
    auto path = std::filesystem::absolute(words[1], err);
    if (!err) words[1] = path.lexically_normal().string();
  }
  return words;
}

bool select_settings_file(AdapterRecord& record, const std::string& name) {
  if (SetSettingsFileName(record, Utf8ToWide(name))) return true;
  std::fprintf(stderr, "cvpn: settings file name \"%s\" refused: give a plain file name\n", name.c_str());
  return false;
}

// What "setup" did with the adapter the settings file recorded.
enum class Forgotten {
  nothing,  // the file recorded no adapter
  kept,     // the adapter was only opened or selected there: it and its file stay
  removed,  // the adapter is gone, and so is the file
  failed,   // the adapter could not be removed: it and its file stay
};

// Removes the adapter the settings file records, with the file, unless it was only opened or
// selected there. The file goes only with the adapter it names.
Forgotten forget_recorded_adapter(AdapterRecord& record) {
  LoadAdapterRecord(record);
  Forgotten result = Forgotten::removed;
  if (!record.InUse()) {
    result = Forgotten::nothing;
  } else if (record.keep_on_stop != 0) {
    result = Forgotten::kept;
  } else {
    const std::wstring id = record.Wide(AdapterField::instance_id);
    AdapterRecord still;
    if (!RemoveTapAdapter(kTapHardwareId, id) && FindTapAdapter(kTapHardwareId, id, still))
      result = Forgotten::failed;
  }
  ClearAdapterRecord(record, result == Forgotten::removed);
  return result;
}

void report_adapter_failure(const char* what) {
  std::fprintf(stderr, "cvpn: %s failed:%s\n", what, WideToUtf8(LastErrorText()).c_str());
}

// "setup install FILE [NAME]": a fresh adapter named NAME recorded in FILE, replacing the one
// FILE recorded. A new interface carries no address, so it is left for the edge to set (static
// or DHCP) when it opens it. "setup uninstall FILE": removes what FILE recorded.
std::optional<Outcome> setup_verb(const Words& w) {
  if (w.size() < 3 || w[0] != "setup" || (w[1] != "install" && w[1] != "uninstall")) return std::nullopt;
  AdapterRecord& record = AdapterInUse();
  if (!select_settings_file(record, w[2])) return exits(kExitNothingDone);
  ClearLastErrorText();
  const std::string path = SettingsFilePath(record);
  Forgotten forgotten = forget_recorded_adapter(record);
  if (w[1] == "uninstall") {
    switch (forgotten) {
      case Forgotten::nothing:
        std::fprintf(stderr, "cvpn: nothing done: %s records no adapter\n", path.c_str());
        break;
      case Forgotten::kept:
        std::fprintf(stderr,
                     "cvpn: nothing done: %s records an adapter that cvpn did not install; it stays\n",
                     path.c_str());
        break;
      case Forgotten::failed:
        report_adapter_failure("removing the recorded adapter");
        break;
      case Forgotten::removed:
        break;
    }
    return exits(forgotten == Forgotten::removed ? kExitDone : kExitNothingDone);
  }
  if (forgotten == Forgotten::failed) report_adapter_failure("removing the recorded adapter");
  select_settings_file(record, w[2]);
  if (StartDriver(L"", Utf8ToWide(w.size() > 3 ? w[3] : std::string())) == kDriverFailed) {
    report_adapter_failure("installing the adapter");
    return exits(kExitNothingDone);
  }
  return exits(kExitDone);
}

int service_verb(const std::string& verb) {
  ServiceVerbHandler handler;
  {
    std::lock_guard lock(handlers().mu);
    handler = handlers().service;
  }
  if (handler) return handler(verb);
  std::fprintf(stderr, "cvpn: the service verbs are not available in this program\n");
  return 0;
}

void update_verb(bool check_only) {
  UpdateVerbHandler handler;
  {
    std::lock_guard lock(handlers().mu);
    handler = handlers().update;
  }
  if (handler)
    handler(check_only);
  else
    std::fprintf(stderr, "cvpn: updates are not available in this program\n");
}

// The verbs of the process itself (update, setup, service, portable), then the sending verbs.
Outcome run_words(Words words) {
  if (words.empty()) return {kExitNothingDone, false};
  if (words[0] == "update") {
    update_verb(false);
    return {};
  }
  if (words[0] == "checkupdate") update_verb(true);  // the checks below find nothing
  if (auto setup = setup_verb(words)) return *setup;
  if (words.size() == 2 && words[0] == "service") {
    int result = service_verb(words[1]);
    if (words[1] != "dinstall" && words[1] != "dinstallstart") return exits(result);
    // The service gets an adapter installed here and adopts it through the settings file.
    if (AdapterInUse().Utf8(AdapterField::class_guid).empty() && StartDriver(L"", L"") == kDriverFailed)
      report_adapter_failure("installing the adapter");
    words = {"driver", "open"};
  }
  static const struct {
    const char* verb;
    int mode;
  } kPortable[] = {{"portable", 1}, {"portablena", 3}, {"portablehide", 2}, {"portablenahide", 4}};
  for (const auto& p : kPortable)
    if (words[0] == p.verb) {
      SetRunMode(p.mode);
      return {kExitNothingDone, false};
    }
  words = with_absolute_status_file(std::move(words));
  if (port_refused(words)) return exits(kExitNothingDone);
  if (auto document = VerbDocument(words)) return send_verb(words, std::move(*document));
  if (words[0] != "checkupdate")
    std::fprintf(stderr, "cvpn: unknown verb or too few words: run `cvpn` alone for the list of verbs\n");
  return {};
}

}  // namespace

int RunVerbs(const std::vector<std::string>& argv) {
  // The list of verbs rather than the parser's generic usage.
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == "--help" || argv[i] == "-h") {
      std::fputs(VerbUsageText().c_str(), stdout);
      std::fflush(stdout);
      return 0;
    }
  int exit_code = kExitNothingDone;
  std::optional<Words> words = parse_words(argv, exit_code);
  if (!words) return exit_code;
  Outcome outcome = run_words(std::move(*words));
  return outcome.ends_process ? outcome.code : kVerbsGoOn;
}

void SetServiceVerbHandler(ServiceVerbHandler handler) {
  std::lock_guard lock(handlers().mu);
  handlers().service = std::move(handler);
}

void SetUpdateVerbHandler(UpdateVerbHandler handler) {
  std::lock_guard lock(handlers().mu);
  handlers().update = std::move(handler);
}

std::string VerbUsageText() {
  return "usage: cvpn VERB [WORDS...]\n"
         "  client start NAME HOST PORT ADDRESS|0.0.0.0 COMMUNITY [PASSWORD]\n"
         "                            join COMMUNITY through the server HOST:PORT (0.0.0.0: address by "
         "DHCP)\n"
         "  client stop\n"
         "  server start INTERFACE PORT   run a server on UDP PORT (INTERFACE is shown only)\n"
         "  server stop\n"
         "  dhcp start [NETWORK]       hand out addresses of NETWORK/24 on the virtual LAN\n"
         "  dhcp stop\n"
         "  driver start [INSTANCE]    put a TAP adapter in use (a new one, or INSTANCE)\n"
         "  driver open [FILE]         adopt the adapter recorded in the settings file\n"
         "  driver stop\n"
         "  com register|registercr|unregister|unregistercr CLASSID\n"
         "                            automation registration for all users, or (cr) this user\n"
         "  status | statusclip | statusfile FILE\n"
         "  service install|installstart|dinstall|dinstallstart|start|stop|stopuninstall|uninstall\n"
         "  setup install FILE [NAME] | setup uninstall FILE\n"
         "  portable | portablena | portablehide | portablenahide | portableoff\n"
         "  update | checkupdate\n";
}

}  // namespace cvpn::control
