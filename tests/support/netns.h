// Network namespaces for integration and end-to-end tests: each test builds its own small
// network (namespaces joined by an underlay bridge, TAP interfaces, processes) and the lab
// removes all of it when it goes out of scope, also when the test fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Skips the current test when not running as root (namespaces and TAP devices need it).
#define CVPN_REQUIRE_ROOT()                                                                      \
  do {                                                                                           \
    if (::geteuid() != 0)                                                                        \
      GTEST_SKIP() << "needs root: creates network namespaces and TAP interfaces (run as root)"; \
  } while (0)

namespace cvpn::test {

using namespace std::chrono_literals;

struct CommandResult {
  int status = -1;         // exit status, 128+signal when killed, -1 when it could not start
  bool timed_out = false;  // killed at the time-out
  std::string output;      // standard output and standard error together
  bool ok() const { return status == 0 && !timed_out; }
};

// Runs argv (no shell) on the host, in its own process group, killed at the time-out.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 10s);

// A process started by NetnsLab::start, with its own process group and a log file.
class BackgroundProcess {
 public:
  BackgroundProcess(pid_t pid, std::string log_path) : pid_(pid), log_path_(std::move(log_path)) {}
  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True until the process has ended.
  bool running() const;
  // Waits up to timeout for it to end: its exit status, or -1 when it is still running.
  int wait(std::chrono::milliseconds timeout);
  // SIGTERM to its process group, SIGKILL after grace; returns the exit status (128+signal
  // when killed). Later calls return the same status.
  int stop(std::chrono::milliseconds grace = 3s);
  // What it wrote so far (standard output and standard error).
  std::string output() const;

 private:
  pid_t pid_;
  std::string log_path_;
  bool reaped_ = false;
  int status_ = -1;
};

// Owns namespaces named "cvpnt<pid>-<lab>-<label>" and everything in them. Construction also
// removes namespaces left behind by test processes that died without cleaning up.
// Setup steps throw std::runtime_error with the failing command's output.
class NetnsLab {
 public:
  NetnsLab();
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Creates a namespace with its loopback up; returns the full name to pass to the others.
  std::string add_namespace(const std::string& label);
  // Joins ns to the underlay bridge through a veth pair: ifname inside ns gets cidr
  // (for example "10.99.0.11/24") and is brought up. The bridge lives in a namespace of
  // its own, created on first use.
  void connect(const std::string& ns, const std::string& cidr, const std::string& ifname = "ul0");
  // Creates a persistent TAP interface in ns with the given alias (an adapter GUID text);
  // multi_queue makes one that takes a descriptor per queue.
  void add_tap(const std::string& ns, const std::string& ifname, const std::string& alias,
               bool multi_queue = false);
  // Runs argv inside ns and waits for it (killed at the time-out).
  CommandResult run(const std::string& ns, const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = 10s);
  // Runs argv inside ns and throws when it fails.
  std::string must_run(const std::string& ns, const std::vector<std::string>& argv);
  // Starts argv inside ns in the background; the lab stops it at the latest in its destructor.
  std::shared_ptr<BackgroundProcess> start(const std::string& ns, const std::vector<std::string>& argv);
  // A private scratch folder (configuration files, logs), removed with the lab.
  const std::string& dir() const { return dir_; }
  // The namespace holding the underlay bridge (empty before the first connect).
  const std::string& underlay() const { return underlay_; }

 private:
  std::string prefix_;
  std::string dir_;
  std::string underlay_;
  std::vector<std::string> namespaces_;
  std::vector<std::pair<std::string, std::string>> taps_;
  std::vector<std::shared_ptr<BackgroundProcess>> processes_;
  int veth_serial_ = 0;
  int process_serial_ = 0;
};

// Moves the calling thread into network namespace ns for the rest of its life, with a
// private mount namespace whose /sys shows ns (as "ip netns exec" gives). Throws
// std::runtime_error when it cannot. Never call it on a thread you get back later.
void enter_netns(const std::string& ns);

// Runs fn on a fresh thread that has entered ns, and waits for it. An exception fn throws
// (or a failure to enter) is rethrown here; gtest assertions inside fn record failures
// as usual.
void run_in_netns(const std::string& ns, const std::function<void()>& fn);

// Starts fn on a fresh thread that has entered ns and returns at once (an engine that runs
// until stopped, for example); join the thread. A failure to enter is a test failure and
// fn is not run.
std::thread thread_in_netns(const std::string& ns, std::function<void()> fn);

}  // namespace cvpn::test
