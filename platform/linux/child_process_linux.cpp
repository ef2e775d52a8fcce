/*
 * Runs system tools through posix_spawn with a fixed argv, so no shell ever parses arguments, and
 * later waits for or stops them by pid. spawn_child is the one place children start; run_tool
 * pairs it with wait_child, while stop_child moves from SIGTERM to SIGKILL and then reaps, so each
 * child should be reaped once by one of the two.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/linux/child_process.h"

extern char** environ;

namespace cvpn::platform::linux_detail {

std::string find_tool(const std::vector<std::string>& candidates, const std::string& name) {
  // Candidates are tried in order and checked with access, which uses the real user and group IDs.
  for (const auto& path : candidates)
    if (::access(path.c_str(), X_OK) == 0) return path;
  // A bare name has no slash, so spawn_child hands it to posix_spawnp for a PATH search.
  return name;
}

pid_t spawn_child(const std::vector<std::string>& argv, bool quiet, std::error_code& err) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the const_cast only fits the
  // posix_spawn signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Quiet points stderr at the descriptor already opened on /dev/null for stdout.
  if (quiet) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A service may block or catch signals; the tool must see SIGTERM normally.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = argv[0].find('/') == std::string::npos
               ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
               : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // The spawn functions return the error number rather than setting errno.
    err = std::error_code(rc, std::system_category());
    return -1;
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    // EINTR retries; any other failure, such as ECHILD for a child already reaped, gives -1.
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example SIGKILL (9) reports 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {
// True when the child ended within timeout (it is not reaped).
bool wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd polls readable once the process has exited, without reaping it.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    // A poll error counts as not exited, so stop_child goes on to SIGKILL.
    return n > 0;
  }
  // Without pidfds (old kernels): check for the exit a few times over the grace time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  siginfo_t info{};
  do {
    info.si_pid = 0;
    // WNOWAIT leaves the child waitable for wait_child; any waitid failure counts as ended, so no
    // SIGKILL follows.
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    // With WNOHANG si_pid stays 0 while the child still runs.
    if (info.si_pid == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}
}  // namespace

void stop_child(pid_t pid, std::chrono::milliseconds grace) {
  // kill with 0 or a negative pid would signal whole process groups, so such pids are ignored.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, grace)) ::kill(pid, SIGKILL);
  wait_child(pid);
}

int run_tool(const std::vector<std::string>& argv, std::error_code& err) {
  pid_t pid = spawn_child(argv, false, err);
  if (pid < 0) return -1;
  return wait_child(pid);
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

}  // namespace cvpn::platform::linux_detail
