// The process entry: class-id file, automation start line, crash report, the trace log that
// only engine-running processes start afresh, the start without a display, and the external
// address query.
#include "control/process_entry.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "control/run_mode.h"
#include "engine/trace.h"
#include "tests/support/forked.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace cvpn::control {
namespace {

// Writes text byte for byte and replaces any earlier content.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Only a braced hex id in 8-4-4-4-12 groups is accepted, with surrounding whitespace allowed, and
// it is returned in upper case. A null id, missing braces, a short group, a wrong separator or
// digit, trailing text, an empty file or a missing file all give an empty string.
TEST(ClassIdFile, OnlyANonNullClassIdInRegistryFormReplacesTheBuiltInOne) {
  test::TempDir dir;
  const std::string file = dir.file(kClassIdFileName);
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"{6f1c0b2a-99aa-4c1e-8d21-0a1b2c3d4e5f}", "{6F1C0B2A-99AA-4C1E-8D21-0A1B2C3D4E5F}"},
      {"  {6F1C0B2A-99AA-4C1E-8D21-0A1B2C3D4E5F}\r\n", "{6F1C0B2A-99AA-4C1E-8D21-0A1B2C3D4E5F}"},
      {"{00000000-0000-0000-0000-000000000000}", ""},
      {"6F1C0B2A-99AA-4C1E-8D21-0A1B2C3D4E5F", ""},
      {"{6F1C0B2A-99AA-4C1E-8D21-0A1B2C3D4E5}", ""},
      {"{6F1C0B2A+99AA-4C1E-8D21-0A1B2C3D4E5F}", ""},
      {"{6F1C0B2A-99AA-4C1E-8D21-0A1B2C3D4E5G}", ""},
      {"CorvaneVPN.Application", ""},
      {"{6F1C0B2A-99AA-4C1E-8D21-0A1B2C3D4E5F} trailing", ""},
      // Only the first 1000 bytes count: a class id after them is never seen.
      {std::string(1000, ' ') + "{6F1C0B2A-99AA-4C1E-8D21-0A1B2C3D4E5F}", ""},
      {"", ""},
  };
  // Each case overwrites the same file, so no earlier content carries into the next read.
  for (const Case& c : cases) {
    write(file, c.text);
    EXPECT_EQ(ReadClassIdFile(file), c.expected) << "file: " << c.text;
  }
  EXPECT_EQ(ReadClassIdFile(dir.file("missing.txt")), "");
}

// The embedding line is exactly one word, -embedding or /embedding in any letter case. RunsEngines
// decides by the first word: portable modes, the embedding line, supernode and edge run engines,
// while status, server and portableoff do not.
TEST(ProcessRole, EmbeddingLineAndEngineRunningProcesses) {
  using W = std::vector<std::string>;
  EXPECT_TRUE(IsEmbeddingLine(W{"-embedding"}));
  EXPECT_TRUE(IsEmbeddingLine(W{"/Embedding"}));
  EXPECT_TRUE(IsEmbeddingLine(W{"-EMBEDDING"}));
  EXPECT_FALSE(IsEmbeddingLine(W{"-embedding", "status"})) << "more text makes it command-line verbs";
  EXPECT_FALSE(IsEmbeddingLine(W{"embedding"}));
  EXPECT_FALSE(IsEmbeddingLine(W{}));

  EXPECT_TRUE(RunsEngines(W{"portable"}));
  // Only the first word matters: portablenahide followed by status still runs engines.
  EXPECT_TRUE(RunsEngines(W{"portablenahide", "status"}));
  EXPECT_TRUE(RunsEngines(W{"-embedding"}));
  EXPECT_TRUE(RunsEngines(W{"supernode", "7654"}));
  EXPECT_TRUE(RunsEngines(W{"edge"}));
  EXPECT_FALSE(RunsEngines(W{"status"}));
  EXPECT_FALSE(RunsEngines(W{"server", "start", "0.0.0.0", "7654"}));
  EXPECT_FALSE(RunsEngines(W{"portableoff"}));
  EXPECT_FALSE(RunsEngines(W{}));
}

