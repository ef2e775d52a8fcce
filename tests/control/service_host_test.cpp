// The service host: the installation verbs against a recording systemctl, and the service
// run in the foreground serving verbs from other processes until SIGTERM.
#include "control/service_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "control/dispatcher.h"
#include "engine/trace.h"
#include "platform/paths.h"
#include "platform/service_manager.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace cvpn::control {
namespace {

using namespace std::chrono_literals;

// The optional executable flag sets mode 0755, so the doubles can run as commands.
void write(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Notes whether the variable existed and its old value, so the destructor can restore it or
  // unset it. An empty value sets the variable to empty rather than removing it. name_ is only a
  // pointer, and every caller here passes a literal.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A unit folder, and doubles of systemctl, groupadd and usermod that record their calls. The
// systemctl double fails the verbs listed in the file "fail".
class ServiceVerbs : public ::testing::Test {
 protected:
  // The systemctl double appends its arguments to systemctl.log and exits 1 when its first
  // argument matches a whole line of the file fail. The groupadd and usermod doubles append their
  // name and arguments to tools.log.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_directories(dir_.path() / "units");
    write(dir_.file("bin/systemctl"),
          "#!/bin/sh\necho \"$*\" >> " + dir_.file("systemctl.log") + "\ngrep -qx \"$1\" " +
              dir_.file("fail") + " 2>/dev/null && exit 1\nexit 0\n",
          true);
    for (const char* tool : {"groupadd", "usermod"})
      write(dir_.file(std::string("bin/") + tool),
            std::string("#!/bin/sh\necho \"") + tool + " $*\" >> " + dir_.file("tools.log") + "\n", true);
    env_.push_back(std::make_unique<ScopedEnv>("CVPN_UNIT_DIR", dir_.file("units")));
    env_.push_back(std::make_unique<ScopedEnv>("CVPN_SYSTEMCTL", dir_.file("bin/systemctl")));
    // bin comes first in PATH, so the doubles are found before the system's tools. The ScopedEnv
    // objects live in env_, so the variables stay set for the whole test.
    env_.push_back(std::make_unique<ScopedEnv>("PATH", dir_.file("bin") + ":" + std::getenv("PATH")));
  }
  // portableoff raises this global flag, so it is cleared for later tests.
  void TearDown() override { PortableOffRequested = false; }
  // The systemctl calls since the last look.
  std::string calls() {
    // Reading the log and then deleting it means each call sees only what happened since the last
    // one. A missing log reads as empty.
    std::string log = test::read_file(dir_.file("systemctl.log"));
    std::filesystem::remove(dir_.file("systemctl.log"));
    return log;
  }
  std::string tools() {
    std::string log = test::read_file(dir_.file("tools.log"));
    std::filesystem::remove(dir_.file("tools.log"));
    return log;
  }
  std::string unit() const { return dir_.file("units/cvpn.service"); }

  test::TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(ServiceVerbs, EachVerbGivesItsResultAndDrivesSystemctl) {
  // Empty SUDO_USER and PKEXEC_UID mean no invoking user, as the group test's last case shows.
  ScopedEnv no_sudo("SUDO_USER", ""), no_pkexec("PKEXEC_UID", "");
  // The verbs run in sequence on one unit folder. Before install, each verb finds nothing, calls
  // nothing and returns 0. Once installed, each known verb returns 1 after the listed systemctl
  // calls. Uninstall disables before daemon-reload. Stop with a capital S and restart are not
  // known verbs: 0, no call, unit kept.
  struct Step {
    const char* verb;
    int result;
    const char* systemctl;
    bool installed_after;
  } steps[] = {
      {"stop", 0, "", false},
      {"start", 0, "", false},
      {"uninstall", 0, "", false},
      {"stopuninstall", 0, "", false},
      {"install", 1, "daemon-reload\nenable cvpn.service\n", true},
      {"installstart", 1, "daemon-reload\nenable cvpn.service\nstart cvpn.service\n", true},
      {"start", 1, "start cvpn.service\n", true},
      {"stop", 1, "stop cvpn.service\n", true},
      {"uninstall", 1, "disable cvpn.service\ndaemon-reload\n", false},
      {"dinstallstart", 1, "daemon-reload\nenable cvpn.service\nstart cvpn.service\n", true},
      {"stopuninstall", 1, "stop cvpn.service\ndisable cvpn.service\ndaemon-reload\n", false},
      {"dinstall", 1, "daemon-reload\nenable cvpn.service\n", true},
      {"Stop", 0, "", true},
      {"restart", 0, "", true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(ServiceVerb(s.verb), s.result) << s.verb;
    EXPECT_EQ(calls(), s.systemctl) << s.verb;
    EXPECT_EQ(std::filesystem::exists(unit()), s.installed_after) << s.verb;
  }
  EXPECT_FALSE(PortableOffRequested);
  // portableoff only raises the flag and makes no systemctl call.
  EXPECT_EQ(ServiceVerb("portableoff"), 0);
  EXPECT_TRUE(PortableOffRequested);
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceVerbs, TheUnitIsThePackagingTemplateForThisExecutable) {
  ASSERT_EQ(ServiceVerb("install"), 1);
  std::string expected = test::read_file(CVPN_SOURCE_DIR "/packaging/cvpn.service.in");
  ASSERT_FALSE(expected.empty());
  // 12 is the length of @EXECUTABLE@. Only its first occurrence is replaced, by this executable's
  // path.
  expected.replace(expected.find("@EXECUTABLE@"), 12, platform::executable_path());
  EXPECT_EQ(test::read_file(unit()), expected);
  EXPECT_NE(expected.find("Type=notify"), std::string::npos);
  EXPECT_NE(expected.find("Environment=CVPN_SERVICE=1"), std::string::npos);
  // Sandboxed: root with the network capabilities only, no new privileges, a private /tmp, the
  // system read-only but for its state and log folders, no home folders.
  for (const char* line :
       {"\nCapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE\n", "\nNoNewPrivileges=yes\n",
        "\nPrivateTmp=yes\n", "\nProtectSystem=strict\n", "\nProtectHome=yes\n", "\nStateDirectory=cvpn\n",
        "\nDeviceAllow=/dev/net/tun rw\n"})
    EXPECT_NE(expected.find(line), std::string::npos) << line;

  // A path the manager would split or expand is quoted and escaped.
  std::string text = platform::service_unit_text({"cvpn", "Corvane VPN Service", "/opt/my apps/cvpn%i$HOME"});
  EXPECT_NE(text.find("\nExecStart=\"/opt/my apps/cvpn%%i$$HOME\"\n"), std::string::npos) << text;
}

TEST_F(ServiceVerbs, FailuresOfTheManagerOrTheUnitFolder) {
  // With enable failing, install returns 0: a unit that is not enabled does not count as
  // installed.
  write(dir_.file("fail"), "enable\n");
  EXPECT_EQ(ServiceVerb("install"), 0) << "not enabled: not installed";
  // Clears the calls of the failed install.
  calls();
  write(dir_.file("fail"), "start\nstop\n");
  EXPECT_EQ(ServiceVerb("installstart"), 1) << "installed, though it did not start";
  EXPECT_EQ(calls(), "daemon-reload\nenable cvpn.service\nstart cvpn.service\n");
  EXPECT_EQ(ServiceVerb("stop"), 1) << "a stop that fails still reports the service as there";

  // A unit folder that cannot be made: nothing is written, systemctl is not called.
  write(dir_.file("blocked"), "");
  ScopedEnv units("CVPN_UNIT_DIR", dir_.file("blocked/units"));
  calls();
  EXPECT_EQ(ServiceVerb("install"), 0);
  EXPECT_EQ(calls(), "");

  // No systemctl at all.
  ScopedEnv missing("CVPN_SYSTEMCTL", dir_.file("bin/no-such-systemctl"));
  ScopedEnv back("CVPN_UNIT_DIR", dir_.file("units"));
  EXPECT_EQ(ServiceVerb("install"), 0);
}

TEST_F(ServiceVerbs, TheGroupIsCreatedWhenMissingAndTheInvokingUserJoinsIt) {
  bool added = false;
  // A missing group is created with groupadd --system, a user outside the group is added with
  // usermod -a -G, and a member causes no tool call. added becomes true only in the usermod case.
  EXPECT_FALSE(platform::ensure_group_member("cvpn-test-no-such-group", "", added));
  EXPECT_EQ(tools(), "groupadd --system cvpn-test-no-such-group\n");
  EXPECT_FALSE(added);
  EXPECT_FALSE(platform::ensure_group_member("root", "nobody", added));
  EXPECT_EQ(tools(), "usermod -a -G root nobody\n");
  EXPECT_TRUE(added);
  EXPECT_FALSE(platform::ensure_group_member("root", "root", added)) << "already a member";
  EXPECT_EQ(tools(), "");
  EXPECT_FALSE(added);

  // A SUDO_USER other than root is taken as given. Without one, a numeric, nonzero PKEXEC_UID is
  // turned into its user name (65534 gives nobody). root, uid 0, a non-numeric uid or nothing give
  // an empty name.
  struct Case {
    const char *sudo_user, *pkexec_uid, *expected;
  } cases[] = {{"alice", "", "alice"}, {"root", "", ""}, {"", "65534", "nobody"},
               {"", "0", ""},          {"", "x1", ""},   {"", "", ""}};
  for (const Case& c : cases) {
    ScopedEnv sudo("SUDO_USER", c.sudo_user), pkexec("PKEXEC_UID", c.pkexec_uid);
    EXPECT_EQ(platform::invoking_user(), c.expected) << c.sudo_user << "/" << c.pkexec_uid;
  }
}

// The executable with its state under root, a /dev/shm of its own and extra environment.
std::vector<std::string> CvpnArgv(const std::string& root, const std::vector<std::string>& env,
                                  const std::vector<std::string>& words) {
  std::filesystem::create_directories(root + "/shm");
  std::vector<std::string> argv{"unshare",
                                "-m",
                                "sh",
                                "-c",
                                "mount --bind \"$0\" /dev/shm && exec \"$@\"",
                                root + "/shm",
                                "env",
                                "CVPN_ROOT=" + root};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(CVPN_BINARY_DIR "/app/cvpn");
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

TEST_F(ServiceVerbs, TheExecutableExitsWithTheVerbsResult) {
  CVPN_REQUIRE_ROOT();
  // An empty SUDO_USER leaves no invoking user to add to a group.
  std::vector<std::string> env{"CVPN_UNIT_DIR=" + dir_.file("units"),
                               "CVPN_SYSTEMCTL=" + dir_.file("bin/systemctl"),
                               "PATH=" + dir_.file("bin") + ":" + std::getenv("PATH"), "SUDO_USER="};
  std::string root = dir_.file("root");
  // The process exits with the verb's result: 0 with nothing installed, 1 once installed.
  EXPECT_EQ(test::run_command(CvpnArgv(root, env, {"service", "stop"})).status, 0) << "nothing installed";
  test::CommandResult installed = test::run_command(CvpnArgv(root, env, {"service", "installstart"}));
  EXPECT_EQ(installed.status, 1) << installed.output;
  EXPECT_EQ(calls(), "daemon-reload\nenable cvpn.service\nstart cvpn.service\n");
  // The written unit runs the executable that performed the install.
  EXPECT_NE(test::read_file(unit()).find("ExecStart=" CVPN_BINARY_DIR "/app/cvpn\n"), std::string::npos);
  EXPECT_EQ(test::run_command(CvpnArgv(root, env, {"service", "stopuninstall"})).status, 1);
  EXPECT_EQ(calls(), "stop cvpn.service\ndisable cvpn.service\ndaemon-reload\n");
}

// Root runs the service's executable: one that another user could change (a build folder of
// theirs) is refused, with the way to install it properly.
TEST_F(ServiceVerbs, AnExecutableOtherUsersCanChangeIsNotInstalled) {
  CVPN_REQUIRE_ROOT();
  const std::string bin = dir_.file("shared");
  std::filesystem::create_directories(bin);
  // A copy in a folder whose owner and mode each case sets, so the checks see only that folder and
  // file.
  std::filesystem::copy_file(CVPN_BINARY_DIR "/app/cvpn", bin + "/cvpn");
  std::vector<std::string> env{"CVPN_UNIT_DIR=" + dir_.file("units"),
                               "CVPN_SYSTEMCTL=" + dir_.file("bin/systemctl"),
                               "PATH=" + dir_.file("bin") + ":" + std::getenv("PATH"), "SUDO_USER="};
  // Runs the copy directly under env, so the path checked is bin/cvpn.
  auto install = [&] {
    std::vector<std::string> argv{"env", "CVPN_ROOT=" + dir_.file("root")};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {bin + "/cvpn", "service", "install"});
    return test::run_command(argv);
  };
  struct Case {
    const char* what;
    std::function<void()> weaken;
    std::string weak;
  } cases[] = {
      {"a folder others may write", [&] { ::chmod(bin.c_str(), 0777); }, bin},
      {"a folder of another user", [&] { ::chown(bin.c_str(), 65534, 65534); }, bin},
      {"an executable its group may write",
       [&] { ::chown((bin + "/cvpn").c_str(), 0, 65534), ::chmod((bin + "/cvpn").c_str(), 0775); },
       bin + "/cvpn"},
  };
  // Each case starts from a root-owned folder and file at 0755, which writable_by_non_root accepts
  // with an empty answer. weaken then loosens one of them, and the answer names that path.
  for (const Case& c : cases) {
    ::chown(bin.c_str(), 0, 0), ::chmod(bin.c_str(), 0755);
    ::chown((bin + "/cvpn").c_str(), 0, 0), ::chmod((bin + "/cvpn").c_str(), 0755);
    EXPECT_EQ(platform::writable_by_non_root(bin + "/cvpn"), "") << "as root installs it";
    c.weaken();
    EXPECT_EQ(platform::writable_by_non_root(bin + "/cvpn"), c.weak) << c.what;
    // The install is refused with exit 0 and a message pointing to packaging/install.sh. No unit
    // is written and systemctl is not called.
    test::CommandResult r = install();
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find("can be changed by a user other than root"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("packaging/install.sh"), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(unit())) << c.what;
    EXPECT_EQ(calls(), "") << c.what;
  }
  EXPECT_EQ(platform::writable_by_non_root("/tmp"), "") << "a sticky folder's root entries are safe";
}

// A datagram socket in the role of systemd's NOTIFY_SOCKET.
class NotifySocket {
 public:
  // Unlinks any leftover file at the path before binding. The 20 s receive timeout keeps next from
  // blocking a failing test forever.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Closes the socket and removes its file.
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // The next message; empty after 20 s without one.
  std::string next() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceHost, ServesVerbsFromOtherProcessesAndStopsCleanlyOnSigterm) {
  CVPN_REQUIRE_ROOT();
  test::NetnsLab lab;
  std::string ns = lab.add_namespace("svc");
  const std::string root = lab.dir() + "/svc";
  NotifySocket notify(lab.dir() + "/notify");
  // The service runs with no words, CVPN_SERVICE=1 and NOTIFY_SOCKET set to the test's socket,
  // inside its own network namespace.
  auto service = lab.start(ns, CvpnArgv(root, {"CVPN_SERVICE=1", "NOTIFY_SOCKET=" + notify.path()}, {}));
  // Verbs run as separate processes in the same namespace and root, so they reach the running
  // service.
  auto verb = [&](const std::vector<std::string>& words) {
    return lab.run(ns, CvpnArgv(root, {}, words), 30s);
  };

  // The notify messages arrive in order: a starting status, then READY=1 together with the serving
  // status in one datagram.
  EXPECT_EQ(notify.next(), "STATUS=Starting");
  ASSERT_EQ(notify.next(), "READY=1\nSTATUS=Serving commands") << service->output();

  // A second service on the same machine would split the commands: it refuses to serve, says
  // why to the service manager, and leaves the running service's log alone.
  NotifySocket refused(lab.dir() + "/notify-refused");
  test::CommandResult second =
      lab.run(ns, CvpnArgv(root, {"CVPN_SERVICE=1", "NOTIFY_SOCKET=" + refused.path()}, {}), 20s);
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_EQ(refused.next(), "STATUS=Starting");
  // 16 is the errno whose text follows it in the same message.
  EXPECT_EQ(refused.next(), "ERRNO=16\nSTATUS=Stopped: Device or resource busy");

  // Verbs that succeed exit with status 1.
  test::CommandResult driver = verb({"driver", "start"});
  EXPECT_EQ(driver.status, 1) << driver.output;
  EXPECT_EQ(verb({"server", "start", "0.0.0.0", "7654"}).status, 1);
  test::CommandResult status = verb({"status"});
  EXPECT_EQ(status.status, 1) << status.output;
  std::smatch m;
  // Captures the third comma-separated field inside the instance braces as the adapter's device
  // name, which ip link must then find.
  ASSERT_TRUE(std::regex_search(status.output, m,
                                std::regex(R"(Driver installed\. Instance: \{[^,]+,[^,]+,([^}]+)\})")))
      << status.output << service->output();
  const std::string adapter = m[1];
  EXPECT_NE(status.output.find("Server running, connect clients to :7654"), std::string::npos)
      << status.output;
  EXPECT_TRUE(lab.run(ns, {"ip", "link", "show", "dev", adapter}).ok())
      << "the service installed " << adapter;
  // The settings file written when the service started the driver. The service deletes it on stop.
  const std::string settings = root + "/settings/cvpn{C91F1EFF-7275-4A25-BD3F-716E08C3E2B1}.xml";
  EXPECT_TRUE(std::filesystem::exists(settings));

  // The stop must end the service with exit 0 within 10 s.
  EXPECT_EQ(service->stop(10s), 0) << service->output();
  // Stopping is announced before the final stopped status.
  EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(notify.next(), "STATUS=Stopped");
  EXPECT_FALSE(lab.run(ns, {"ip", "link", "show", "dev", adapter}).ok())
      << "the adapter it installed is removed";
  EXPECT_FALSE(std::filesystem::exists(settings)) << "the settings file is deleted";

  // The senders and the refused second service appended to the service's log.
  const std::string log_path = root + "/log/" + trace_file_name();
  // The service's starting line is the log's first line. No .1 exists, so neither the senders nor
  // the refused second service rotated it.
  std::string log = test::read_file(log_path);
  EXPECT_NE(log.substr(0, log.find('\n')).find("Corvane VPN Service starting"), std::string::npos) << log;
  EXPECT_NE(log.find("another service already serves commands"), std::string::npos) << log;
  EXPECT_NE(log.find("Corvane VPN Service stopped"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(log_path + ".1"));
}

// An adapter the service only adopted ("driver open FILE") is not the service's to remove: on
// SIGTERM the adapter and the file that records it both stay, and "setup uninstall FILE" then
// removes them. A second uninstall finds nothing recorded: nothing done.
TEST(ServiceHost, AnAdoptedAdapterAndItsSettingsFileOutliveTheService) {
  CVPN_REQUIRE_ROOT();
  test::NetnsLab lab;
  std::string ns = lab.add_namespace("adopt");
  const std::string root = lab.dir() + "/adopt";
  auto verb = [&](const std::vector<std::string>& words) {
    return lab.run(ns, CvpnArgv(root, {}, words), 30s);
  };
  // Creates adapter vpn0 and records it in office.xml before any service runs.
  test::CommandResult setup = verb({"setup", "install", "office.xml", "vpn0"});
  ASSERT_EQ(setup.status, 1) << setup.output;
  const std::string office = root + "/settings/office.xml";
  ASSERT_TRUE(std::filesystem::exists(office));

  auto service = lab.start(ns, CvpnArgv(root, {"CVPN_SERVICE=1"}, {}));
  const std::string log_path = root + "/log/" + trace_file_name();
  // Waits up to 10 s (200 × 50 ms) for the service to log that it serves commands.
  for (int i = 0; i < 200 && test::read_file(log_path).find("serving commands") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  // The service adopts the adapter recorded in office.xml rather than creating one.
  test::CommandResult open = verb({"driver", "open", "office.xml"});
  EXPECT_EQ(open.status, 1) << open.output;
  EXPECT_NE(open.output.find("Adapter in use: vpn0"), std::string::npos) << open.output;
  EXPECT_EQ(service->stop(10s), 0) << service->output();

  EXPECT_TRUE(lab.run(ns, {"ip", "link", "show", "dev", "vpn0"}).ok()) << "the adopted adapter stays";
  EXPECT_TRUE(std::filesystem::exists(office)) << "and so does the file that records it";
  // Uninstall removes both the adapter and office.xml. A second uninstall finds nothing recorded
  // and exits 0, saying nothing done.
  test::CommandResult removed = verb({"setup", "uninstall", "office.xml"});
  EXPECT_EQ(removed.status, 1) << removed.output;
  EXPECT_FALSE(lab.run(ns, {"ip", "link", "show", "dev", "vpn0"}).ok());
  EXPECT_FALSE(std::filesystem::exists(office));
  test::CommandResult again = verb({"setup", "uninstall", "office.xml"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("nothing done"), std::string::npos) << again.output;
}

}  // namespace
}  // namespace cvpn::control
