// The automation object on a real session bus: a private dbus-daemon per test (in a network
// namespace of its own, with a /dev/shm of its own, as a separate machine has) whose activation
// folder is where "cvpn com registercr" writes; stock clients (busctl, gdbus, python3-dbus)
// start the executable through the bus and drive it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace cvpn {
namespace {

using namespace std::chrono_literals;

constexpr char kClassId[] = "{858B7E43-245A-4881-81E3-A2B83ACDEFED}";
constexpr char kName[] = "com.corvane.vpn.Application.C858B7E43245A488181E3A2B83ACDEFED";
constexpr char kPath[] = "/com/corvane/vpn/Application";
constexpr char kApp[] = "com.corvane.vpn.Application";
constexpr char kPort[] = "7654";  // the namespace is the test's own: no other server there
const std::string kCvpn = CVPN_BINARY_DIR "/app/cvpn";
const std::string kPython = "/usr/bin/python3";  // the Debian interpreter, which has python3-dbus

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// Holds a reference to the object (activating it) until killed.
constexpr char kHolder[] = R"(import dbus, sys, time
bus = dbus.bus.BusConnection(sys.argv[1])
factory = dbus.Interface(bus.get_object(sys.argv[2], '/com/corvane/vpn/Application'),
                         'com.corvane.vpn.ClassFactory')
factory.CreateInstance('IDispatch')
print('held', flush=True)
time.sleep(600)
)";

// One client: lock the factory, take the object, run a line, release, then unlock; whether the
// name still has its owner after each step.
constexpr char kLockThenRelease[] = R"(import dbus, sys, time
bus = dbus.bus.BusConnection(sys.argv[1])
name = sys.argv[2]
obj = bus.get_object(name, '/com/corvane/vpn/Application')
factory = dbus.Interface(obj, 'com.corvane.vpn.ClassFactory')
app = dbus.Interface(obj, 'com.corvane.vpn.Application')
factory.LockServer(True)
factory.CreateInstance('IDispatch')
app.RunCommand('statusfile ' + sys.argv[3])
print('release', int(app.Release()))
time.sleep(1)
print('owned after release', bool(bus.name_has_owner(name)))
print('unlock', int(factory.LockServer(False)))
for _ in range(100):
    if not bus.name_has_owner(name):
        break
    time.sleep(0.1)
print('owned after unlock', bool(bus.name_has_owner(name)))
)";

// One "machine": a /dev/shm of its own, a session bus run by user (root when empty) and that
// user's folders.
class Machine {
 public:
  Machine(test::NetnsLab& lab, std::string ns, const std::string& label, const std::string& user = {})
      : lab_(lab), ns_(std::move(ns)), user_(user), dir_(lab.dir() + "/" + label) {
    for (const char* sub : {"", "/shm", "/data", "/root", "/home"})
      std::filesystem::create_directories(dir_ + sub);
    if (!user.empty())
      for (const char* sub : {"", "/data", "/root", "/home"})
        test::run_command({"chown", user + ":", dir_ + sub});
    address_ = "unix:path=" + dir_ + "/bus";
  }

  // argv on this machine as its user, with its folders in the environment.
  std::vector<std::string> argv(const std::vector<std::string>& words) const {
    std::vector<std::string> a{"unshare",    "-m", "sh", "-c", "mount --bind \"$0\" /dev/shm && exec \"$@\"",
                               dir_ + "/shm"};
    if (!user_.empty())
      a.insert(a.end(), {"setpriv", "--reuid=" + user_, "--regid=" + user_, "--clear-groups"});
    a.insert(a.end(), {"env", "CVPN_ROOT=" + dir_ + "/root", "HOME=" + dir_ + "/home",
                       "XDG_DATA_HOME=" + dir_ + "/data", "DBUS_SESSION_BUS_ADDRESS=" + address_});
    a.insert(a.end(), words.begin(), words.end());
    return a;
  }
  test::CommandResult run(const std::vector<std::string>& words, std::chrono::milliseconds timeout = 30s) {
    return lab_.run(ns_, argv(words), timeout);
  }

