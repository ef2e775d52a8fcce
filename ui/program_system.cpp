/*
 * Adapts the flows' System interface to this program's control layer and to desktop tools found on
 * PATH. Most ProgramSystem members forward straight to control functions. The rest locate programs
 * such as pkexec, xdg-open, a network settings tool or a terminal with FindProgram and start them;
 * all but elevation go through the detached Launch. Ping times one ICMP echo round trip with a
 * steady clock. ConnectDesktop installs the control layer's progress, refresh and timer hooks as
 * lambdas holding references to the desktop, so those hooks must be cleared before the desktop
 * goes away.
 */
#include "ui/program_system.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "control/adapter_record.h"
#include "control/com_registration.h"
#include "control/local_addresses.h"
#include "control/process_entry.h"
#include "control/service_host.h"
#include "control/tap_adapter.h"
#include "control/verbs.h"
#include "control/wide_text.h"
#include "engine/engine_control.h"
#include "engine/trace.h"
#include "platform/paths.h"
#include "platform/ping.h"
#include "platform/run_program.h"
#include "ui/option_documents.h"
#include "ui/status_window.h"

namespace cvpn::ui {
namespace {

using control::Utf8ToWide;
using control::WideToUtf8;

// The full path of a program on PATH; empty when there is none.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to a fixed list of standard directories.
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Walks the colon-separated entries. Empty entries are skipped by the colon > start test, so
  // "/usr/bin::/bin" checks only /usr/bin and /bin. The <= bound lets the last entry, with no
  // colon after it, be tried.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    // The error_code form keeps an unreadable directory from throwing; it simply counts as not
    // found.
    std::error_code ec;
    if (colon > start && std::filesystem::is_regular_file(candidate, ec)) return candidate;
    start = colon + 1;
  }
  return {};
}

// Starts a desktop program without waiting for it: a detached thread reaps it.
void Launch(std::vector<std::string> argv) {
  // The argument vector is moved into the thread, which then owns it; argv[0] must exist, since
  // the warning prints it.
  std::thread([argv = std::move(argv)] {
    std::error_code err;
    if (platform::run_program(argv, err) < 0)
      traceEvent(TRACE_WARNING, "cannot start %s: %s", argv[0].c_str(), err.message().c_str());
  }).detach();
}

class ProgramSystem final : public System {
 public:
  void RunCommandLine(const std::wstring& line, const std::optional<std::wstring>& progress) override {
    if (progress)
      control::RunCommandLine(line, std::wstring_view(*progress));
    else
      control::RunCommandLine(line);
  }
  std::wstring RenderStatusText(bool advanced) override { return control::RenderStatusText(advanced); }
  control::StatusCache Status() override { return control::GetStatusCache(); }
  bool ServiceReachable() override { return control::ServiceRunning(); }
  bool IsElevated() override { return control::IsElevated(); }
  void PortableSetUp() override { control::PortableSetUp(); }

