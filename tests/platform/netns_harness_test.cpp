// The namespace lab the integration and end-to-end tests stand on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/netns.h"

namespace cvpn::test {
namespace {

// Exercises the namespace lab the other tests rely on. Destroying a lab removes its namespaces,
// including the shared underlay, and ends any process it started. Commands report exit status,
// merged output and time-outs. Code run through run_in_netns or thread_in_netns sees the
// namespace's interfaces, while the calling thread's view stays unchanged. namespace_exists looks
// for the bind file that ip netns keeps under /run/netns.
bool namespace_exists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(NetnsLabTest, UnderlayJoinsNamespacesAndEverythingGoesWithTheLab) {
  CVPN_REQUIRE_ROOT();
  std::vector<std::string> names;
  std::shared_ptr<BackgroundProcess> sleeper;
  {
    NetnsLab lab;
    std::string a = lab.add_namespace("a"), b = lab.add_namespace("b");
    // Both namespaces join the lab's underlay with addresses on one /24, so a can reach b
    // directly.
    lab.connect(a, "10.99.0.1/24");
    lab.connect(b, "10.99.0.2/24");
    CommandResult ping = lab.run(a, {"ping", "-c", "1", "-W", "5", "10.99.0.2"});
    EXPECT_TRUE(ping.ok()) << ping.output;
    lab.add_tap(b, "cvt1", "{LAB}");
    sleeper = lab.start(b, {"sleep", "600"});
    EXPECT_TRUE(sleeper->running());
    // The names are kept past the lab's scope so the checks after it can see every namespace
    // removed.
    names = {a, b, lab.underlay()};
    for (const auto& n : names) EXPECT_TRUE(namespace_exists(n)) << n;
    EXPECT_NE(a, NetnsLab().add_namespace("a")) << "two labs never share a name";
  }
  // The lab's destructor has run by here.
  for (const auto& n : names) EXPECT_FALSE(namespace_exists(n)) << n;
  EXPECT_FALSE(sleeper->running());
  // Stopping a process that has already ended reports how it ended, in shell form: 128 plus the
  // signal number, here SIGTERM from the lab.
  EXPECT_EQ(sleeper->stop(), 128 + SIGTERM);
}

TEST(NetnsLabTest, CommandsReportStatusOutputAndTimeOuts) {
  CVPN_REQUIRE_ROOT();
  NetnsLab lab;
  std::string ns = lab.add_namespace("cmd");
  CommandResult r = lab.run(ns, {"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timed_out);
  // Standard output and standard error arrive merged into one string, in write order.
  EXPECT_EQ(r.output, "out\nerr\n");

  r = lab.run(ns, {"sleep", "600"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_THROW(lab.must_run(ns, {"false"}), std::runtime_error);

  // The child ignores SIGTERM, so a plain terminate cannot end it.
  auto stubborn = lab.start(ns, {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  EXPECT_EQ(stubborn->wait(std::chrono::milliseconds(100)), -1) << "still running";
  // The test expects stop to fall back to SIGKILL once the 300 ms grace runs out.
  EXPECT_EQ(stubborn->stop(std::chrono::milliseconds(300)), 128 + SIGKILL);
  EXPECT_EQ(stubborn->output(), "ready\n");
}

TEST(NetnsLabTest, ThreadsInANamespaceSeeItsInterfaces) {
  CVPN_REQUIRE_ROOT();
  NetnsLab lab;
  std::string ns = lab.add_namespace("thr");
  lab.add_tap(ns, "cvt2", "{THREAD}");
  std::string alias;
  run_in_netns(ns, [&] {
    std::ifstream in("/sys/class/net/cvt2/ifalias");
    std::getline(in, alias);
  });
  EXPECT_EQ(alias, "{THREAD}");
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/cvt2")) << "the caller's view is unchanged";
  // An exception thrown inside the callable reaches the caller with its type kept, and a missing
  // namespace raises runtime_error.
  EXPECT_THROW(run_in_netns(ns, [] { throw std::logic_error("inside"); }), std::logic_error);
  EXPECT_THROW(run_in_netns("cvpnt-no-such-namespace", [] {}), std::runtime_error);

  bool ran = false;
  std::thread t = thread_in_netns(ns, [&] { ran = std::filesystem::exists("/sys/class/net/cvt2"); });
  t.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace cvpn::test