  // The automation class registered for this machine's user, and its session bus started with
  // that user's activation folder.
  void StartBus() {
    test::CommandResult reg = run({kCvpn, "com", "registercr", kClassId});
    ASSERT_EQ(reg.status, 1) << reg.output;
    const std::string services = dir_ + "/data/dbus-1/services";
    std::string unit = test::read_file(services + "/" + kName + ".service");
    ASSERT_NE(unit.find("Exec=" + kCvpn + " -embedding\n"), std::string::npos) << unit;
    write(dir_ + "/bus.conf",
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig>\n <type>session</type>\n <listen>" +
              address_ + "</listen>\n <servicedir>" + services +
              "</servicedir>\n"
              " <policy context=\"default\">\n  <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "  <allow eavesdrop=\"true\"/>\n  <allow own=\"*\"/>\n </policy>\n</busconfig>\n");
    ::chmod((dir_ + "/bus.conf").c_str(), 0644);
    bus_ = lab_.start(
        ns_, argv({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"}));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ + "/bus"); })) << bus_->output();
  }

  // A stock client's call to the object; the output holds the reply or the error.
  test::CommandResult Busctl(const std::vector<std::string>& words) {
    std::vector<std::string> a{"busctl", "--address=" + address_};
    a.insert(a.end(), words.begin(), words.end());
    return run(a);
  }
  test::CommandResult Call(const std::string& method, const std::vector<std::string>& signature_and_args) {
    std::vector<std::string> a{"call", kName, kPath, kApp, method};
    a.insert(a.end(), signature_and_args.begin(), signature_and_args.end());
    return Busctl(a);
  }
  bool NameOwned() {
    return Busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "NameHasOwner", "s", kName})
               .output == "b true\n";
  }
  pid_t OwnerPid() {
    test::CommandResult r = Busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", kName});
    return r.ok() && r.output.rfind("u ", 0) == 0 ? static_cast<pid_t>(std::stol(r.output.substr(2))) : -1;
  }
  bool PortBound() {
    return !lab_.run(ns_, {"ss", "-Hunl", std::string("sport = :") + kPort}).output.empty();
  }

  const std::string& dir() const { return dir_; }
  const std::string& address() const { return address_; }

 private:
  test::NetnsLab& lab_;
  std::string ns_;
  std::string user_;
  std::string dir_;
  std::string address_;
  std::shared_ptr<test::BackgroundProcess> bus_;
};

bool ended(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

class AutomationDbus : public ::testing::Test {
 protected:
  void SetUp() override {
    CVPN_REQUIRE_ROOT();
    ns_ = lab_.add_namespace("bus");
    ::chmod(lab_.dir().c_str(), 0711);  // a test user reaches its own folder below
  }
  test::NetnsLab lab_;
  std::string ns_;
};

TEST_F(AutomationDbus, ACallActivatesTheObjectWhichRunsLinesUntilItsLastClientDies) {
  Machine m(lab_, ns_, "root");
  ASSERT_NO_FATAL_FAILURE(m.StartBus());
  write(m.dir() + "/holder.py", kHolder);
  auto holder = lab_.start("", {kPython, m.dir() + "/holder.py", m.address(), kName});
  ASSERT_TRUE(eventually([&] { return holder->output().find("held") != std::string::npos; }))
      << holder->output();
  const pid_t object = m.OwnerPid();
  ASSERT_GT(object, 0);

  // Without a service on this machine the hidden process runs the line itself.
  test::CommandResult started = m.Call("RunCommand", {"s", std::string("server start 0.0.0.0 ") + kPort});
  ASSERT_TRUE(started.ok()) << started.output;
  const std::string status = m.dir() + "/status.xml";
  ASSERT_TRUE(m.Call("RunCommand", {"s", "statusfile " + status}).ok());
  EXPECT_NE(test::read_file(status).find(std::string("<server value=\"") + kPort + "\""), std::string::npos)
      << test::read_file(status);
  EXPECT_TRUE(m.PortBound());

  // Wrong call shapes are bad arguments and run nothing (the server keeps running).
  for (std::vector<std::string> shape :
       {std::vector<std::string>{"ss", "server stop", "x"}, {"i", "5"}, {""}}) {
    test::CommandResult r = m.Call("RunCommand", shape);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.output.find("0x80070057"), std::string::npos) << r.output;
  }
  test::CommandResult invoked = m.Call("Invoke", {"iav", "2", "1", "s", "server stop"});
  EXPECT_NE(invoked.output.find("0x80070057"), std::string::npos) << invoked.output;
  EXPECT_TRUE(m.PortBound());

  // Introspection names the method, so a caller that goes by names (gdbus) can call it.
  test::CommandResult intro =
      m.run({"gdbus", "introspect", "--address", m.address(), "--dest", kName, "--object-path", kPath});
  EXPECT_NE(intro.output.find("RunCommand(in  s line);"), std::string::npos) << intro.output;
  test::CommandResult stopped =
      m.run({"gdbus", "call", "--address", m.address(), "--dest", kName, "--object-path", kPath, "--method",
             std::string(kApp) + ".RunCommand", "server stop"});
  EXPECT_TRUE(stopped.ok()) << stopped.output;
  EXPECT_TRUE(eventually([&] { return !m.PortBound(); }));
  ASSERT_TRUE(m.Call("RunCommand", {"s", std::string("server start 0.0.0.0 ") + kPort}).ok());

  // The only client holding a reference dies: the process ends, and its server with it.
  EXPECT_FALSE(ended(object));
  ::kill(holder->pid(), SIGKILL);
  holder->wait(5s);
  EXPECT_TRUE(eventually([&] { return ended(object); })) << "a dead client does not keep the process";
  EXPECT_FALSE(m.NameOwned());
  EXPECT_FALSE(m.PortBound());
}

TEST_F(AutomationDbus, TheLastReleaseWhileLockedKeepsTheProcessAndTheFinalUnlockEndsIt) {
  Machine m(lab_, ns_, "root");
  ASSERT_NO_FATAL_FAILURE(m.StartBus());
  write(m.dir() + "/client.py", kLockThenRelease);
  test::CommandResult r =
      lab_.run("", {kPython, m.dir() + "/client.py", m.address(), kName, m.dir() + "/status.xml"}, 30s);
  EXPECT_EQ(r.output, "release 0\nowned after release True\nunlock 0\nowned after unlock False\n");
  EXPECT_NE(test::read_file(m.dir() + "/status.xml").find("<server value=\"0\""), std::string::npos);
}

TEST_F(AutomationDbus, ACallerOutsideTheServiceGroupGetsTheRefusalAndNothingRuns) {
  // A user of its own, in no group of the service.
  const std::string user = "cvpnbus" + std::to_string(::getpid() % 100000);
  // Other tests add users too: the user database may be locked for a moment.
  auto users_tool = [](const std::vector<std::string>& argv) {
    return eventually([&] { return test::run_command(argv).ok(); });
  };
  test::run_command({"userdel", "--force", user});
  ASSERT_TRUE(users_tool({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user}));
  struct Remove {
    std::function<bool(const std::vector<std::string>&)> tool;
    std::string user;
    ~Remove() { tool({"userdel", "--force", user}); }  // its bus may still run
  } remove{users_tool, user};

  Machine service_side(lab_, ns_, "root");
  auto service = lab_.start(ns_, service_side.argv({"env", "CVPN_SERVICE=1", kCvpn}));
  ::chmod((service_side.dir() + "/shm").c_str(), 01777);  // as /dev/shm is
  // Serving once its request event is there.
  auto serving = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(service_side.dir() + "/shm", ec))
      if (e.path().filename().string().find("TR_{CF8ABC04-E8E5-46E3-A85F-58145ED2AC3F}") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(eventually(serving)) << service->output();
  // The user's session bus on the same machine (the same /dev/shm).
  Machine m(lab_, ns_, "user", user);
  std::filesystem::remove(m.dir() + "/shm");
  std::filesystem::create_directory_symlink(service_side.dir() + "/shm", m.dir() + "/shm");
  ASSERT_NO_FATAL_FAILURE(m.StartBus());

  // gdbus shows the error's text (busctl shortens AccessDenied to "Access denied").
  test::CommandResult refused =
      m.run({"gdbus", "call", "--address", m.address(), "--dest", kName, "--object-path", kPath, "--method",
             std::string(kApp) + ".RunCommand", std::string("server start 0.0.0.0 ") + kPort});
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(
      refused.output.find("org.freedesktop.DBus.Error.AccessDenied: 0x80070005: the command was not sent: "
                          "Access to the Corvane VPN service is limited to root"),
      std::string::npos)
      << refused.output;
  EXPECT_FALSE(m.PortBound()) << "not run in the hidden process either";
  test::CommandResult status = service_side.run({kCvpn, "statusfile", service_side.dir() + "/status.xml"});
  EXPECT_EQ(status.status, 1) << status.output;
  EXPECT_NE(test::read_file(service_side.dir() + "/status.xml").find("<server value=\"0\""),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return !m.NameOwned(); })) << "the bare call's reference ended the process";
}

}  // namespace
}  // namespace cvpn