  // Elevation through polkit: pkexec runs this executable as root (its action keeps the
  // display). Already elevated, the program starts directly.
  void RunElevated(const std::vector<std::string>& args) override {
    std::vector<std::string> argv;
    // When not elevated, pkexec becomes argv[0] and this executable its first argument; when
    // elevated, the executable is argv[0] itself. In both cases args follow.
    if (!control::IsElevated()) {
      std::string pkexec = FindProgram("pkexec");
      if (pkexec.empty()) {
        traceEvent(TRACE_ERROR, "cannot elevate: pkexec is not installed");
        return;
      }
      argv.push_back(pkexec);
    }
    argv.push_back(platform::executable_path());
    argv.insert(argv.end(), args.begin(), args.end());
    std::error_code err;
    // Unlike Launch, this starts the program on the calling thread.
    if (platform::run_program(argv, err) < 0)
      traceEvent(TRACE_ERROR, "cannot start %s: %s", argv[0].c_str(), err.message().c_str());
  }
  void Sleep(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void OpenExternal(const std::wstring& target) override {
    std::string opener = FindProgram("xdg-open");
    if (opener.empty()) {
      traceEvent(TRACE_WARNING, "cannot open %s: xdg-open is not installed", WideToUtf8(target).c_str());
      return;
    }
    Launch({opener, WideToUtf8(target)});
  }
  std::vector<std::wstring> LocalAddresses() override {
    std::vector<std::wstring> addresses;
    // Passes the cached adapter GUID, converted to UTF-8, along with the list to fill.
    control::ListLocalAddresses(addresses, WideToUtf8(control::GetStatusCache().adapter_guid));
    return addresses;
  }
  std::vector<std::wstring> ListTapInstances() override {
    return control::ListTapInstances(control::kTapHardwareId);
  }
  bool FindTapAdapter(const std::wstring& instance_id) override {
    control::AdapterRecord record;
    return control::FindTapAdapter(control::kTapHardwareId, instance_id, record);
  }
  bool RemoveTapAdapter(const std::wstring& instance_id) override {
    return control::RemoveTapAdapter(control::kTapHardwareId, instance_id);
  }
  bool ComRegistered(bool machine) override {
    // A zero result from IsServerRegistered counts as registered.
    return control::IsServerRegistered(machine ? control::RegistrationScope::Machine
                                               : control::RegistrationScope::User) == 0;
  }
  std::string ComClassId() override { return control::ComClassId(); }
  std::wstring UserName() override {
    const char* user = std::getenv("USER");
    // An unset USER gives an empty name.
    return Utf8ToWide(user ? user : "");
  }
  std::string DocumentsDir() override { return platform::documents_dir(); }
  void SignalPeerListEvent() override { PeerListEvent.set(); }
  std::optional<unsigned> Ping(const std::string& source, const std::string& target) override {
    auto to = ParseIpv4(target);
    // Without a parsable target there is nothing to send; a source that does not parse falls back
    // to a zero-filled address.
    if (!to) return std::nullopt;
    std::array<uint8_t, 4> from = ParseIpv4(source).value_or(std::array<uint8_t, 4>{});
    platform::IcmpEcho echo;
    // A nonzero result from open or echo means no reply time is returned.
    if (echo.open(from.data())) return std::nullopt;
    const auto payload = PingPayload();
    // The clock starts after the socket is open and the payload built, so only the echo call
    // itself is timed, in whole milliseconds.
    const auto start = std::chrono::steady_clock::now();
    if (echo.echo(to->data(), payload.data(), payload.size(), kPingTimeoutMs)) return std::nullopt;
    return static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
  }
  // The network settings of the desktop when one is installed, else a terminal showing the
  // links; the devices: a terminal listing the TAP adapters.
  void OpenControlPanel(int item) override {
    if (item == 0) {
      // Tries the three settings tools in order and launches the first one found. An empty second
      // element, as for nm-connection-editor, means no argument is passed. When none is found,
      // item 0 falls through to the terminal.
      for (auto [program, arg] :
           {std::pair{"gnome-control-center", "network"}, std::pair{"nm-connection-editor", ""},
            std::pair{"systemsettings", "kcm_networkmanagement"}}) {
        std::string path = FindProgram(program);
        if (path.empty()) continue;
        Launch(*arg ? std::vector<std::string>{path, arg} : std::vector<std::string>{path});
        return;
      }
    }
    std::string terminal = FindProgram("x-terminal-emulator");
    if (terminal.empty()) terminal = FindProgram("xterm");
    if (terminal.empty()) {
      traceEvent(TRACE_WARNING, "no terminal to show the network links in");
      return;
    }
    // Item 0 briefly lists every link, and any other item lists the tun-type links in detail. Both
    // wait for Enter so the terminal stays open.
    const char* command = item == 0
                              ? "ip -br link; echo; read -p 'Press Enter to close' x"
                              : "ip -details link show type tun; echo; read -p 'Press Enter to close' x";
    Launch({terminal, "-e", "sh", "-c", command});
  }
};

}  // namespace

std::unique_ptr<System> MakeProgramSystem() { return std::make_unique<ProgramSystem>(); }

void ConnectDesktop(Desktop& desktop) {
  Views& views = desktop.views();
  // Captures views and desktop by reference; RunDesktop clears these hooks after the window loop,
  // before either is destroyed.
  control::SetProgressRunner([&views](std::wstring_view text, const std::function<void()>& work) {
    views.RunWithProgress(std::wstring(text), work);
  });
  control::SetMainTextRefresher([&desktop] { desktop.RefreshMainText(); });
  control::SetRefreshTimerStarter([&desktop] { desktop.ScheduleRefresh(); });
}

}  // namespace cvpn::ui
