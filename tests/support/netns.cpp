/*
 * Builds throwaway network setups for tests by running the ip tool as child processes and by
 * moving fresh threads into namespaces. spawn starts each command in a new process group with its
 * output sent to a pipe or a log file. run_command reads that pipe until every writer has closed
 * or a deadline kills the group; BackgroundProcess tracks a longer-running command with pidfd
 * waits and a single final reap. NetnsLab records each namespace, TAP and process it creates, so
 * its destructor can undo them: processes first, then TAPs, then namespaces newest first. Names
 * carry the owning pid, so a later lab can sweep those left by dead processes.
 */
#include "tests/support/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cvpn::test {

namespace {

// sweep_leftovers reads the pid that directly follows this prefix, so lab names must keep the form
// "<prefix><pid>-...".
constexpr const char kPrefix[] = "cvpnt";

std::string ip_path() {
  // The absolute paths are tried first, so ip is found even when PATH lacks the sbin folders; the
  // bare name falls back to the PATH search of posix_spawnp.
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "ip";
}

std::vector<std::string> in_netns(const std::string& ns, const std::vector<std::string>& argv) {
  // For example, ns "cvpnt42-0-a" and argv {"ping", "x"} give {ip, "netns", "exec", "cvpnt42-0-a",
  // "ping", "x"}.
  std::vector<std::string> full = {ip_path(), "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  // Single spaces with no quoting, so the result is only fit for messages.
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Starts argv in a new process group with stdin on /dev/null and stdout+stderr on out_fd.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; the strings stay owned by argv, which outlives the
  // call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end with a null pointer.
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The pipe ends carry O_CLOEXEC, but the copies made on 1 and 2 do not, so only these survive
  // the exec.
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default dispositions keep the child from inheriting blocked or ignored
  // signals from the test process, which would let SIGTERM go unnoticed.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child lead a new group whose id is its pid; kill(-pid) then reaches it and
  // every descendant still in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp reports failure through its return value, and any failure gives -1.
  return rc == 0 ? pid : -1;
}

// Shell convention: exit 3 gives 3, death by signal 9 gives 137, anything else gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int reap(pid_t pid) {
  int status = 0;
  // Only EINTR retries; any other error, for example a pid that was already reaped, gives -1.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return decode_status(status);
}

// True when pid has ended within timeout (not reaped).
bool wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable once the process has ended, without reaping it; any failure to open
  // one counts as ended.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already reaped
  pollfd p{fd, POLLIN, 0};
  int n;
  // After EINTR the poll restarts with the full timeout, so the total wait can run longer than
  // timeout.
  while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  ::close(fd);
  // n is 0 when the timeout passed with the process still alive.
  return n > 0;
}

std::runtime_error setup_error(const std::vector<std::string>& argv, const CommandResult& r) {
  return std::runtime_error("netns lab: `" + joined(argv) + "` failed (status " + std::to_string(r.status) +
                            (r.timed_out ? ", timed out" : "") + "): " + r.output);
}

// Removes namespaces of earlier test processes that are gone (a crash skips destructors).
void sweep_leftovers() {
  std::error_code ec;
  // For example, "cvpnt1234-0-underlay" matches with 1234 captured.
  const std::regex name_re(std::string("^") + kPrefix + "([0-9]+)-.*");
  std::vector<std::string> stale;
  // With the error_code overload, a missing /run/netns yields no entries instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, name_re)) continue;
    pid_t owner = static_cast<pid_t>(std::stol(m[1]));
    // Signal 0 only probes. Only ESRCH marks a namespace stale, so EPERM, a living process of
    // another user, keeps it; this process's own labs are never swept.
    if (owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  // Deletion waits until the scan ends, so the directory is not changed while it is iterated;
  // failures are ignored.
  for (const auto& name : stale) run_command({ip_path(), "netns", "del", name});
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult result;
  int fds[2];
  // Without a pipe, the result stays at status -1 with empty output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = spawn(argv, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    // The status stays -1, so ok() is false.
    result.output = "cannot start " + argv[0];
    return result;
  }
  // The deadline is fixed once, and each pass polls only for what is left of it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that times out loops back, where the remaining time is now at or below zero and the
    // timeout branch fires.
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer has closed: the command (and its children) ended
    result.output.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  // The reap follows the loop, so a killed command yields 128+9 together with timed_out.
  result.status = reap(pid);
  return result;
}

bool BackgroundProcess::running() const {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT leaves the process reapable for wait or stop. info is zeroed, so si_pid stays 0 while
  // it still runs; a waitid error counts as not running.
  if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

int BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  // A timeout leaves reaped_ false, so the caller may wait again later.
  if (!wait_exit(pid_, timeout)) return -1;
  status_ = reap(pid_);
  reaped_ = true;
  return status_;
}

int BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (reaped_) return status_;
  ::kill(-pid_, SIGTERM);
  wait_exit(pid_, grace);
  // Whatever is left of the group goes now; the unreaped leader keeps the group id taken.
  ::kill(-pid_, SIGKILL);
  // This blocks until the leader has ended, which SIGKILL ensures.
  status_ = reap(pid_);
  reaped_ = true;
  return status_;
}

