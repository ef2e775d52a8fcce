// A function run in a forked child process, for tests that need real processes.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

namespace cvpn::test {

// Forks and runs body in the child, whose exit code is body's result. The child leaves with
// _exit, so nothing of the parent's test state runs twice. The child can tell the parent that it
// reached a point with notify(); the parent waits for that with wait_notified().
class Forked {
 public:
  explicit Forked(const std::function<int(Forked&)>& body) {
    if (::pipe(pipe_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_[0]);
      pipe_[0] = -1;
      int rc = body(*this);
      ::_exit(rc);
    }
    ::close(pipe_[1]);
    pipe_[1] = -1;
  }
  ~Forked() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (pipe_[0] >= 0) ::close(pipe_[0]);
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  pid_t pid() const { return pid_; }
  // Processor time the child used (user and system), known once it has been reaped.
  double cpu_ms() const { return cpu_ms_; }
  bool started() const { return pid_ > 0; }

  // Child side.
  void notify() {
    char c = 1;
    while (::write(pipe_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  // Parent side: true when the child called notify(); false when it ended first.
  bool wait_notified() {
    char c;
    ssize_t n;
    while ((n = ::read(pipe_[0], &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
  }
  void kill(int sig = SIGKILL) { ::kill(pid_, sig); }
  // Like wait, but gives up after timeout_ms: kStillRunning then.
  static constexpr int kStillRunning = -2;
  int wait_for(int timeout_ms) {
    if (reaped_) return status_;
    for (int waited = 0;; waited += 10) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
        return -1;
      if (info.si_pid == pid_) return wait();
      if (waited >= timeout_ms) return kStillRunning;
      ::usleep(10000);
    }
  }
  // The exit code, 128 + the signal when killed, -1 when it cannot be reaped.
  int wait() {
    if (reaped_) return status_;
    int st = 0;
    struct rusage usage {};
    while (::wait4(pid_, &st, 0, &usage) < 0)
      if (errno != EINTR) return -1;
    reaped_ = true;
    cpu_ms_ = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int pipe_[2] = {-1, -1};
  bool reaped_ = false;
  int status_ = -1;
  double cpu_ms_ = 0;
};

}  // namespace cvpn::test
