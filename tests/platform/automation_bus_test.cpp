// The automation bus against a private dbus-daemon and busctl: calls reach their handlers with
// their arguments, declared arguments are checked, results become replies or errors with their
// code, introspection lists the methods, the name has one owner, departures and the idle call
// are reported, and a missing bus is an error.
#include "platform/automation_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace cvpn::platform {
namespace {

using namespace std::chrono_literals;

// The bus name, object path and interface are shared by the served object and every busctl call.
constexpr char kName[] = "com.corvane.vpn.Test";
constexpr char kPath[] = "/com/corvane/vpn/Test";
constexpr char kIface[] = "com.corvane.vpn.Test";

// A session bus of the test's own, named in DBUS_SESSION_BUS_ADDRESS while it lives.
class PrivateBus {
 public:
  PrivateBus() {
    address_ = "unix:path=" + dir_.file("bus");
    // Writes a session-bus config that listens on a socket in the temp folder and lets anyone own
    // any name and send anywhere; dbus-daemon is then started on it in a child process.
    std::ofstream(dir_.file("bus.conf"))
        << "<busconfig><type>session</type><listen>" << address_
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    pid_ = ::fork();
    // In the child, _exit(127) follows a failed exec so that the child never returns into the test
    // code.
    if (pid_ == 0) {
      std::string conf = "--config-file=" + dir_.file("bus.conf");
      ::execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", "--nopidfile",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 100 × 50 ms = 5 s for the daemon to create its socket; up() reports whether it
    // appeared.
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_.file("bus")); ++i)
      std::this_thread::sleep_for(50ms);
    // The previous address is saved so that the destructor can put it back.
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  // Stops and reaps the daemon before restoring the environment.
  ~PrivateBus() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (old_.empty())
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1);
  }
  bool up() const { return std::filesystem::exists(dir_.file("bus")); }
  // Passes the private address explicitly, so busctl reaches this bus whatever the environment
  // says.
  test::CommandResult busctl(std::vector<std::string> words) const {
    words.insert(words.begin(), {"busctl", "--address=" + address_});
    return test::run_command(words);
  }
  // busctl call takes a signature followed by the values, e.g. {"si", "ab", "3"} for Echo.
  test::CommandResult call(const std::string& method, const std::vector<std::string>& args) const {
    std::vector<std::string> words{"call", kName, kPath, kIface, method};
    words.insert(words.end(), args.begin(), args.end());
    return busctl(words);
  }

 private:
  test::TempDir dir_;
  std::string address_;
  std::string old_;
  pid_t pid_ = -1;
};

// What the handlers saw, from the serving thread.
struct Seen {
  // mu guards every field, because the handlers run on the serving thread while the test thread
  // reads.
  std::mutex mu;
  std::vector<BusValue> any_args;
  std::vector<std::string> callers;
  std::vector<std::string> gone;
  int idles = 0;
};

BusObject TestObject(Seen& seen) {
  BusObject o;
  o.bus_name = kName;
  o.path = kPath;
  o.methods = {
      {kIface,
       "Echo",
       {{"text", BusType::text}, {"n", BusType::integer}},
       {{"joined", BusType::text}, {"n", BusType::count}},
       false,
       [&seen](const std::string& client, const std::vector<BusValue>& a) {
         // Echo indexes a[0] and a[1] unchecked. It relies on the declared (text, integer)
         // arguments being enforced before the call, which the wrong-signature call in the test
         // shows.
         std::lock_guard lock(seen.mu);
         seen.callers.push_back(client);
         // For "ab" and 3 this gives "ab3" and the count 3, which busctl prints as su "ab3" 3:
         // text is s and count is u.
         BusValue joined{BusType::text, a[0].text + std::to_string(a[1].integer), 0, {}};
         return BusResult{0, {}, {joined, BusValue{BusType::count, {}, a[1].integer, {}}}};
       }},
      {kIface,
       "Any",
       {{"anything", BusType::text}},
       {},
       true,
       [&seen](const std::string&, const std::vector<BusValue>& a) {
         std::lock_guard lock(seen.mu);
         // Keeps all three values of the sxav call, although only one argument is declared; Any is
         // the only entry whose flag is true.
         seen.any_args = a;
         return BusResult{};
       }},
      {kIface,
       "Fail",
       {},
       {},
       false,
       [](const std::string&, const std::vector<BusValue>&) {
         // A nonzero code turns the reply into an error whose text begins with the code in hex and
         // then the message, which the test looks for in busctl's output.
         return BusResult{0x80004005, "it failed", {}};
       }},
  };
  o.client_gone = [&seen](const std::string& client) {
    std::lock_guard lock(seen.mu);
    seen.gone.push_back(client);
  };
  // Idle calls are requested after 300 ms, and the test expects exactly one.
  o.idle_ms = 300;
  o.idle = [&seen] {
    std::lock_guard lock(seen.mu);
    ++seen.idles;
  };
  return o;
}