// PortableSetUp moves mode 0 to 1 and keeps every other mode. It gives a fresh object-name GUID to
// every mode except 2 and 4, and the GUID always has the upper-case braced form.
TEST(ProcessRole, PortableSetUpHidesThisProcessUnlessItRunsHidden) {
  struct Case {
    int mode_before, mode_after;
    bool new_guid;
  } cases[] = {{0, 1, true}, {1, 1, true}, {2, 2, false}, {3, 3, true}, {4, 4, false}};
  for (const Case& c : cases) {
    // Each case starts from the service GUID, so a replaced GUID shows as a difference.
    SetObjectNameGuid(kServiceObjectNameGuid);
    SetRunMode(c.mode_before);
    PortableSetUp();
    EXPECT_EQ(RunMode(), c.mode_after) << c.mode_before;
    EXPECT_EQ(ObjectNameGuid() != kServiceObjectNameGuid, c.new_guid) << c.mode_before;
    EXPECT_TRUE(
        std::regex_match(ObjectNameGuid(), std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")));
  }
  // Restores the global run mode and GUID, which outlive this test.
  SetRunMode(0);
  SetObjectNameGuid(kServiceObjectNameGuid);
}

// A fault in a child process with the crash report installed under a private root, and a
// trace log that holds an info line in its buffer when the fault comes.
struct Crash {
  // The child's exit status, then the text of its crash report and of its trace log.
  int status;
  std::string report;
  std::string log;
};
// The child sets CVPN_ROOT to a temporary root and returns 99 if the crash report cannot be
// installed. It then opens the trace log, buffers one info line and runs fault. After the child
// ends, the parent reads the report and the log from under that root.
Crash CrashWith(const std::function<void()>& fault) {
  test::TempDir root;
  test::Forked child([&](test::Forked&) {
    ::setenv("CVPN_ROOT", root.path().c_str(), 1);
    if (InstallCrashReport()) return 99;
    OpenTraceLog(true);
    traceEvent(TRACE_INFO, "buffered just before the crash");
    fault();
    return 0;
  });
  int status = child.wait();
  return {status, test::read_file(root.file("crash/cvpn.mdmp")),
          test::read_file(root.file("log/" + trace_file_name()))};
}

// Frame lines as backtrace_symbols_fd writes them: "binary(symbol+offset) [address]".
size_t FrameLines(const std::string& report) {
  // Counts bracketed hex addresses, one per frame line.
  std::regex frame(R"(\[0x[0-9a-f]+\])");
  return static_cast<size_t>(
      std::distance(std::sregex_iterator(report.begin(), report.end(), frame), std::sregex_iterator()));
}

TEST(CrashReport, AFaultWritesSignalAddressThreadAndBacktraceThenEndsTheProcess) {
  Crash crash = CrashWith([] {
    // Through an opaque pointer, so the compiler keeps the store.
    static volatile uintptr_t where = 0x10;
    *reinterpret_cast<volatile int*>(where) = 1;
  });
  // 128 + signal number is how the child's end by a signal is reported.
  EXPECT_EQ(crash.status, 128 + SIGSEGV) << "the default action still ends the process";
  EXPECT_NE(crash.report.find("signal 11 (SIGSEGV)"), std::string::npos) << crash.report;
  EXPECT_NE(crash.report.find("address 0x10\n"), std::string::npos) << crash.report;
  EXPECT_TRUE(std::regex_search(crash.report, std::regex(R"(thread \d+\n)"))) << crash.report;
  EXPECT_NE(crash.report.find("backtrace:\n"), std::string::npos) << crash.report;
  // At least three frames and the test binary's name show the backtrace was resolved in this
  // executable.
  EXPECT_GE(FrameLines(crash.report), 3u) << crash.report;
  EXPECT_NE(crash.report.find("cvpn_control_tests"), std::string::npos) << crash.report;
  EXPECT_NE(crash.log.find("buffered just before the crash"), std::string::npos)
      << "the log's buffered lines are written before the process ends\n"
      << crash.log;
}

// The report's folder belongs to this user alone and is never reached through a link: another
// user could otherwise make a crashing root process overwrite a file of its choosing.
TEST(CrashReport, TheFolderIsPrivateToThisUserAndNoLinkIsFollowed) {
  test::TempDir root;
  test::TempDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  write(victim, "keep me");
  // Runs prepare on the crash folder path in a fresh child. The result is 1 when
  // InstallCrashReport reports failure and 0 when it succeeds.
  auto install_in = [&](const std::function<void(const std::string& dir)>& prepare) {
    test::Forked child([&](test::Forked&) {
      ::setenv("CVPN_ROOT", root.path().c_str(), 1);
      prepare(root.file("crash"));
      return InstallCrashReport() ? 1 : 0;
    });
    return child.wait();
  };

  // Created when missing, readable by this user only.
  EXPECT_EQ(install_in([](const std::string&) {}), 0);
  struct stat st {};
  ASSERT_EQ(::stat(root.file("crash").c_str(), &st), 0);
  // Exactly mode 0700 and owned by the effective user.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A folder that others may write in, or a link in the folder's place, is refused.
  std::filesystem::remove_all(root.file("crash"));
  // An existing folder that anyone may write in is refused.
  EXPECT_EQ(install_in([](const std::string& dir) {
              std::filesystem::create_directory(dir);
              ::chmod(dir.c_str(), 0777);
            }),
            1);
  std::filesystem::remove_all(root.file("crash"));
  // A directory symlink in the folder's place is refused, even though it points at a real folder.
  EXPECT_EQ(install_in([&](const std::string& dir) {
              std::filesystem::create_directory_symlink(elsewhere.path(), dir);
            }),
            1);
  // remove deletes only the link, leaving elsewhere and the victim file untouched.
  std::filesystem::remove(root.file("crash"));

  // A link planted in the folder under the report's name is not followed by the crash.
  test::Forked child([&](test::Forked&) {
    ::setenv("CVPN_ROOT", root.path().c_str(), 1);
    if (InstallCrashReport()) return 99;
    // The link is planted after installation, so only the write at crash time can refuse to follow
    // it.
    std::filesystem::create_symlink(victim, root.file("crash/cvpn.mdmp"));
    std::abort();
  });
  EXPECT_EQ(child.wait(), 128 + SIGABRT);
  // The abort still ends the process, and the victim's content is untouched.
  EXPECT_EQ(test::read_file(victim), "keep me");
}

TEST(CrashReport, AbortAndAFaultOnAnotherThreadAreReportedToo) {
  Crash aborted = CrashWith([] { std::abort(); });
  EXPECT_EQ(aborted.status, 128 + SIGABRT);
  EXPECT_NE(aborted.report.find("signal 6 (SIGABRT)"), std::string::npos) << aborted.report;
  EXPECT_GE(FrameLines(aborted.report), 3u) << aborted.report;

  std::atomic<long> worker_tid{0};
  Crash threaded = CrashWith([&] {
    std::thread([&] {
      worker_tid = ::gettid();
      // SIGBUS is raised on a worker thread, which the process joins. The handler must still write
      // a report and name that thread.
      std::raise(SIGBUS);
    }).join();
  });
  EXPECT_EQ(threaded.status, 128 + SIGBUS);
  EXPECT_NE(threaded.report.find("signal 7 (SIGBUS)"), std::string::npos) << threaded.report;
  // The thread id is the crashing thread's, not the process's.
  std::smatch m;
  // Captures the process id and the thread id lines. They differ because the signal came on a
  // thread other than the main one.
  ASSERT_TRUE(std::regex_search(threaded.report, m, std::regex(R"(process (\d+)\nthread (\d+))")))
      << threaded.report;
  EXPECT_NE(m[1].str(), m[2].str());
}

// The executable's argument vector, with its state under root and a /dev/shm of its own (so
// that no service on this machine answers it) and no display.
std::vector<std::string> CvpnArgv(const std::string& root, const std::vector<std::string>& words) {
  std::filesystem::create_directories(root + "/shm");
  // unshare -m gives the run its own mount namespace. In it, sh bind-mounts root/shm ($0) over
  // /dev/shm and execs the rest ($@): env drops DISPLAY and WAYLAND_DISPLAY, sets CVPN_ROOT and
  // runs the built executable with the words appended.
  std::vector<std::string> argv{"unshare",
                                "-m",
                                "sh",
                                "-c",
                                "mount --bind \"$0\" /dev/shm && exec \"$@\"",
                                root + "/shm",
                                "env",
                                "-u",
                                "DISPLAY",
                                "-u",
                                "WAYLAND_DISPLAY",
                                "CVPN_ROOT=" + root,
                                CVPN_BINARY_DIR "/app/cvpn"};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

// Runs the wrapped executable with a 20 s limit.
test::CommandResult RunCvpn(const test::TempDir& root, const std::vector<std::string>& words) {
  return test::run_command(CvpnArgv(root.path().string(), words), std::chrono::seconds(20));
}

// A log that already exists stands in for a running service's. Sender verbs must append to it, and
// only portable, which runs engines, moves it to .1 and starts a new one.
TEST(TraceLog, ASenderAppendsToTheLogWhileEngineRunningProcessesStartAFreshOne) {
  CVPN_REQUIRE_ROOT();
  test::TempDir root;
  const std::string log = root.file("log/" + trace_file_name());
  std::filesystem::create_directories(root.path() / "log");
  write(log, "the running service's line\r\n");

  for (auto words : {std::vector<std::string>{"status"}, {"server", "stop"}, {"service", "stop"}}) {
    RunCvpn(root, words);
    // rfind from position 0 checks that the old line is still at the very start of the log.
    EXPECT_EQ(test::read_file(log).rfind("the running service's line", 0), 0u)
        << words[0] << " removed the log";
    EXPECT_FALSE(std::filesystem::exists(log + ".1")) << words[0] << " rotated the log";
  }
  RunCvpn(root, {"portable"});
  EXPECT_EQ(test::read_file(log + ".1").rfind("the running service's line", 0), 0u)
      << "the previous log is kept once";
  EXPECT_EQ(test::read_file(log).find("the running service's line"), std::string::npos);
}

TEST(ProcessEntry, WithoutADisplayNoWordsPrintTheVerbsAndWithoutABusAnAutomationStartSaysSo) {
  CVPN_REQUIRE_ROOT();
  test::TempDir root;
  // With no words and no display, the executable prints the verb usage and exits 0.
  test::CommandResult plain = RunCvpn(root, {});
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_NE(plain.output.find("no display"), std::string::npos) << plain.output;
  EXPECT_NE(plain.output.find("client start NAME HOST PORT"), std::string::npos) << plain.output;

  // An automation start serves the session bus; with none listening it says so and fails.
  std::vector<std::string> argv = CvpnArgv(root.path().string(), {"-Embedding"});
  // Inserting at end() - 2 puts the bus address before the executable and -Embedding, so env sets
  // it. The address names a socket that does not exist.
  argv.insert(argv.end() - 2, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + root.file("no-bus"));
  test::CommandResult embedding = test::run_command(argv, std::chrono::seconds(20));
  EXPECT_EQ(embedding.status, 1) << embedding.output;
  EXPECT_NE(embedding.output.find("cvpn: automation start: no session bus"), std::string::npos)
      << embedding.output;
}

TEST(ProcessEntry, AFatalSignalLeavesTheExecutablesCrashReport) {
  CVPN_REQUIRE_ROOT();
  test::NetnsLab lab;
  std::string ns = lab.add_namespace("crash");
  const std::string root = lab.dir() + "/crash";
  auto supernode = lab.start(ns, CvpnArgv(root, {"supernode", "7654", "5645"}));
  const std::string log = root + "/log/" + trace_file_name();
  // Waits up to 5 s (100 × 50 ms) for the supernode's start line, so the signal hits a running
  // supernode.
  for (int i = 0; i < 100 && test::read_file(log).find("supernode started") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(test::read_file(log).find("supernode started"), std::string::npos) << supernode->output();

  ::kill(supernode->pid(), SIGSEGV);
  EXPECT_EQ(supernode->wait(std::chrono::seconds(10)), 128 + SIGSEGV);
  std::string report = test::read_file(root + "/crash/cvpn.mdmp");
  EXPECT_NE(report.find("signal 11 (SIGSEGV)"), std::string::npos) << report;
  EXPECT_NE(report.find("backtrace:\n"), std::string::npos) << report;
  EXPECT_GE(FrameLines(report), 3u) << report;
  EXPECT_NE(report.find("/app/cvpn("), std::string::npos) << "frames of the executable itself\n" << report;
}

// A one-connection-at-a-time HTTP server on loopback that answers every GET with body.
class AnswerServer {
 public:
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back. The accept
  // loop runs on its own thread from construction.
  explicit AnswerServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  // On Linux, shutdown on the listening socket makes the blocked accept4 fail. That ends Serve so
  // the join returns, and the descriptor is closed only after.
  ~AnswerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/php/ip.php"; }
  int requests() const { return requests_; }
  void set_body(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }

 private:
  // Reads until the blank line that ends the headers or until the peer closes, then counts the
  // request. It answers with a copy of the current body as HTTP/1.0 with a Content-Length and
  // closes the connection each time.
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      std::string request;
      ssize_t n;
      while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0)
        request.append(buf, static_cast<size_t>(n));
      ++requests_;
      std::string body;
      {
        std::lock_guard lock(mu_);
        body = body_;
      }
      std::string reply =
          "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      [[maybe_unused]] ssize_t w = ::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  // Guards body_, which set_body changes from the test thread while Serve reads it.
  std::mutex mu_;
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because Serve counts on its thread while the test reads.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// With CVPN_ADDRESS_URL unset there is no endpoint and no query. An answer that is not an address
// is returned trimmed but not kept, so the next call asks again. Once an address arrives it is
// kept, and the server sees no further request.
TEST(ExternalAddress, NoEndpointNoQueryAndOnlyAnAddressAnswerIsKept) {
  ::unsetenv("CVPN_ADDRESS_URL");
  EXPECT_EQ(ExternalAddressEndpoint(), "");
  EXPECT_EQ(ExternalAddress(), "");

  AnswerServer server("busy, try later\r\n");
  ::setenv("CVPN_ADDRESS_URL", server.url().c_str(), 1);
  // The trailing CR LF is trimmed from the answer.
  EXPECT_EQ(ExternalAddress(), "busy, try later");
  EXPECT_EQ(server.requests(), 1);
  server.set_body("203.0.113.7\r\n");
  EXPECT_EQ(ExternalAddress(), "203.0.113.7") << "an answer that is no address is asked again";
  EXPECT_EQ(ExternalAddress(), "203.0.113.7");
  EXPECT_EQ(server.requests(), 2) << "an address answer is kept";
  ::unsetenv("CVPN_ADDRESS_URL");
}

}  // namespace
}  // namespace cvpn::control