std::string BackgroundProcess::output() const {
  // The log is read fresh on each call; a missing file gives an empty string.
  std::ifstream in(log_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

NetnsLab::NetnsLab() {
  // The counter is shared by every lab in the process, so the first lab gets "cvpnt<pid>-0", the
  // next "-1", and so on.
  static std::atomic<int> serial{0};
  prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  // The sweep runs before this lab creates anything of its own.
  sweep_leftovers();
  std::string templ = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
  // mkdtemp rewrites the six X characters in place, so it needs a mutable, null-terminated copy.
  std::vector<char> path(templ.begin(), templ.end());
  path.push_back('\0');
  if (!::mkdtemp(path.data())) throw std::runtime_error("netns lab: cannot create " + templ);
  dir_ = path.data();
}

NetnsLab::~NetnsLab() {
  // Processes stop first, with a 2 s grace each, while their namespaces and TAPs still exist.
  for (auto& p : processes_) p->stop(2s);
  // Each process is already reaped, so its destructor's stop returns at once.
  processes_.clear();
  // Persistent TAPs are deleted explicitly, and run_command failures are ignored, so the
  // destructor does not throw.
  for (const auto& [ns, ifname] : taps_) run_command({ip_path(), "-n", ns, "link", "del", ifname});
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
    run_command({ip_path(), "netns", "del", *it});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string NetnsLab::add_namespace(const std::string& label) {
  std::string ns = prefix_ + "-" + label;
  must_run("", {ip_path(), "netns", "add", ns});
  // The name is recorded before lo is brought up, so it is still deleted if that step throws.
  namespaces_.push_back(ns);
  must_run("", {ip_path(), "-n", ns, "link", "set", "lo", "up"});
  return ns;
}

void NetnsLab::connect(const std::string& ns, const std::string& cidr, const std::string& ifname) {
  // The underlay namespace and bridge are made on the first connect only.
  if (underlay_.empty()) {
    std::string u = add_namespace("underlay");
    must_run("", {ip_path(), "-n", u, "link", "add", "br0", "type", "bridge"});
    must_run("", {ip_path(), "-n", u, "link", "set", "br0", "up"});
    underlay_ = u;
  }
  // Bridge-side names p0, p1, ... are unique within this lab's underlay namespace.
  std::string port = "p" + std::to_string(veth_serial_++);
  // The veth is created in the underlay namespace, and its peer moves straight into ns under
  // ifname.
  must_run("", {ip_path(), "-n", underlay_, "link", "add", port, "type", "veth", "peer", "name", ifname,
                "netns", ns});
  must_run("", {ip_path(), "-n", underlay_, "link", "set", port, "master", "br0", "up"});
  must_run("", {ip_path(), "-n", ns, "addr", "add", cidr, "dev", ifname});
  must_run("", {ip_path(), "-n", ns, "link", "set", ifname, "up"});
}

void NetnsLab::add_tap(const std::string& ns, const std::string& ifname, const std::string& alias,
                       bool multi_queue) {
  std::vector<std::string> argv{ip_path(), "-n", ns, "tuntap", "add", "dev", ifname, "mode", "tap"};
  if (multi_queue) argv.push_back("multi_queue");
  must_run("", argv);
  // The TAP is recorded before its alias is set, so a failing alias step still gets it deleted.
  taps_.emplace_back(ns, ifname);
  must_run("", {ip_path(), "-n", ns, "link", "set", "dev", ifname, "alias", alias});
}

CommandResult NetnsLab::run(const std::string& ns, const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout) {
  // An empty ns runs the command on the host.
  return run_command(ns.empty() ? argv : in_netns(ns, argv), timeout);
}

std::string NetnsLab::must_run(const std::string& ns, const std::vector<std::string>& argv) {
  CommandResult r = run(ns, argv);
  // The error names the caller's argv, not the "ip netns exec" wrapper.
  if (!r.ok()) throw setup_error(argv, r);
  return r.output;
}

std::shared_ptr<BackgroundProcess> NetnsLab::start(const std::string& ns,
                                                   const std::vector<std::string>& argv) {
  std::string log = dir_ + "/process-" + std::to_string(process_serial_++) + ".log";
  // Both stdout and stderr share this descriptor; O_APPEND makes each write land at the end of the
  // file.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("netns lab: cannot create " + log);
  pid_t pid = spawn(ns.empty() ? argv : in_netns(ns, argv), fd);
  ::close(fd);
  if (pid < 0) throw std::runtime_error("netns lab: cannot start " + joined(argv));
  // The lab keeps one reference, so its destructor can stop the process even after the test drops
  // its own.
  auto p = std::make_shared<BackgroundProcess>(pid, log);
  processes_.push_back(p);
  return p;
}

void enter_netns(const std::string& ns) {
  std::string path = "/run/netns/" + ns;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("enter_netns: cannot open " + path + ": " + std::strerror(errno));
  int rc = ::setns(fd, CLONE_NEWNET);
  // errno is saved before close can overwrite it.
  int setns_errno = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("enter_netns: setns " + ns + ": " + std::strerror(setns_errno));
  // Private mounts keep the new sysfs away from the rest of the process and the host.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0)
    throw std::runtime_error(std::string("enter_netns: private mounts: ") + std::strerror(errno));
  ::umount2("/sys", MNT_DETACH);
  // A sysfs mounted after setns shows the interfaces of ns; the source string is only a label.
  if (::mount(ns.c_str(), "/sys", "sysfs", 0, nullptr) != 0)
    throw std::runtime_error(std::string("enter_netns: mount sysfs: ") + std::strerror(errno));
}

void run_in_netns(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  // A fresh thread, because the namespace change cannot be undone for the thread that made it.
  std::thread worker([&] {
    try {
      enter_netns(ns);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // failure is captured by reference, which is sound only because join happens before it is read.
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

std::thread thread_in_netns(const std::string& ns, std::function<void()> fn) {
  // ns and fn are captured by value, because the thread outlives this call.
  return std::thread([ns, fn = std::move(fn)] {
    try {
      enter_netns(ns);
    } catch (const std::exception& e) {
      // ADD_FAILURE records a non-fatal failure from this thread, and fn is skipped.
      ADD_FAILURE() << e.what();
      return;
    }
    fn();
  });
}

}  // namespace cvpn::test