TEST(AutomationBus, CallsRepliesErrorsIntrospectionDeparturesAndOneOwner) {
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  Seen seen;
  std::unique_ptr<AutomationBus> served;
  // open_automation_bus returns an error_code that is false on success; served then runs on its
  // own thread until stop is set.
  ASSERT_FALSE(open_automation_bus(TestObject(seen), served));
  Event stop(Event::Reset::Manual);
  std::error_code run_error;
  std::thread serving([&] { run_error = served->run(stop); });

  EXPECT_EQ(bus.call("Echo", {"si", "ab", "3"}).output, "su \"ab3\" 3\n");
  test::CommandResult wrong = bus.call("Echo", {"s", "ab"});
  // Too few arguments are refused before the handler runs, and the message names both the expected
  // and the given signature.
  EXPECT_NE(wrong.output.find("0x80070057: Echo takes (si), not (s)"), std::string::npos) << wrong.output;
  // The variant array av arrives as one any_list value with two items: a text, and the integer 9
  // sent as u.
  EXPECT_TRUE(bus.call("Any", {"sxav", "hi", "7", "2", "s", "a", "u", "9"}).ok());
  EXPECT_NE(bus.call("Fail", {}).output.find("0x80004005: it failed"), std::string::npos);
  EXPECT_NE(bus.busctl({"introspect", kName, kPath}).output.find(".Echo"), std::string::npos);
  {
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.any_args.size(), 3u);
    EXPECT_EQ(seen.any_args[0].text, "hi");
    EXPECT_EQ(seen.any_args[1].integer, 7);
    ASSERT_EQ(seen.any_args[2].type, BusType::any_list);
    ASSERT_EQ(seen.any_args[2].items.size(), 2u);
    EXPECT_EQ(seen.any_args[2].items[0].text, "a");
    EXPECT_EQ(seen.any_args[2].items[1].integer, 9);
  }
  // Each busctl has left: its departure is reported after its call.
  auto reported = [&] {
    std::lock_guard lock(seen.mu);
    return !seen.callers.empty() &&
           std::find(seen.gone.begin(), seen.gone.end(), seen.callers[0]) != seen.gone.end();
  };
  // Each busctl is a separate client that leaves after its call, so the name handed to Echo should
  // show up in client_gone. The check polls for up to 50 × 100 ms.
  for (int i = 0; i < 50 && !reported(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(reported());

  Seen other;
  std::unique_ptr<AutomationBus> second;
  // served already owns the name, so a second object with the same name is refused with
  // file_exists.
  EXPECT_EQ(open_automation_bus(TestObject(other), second), std::errc::file_exists);

  auto idles = [&] {
    std::lock_guard lock(seen.mu);
    return seen.idles;
  };
  // Waits up to 2 s for the first idle call, then stops; the count must still be one at that
  // point.
  for (int i = 0; i < 20 && idles() == 0; ++i) std::this_thread::sleep_for(100ms);
  stop.set();
  serving.join();
  // run returns no error when stop ends it.
  EXPECT_FALSE(run_error);
  EXPECT_EQ(idles(), 1) << "once";
}

TEST(AutomationBus, WithoutASessionBusOpeningFails) {
  test::TempDir dir;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = old ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.file("nobody")).c_str(), 1);
  Seen seen;
  std::unique_ptr<AutomationBus> served;
  std::error_code ec = open_automation_bus(TestObject(seen), served);
  EXPECT_TRUE(ec == std::errc::no_such_file_or_directory || ec == std::errc::connection_refused)
      << ec.message();
  // On failure served stays null; the environment is then restored as it was.
  EXPECT_EQ(served, nullptr);
  if (old)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace cvpn::platform
