// Two edges and a supernode, each in its own network namespace on an underlay bridge, forming a
// real virtual LAN over TAP interfaces.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "engine/trace.h"
#include "tests/support/netns.h"
#include "tests/support/udp_peer.h"

namespace cvpn {
namespace {

using namespace std::chrono_literals;

class EdgeLan : public ::testing::Test {
 protected:
  void SetUp() override {
    CVPN_REQUIRE_ROOT();
    sn_ = lab_.add_namespace("sn");
    lab_.connect(sn_, "10.99.0.1/24");
    e1_ = lab_.add_namespace("e1");
    lab_.connect(e1_, "10.99.0.11/24");
    lab_.add_tap(e1_, "cvpn0", "{11111111-0000-0000-0000-000000000001}");
    e2_ = lab_.add_namespace("e2");
    lab_.connect(e2_, "10.99.0.12/24");
    lab_.add_tap(e2_, "cvpn0", "{11111111-0000-0000-0000-000000000002}");
  }

  // Engines built with a sanitizer report on standard error; any report fails the test.
  void TearDown() override {
    for (auto* p : {&sn_proc_, &edge1_, &edge2_})
      if (*p) {
        (*p)->stop();
        EXPECT_EQ((*p)->output().find("Sanitizer"), std::string::npos) << (*p)->output();
      }
  }

  std::vector<std::string> cvpn(const std::string& state, std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "CVPN_ROOT=" + lab_.dir() + "/" + state,
                                  "CVPN_OFFLOAD=" + std::string(state == plain_edge_ ? "0" : "1")};
    if (!queues_.empty()) argv.push_back("CVPN_QUEUES=" + queues_);
    argv.push_back(CVPN_BINARY_DIR "/app/cvpn");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Starts the supernode and waits until it answers, so the edges' first registrations are heard.
  void start_supernode() {
    sn_proc_ = lab_.start(sn_, cvpn("sn", {"supernode", "7654", "5645"}));
    for (int i = 0; i < 50 && sn_relayed() < 0; ++i) std::this_thread::sleep_for(100ms);
  }
  std::shared_ptr<test::BackgroundProcess> start_edge(const std::string& ns, const std::string& address,
                                                      const std::string& community,
                                                      const std::string& password) {
    std::vector<std::string> args{
        "edge",      "{11111111-0000-0000-0000-00000000000" + std::string(ns == e1_ ? "1" : "2") + "}",
        "10.99.0.1", "7654",
        community,   address};
    if (!password.empty()) args.push_back(password);
    return lab_.start(ns, cvpn(ns == e1_ ? "e1" : "e2", args));
  }
  bool ping(const std::string& ns, const std::string& target, int count = 1) {
    return lab_.run(ns, {"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "1", target}, 20s).ok();
  }
  // Pings until one answer comes back or the attempts run out.
  // A ping can fail at once while an edge is still setting up its adapter (slow under a
  // sanitizer), so the wait is bounded by time, not by a number of pings.
  bool wait_ping(const std::string& ns, const std::string& target, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ping(ns, target)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // What the supernode relayed (unicast and broadcast), read on its management port.
  long sn_relayed() {
    long fwd = -1;
    test::run_in_netns(sn_, [&] {
      test::UdpPeer admin;
      admin.send_to(5645, std::vector<uint8_t>{'s'});
      auto reply = admin.receive(500);
      if (!reply) return;
      std::smatch m;
      std::string text(reply->begin(), reply->end());
      std::smatch b;
      if (std::regex_search(text, m, std::regex("fwd +(\\d+)")) &&
          std::regex_search(text, b, std::regex("broadcast +(\\d+)")))
        fwd = std::stol(m[1]) + std::stol(b[1]);
    });
    return fwd;
  }
  void start_lan(const std::string& pw1, const std::string& pw2, const std::string& c2 = "lan") {
    start_supernode();
    edge1_ = start_edge(e1_, "10.5.0.1", "lan", pw1);
    edge2_ = start_edge(e2_, "10.5.0.2", c2, pw2);
  }
  // busybox httpd serves files from the second edge's namespace, wget fetches them over the LAN,
  // `flows` at once (each its own TCP connection).
  void expect_transfer_intact(int flows = 1) {
    std::string www = lab_.dir() + "/www";
    ASSERT_TRUE(test::run_command({"mkdir", "-p", www}).ok());
    for (int i = 0; i < flows; ++i)
      ASSERT_TRUE(test::run_command({"dd", "if=/dev/urandom", "of=" + www + "/payload" + std::to_string(i),
                                     "bs=1M", "count=4"})
                      .ok());
    auto server = lab_.start(e2_, {"busybox", "httpd", "-f", "-p", "8080", "-h", www});
    std::this_thread::sleep_for(300ms);
    std::vector<std::shared_ptr<test::BackgroundProcess>> fetches;
    for (int i = 0; i < flows; ++i) {
      std::string name = "payload" + std::to_string(i);
      fetches.push_back(
          lab_.start(e1_, {"busybox", "wget", "-q", "-O", lab_.dir() + "/received" + std::to_string(i),
                           "http://10.5.0.2:8080/" + name}));
    }
    for (int i = 0; i < flows; ++i) {
      SCOPED_TRACE(i);
      std::string src = www + "/payload" + std::to_string(i),
                  dst = lab_.dir() + "/received" + std::to_string(i);
      ASSERT_EQ(fetches[i]->wait(60s), 0) << fetches[i]->output() << server->output();
      auto a = test::run_command({"sha256sum", src}), b = test::run_command({"sha256sum", dst});
      EXPECT_EQ(a.output.substr(0, 64), b.output.substr(0, 64))
          << test::run_command({"ls", "-l", src, dst}).output;
    }
  }
  std::string logs() { return edge1_->output() + edge2_->output() + (sn_proc_ ? sn_proc_->output() : ""); }

  test::NetnsLab lab_;
  std::string plain_edge_;  // "e1" or "e2": that edge's adapter runs without offloads
  std::string queues_;      // CVPN_QUEUES for both edges; empty: not set
  std::string sn_, e1_, e2_;
  std::shared_ptr<test::BackgroundProcess> sn_proc_, edge1_, edge2_;
};

TEST_F(EdgeLan, EncryptedPingGoesDirectAfterTheFirstFrames) {
  start_lan("secret", "secret");
  ASSERT_TRUE(wait_ping(e1_, "10.5.0.2")) << logs();
  // The REGISTER exchange completes within a few frames; after that the supernode forwards nothing.
  ASSERT_TRUE(ping(e1_, "10.5.0.2", 3));
  long before = sn_relayed();
  EXPECT_GT(before, 0);  // the first frames (ARP) went through the supernode
  ASSERT_TRUE(ping(e1_, "10.5.0.2", 10));
  ASSERT_TRUE(ping(e2_, "10.5.0.1", 5));
  EXPECT_EQ(sn_relayed(), before);
  expect_transfer_intact();
}

TEST_F(EdgeLan, UnencryptedLanCarriesATcpTransferIntact) {
  start_lan("", "");
  ASSERT_TRUE(wait_ping(e1_, "10.5.0.2")) << logs();
  expect_transfer_intact();
}

// The file travels from the second edge to the first. Without offloads on the first, the second
// cuts its adapter's super-frames for a peer that writes plain frames; without them on the
// second, plain frames arrive at a first edge that joins them for its adapter.
TEST_F(EdgeLan, AnEdgeWithoutOffloadsInteroperatesWithOneWithThem) {
  for (const char* plain : {"e1", "e2"}) {
    SCOPED_TRACE(plain);
    plain_edge_ = plain;
    start_lan("secret", "secret");
    ASSERT_TRUE(wait_ping(e1_, "10.5.0.2")) << logs();
    expect_transfer_intact();
    for (auto* p : {&sn_proc_, &edge1_, &edge2_}) (*p)->stop();
    for (const char* edge : {"e1", "e2"}) {
      std::ifstream log(lab_.dir() + "/" + edge + "/log/" + trace_file_name());
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      bool on = std::string(edge) != plain;
      EXPECT_NE(text.find(on ? "Adapter offloads on" : "Adapter offloads off"), std::string::npos) << edge;
    }
  }
}

// Multi-queue adapters: a transmit worker per queue on both edges, the kernel spreading the flows
// over the queues. Several TCP flows at once arrive intact, and the edges stop cleanly while
// their workers are busy.
TEST_F(EdgeLan, SeveralQueuesCarryConcurrentFlowsIntactAndStopCleanly) {
  for (auto [ns, guid] : {std::pair{e1_, "1"}, std::pair{e2_, "2"}}) {
    lab_.must_run(ns, {"ip", "link", "del", "cvpn0"});
    lab_.add_tap(ns, "cvpn0", std::string("{11111111-0000-0000-0000-00000000000") + guid + "}", true);
  }
  queues_ = "3";
  start_lan("secret", "secret");
  ASSERT_TRUE(wait_ping(e1_, "10.5.0.2")) << logs();
  expect_transfer_intact(4);
  auto flood = lab_.start(e1_, {"ping", "-f", "-w", "10", "10.5.0.2"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(edge1_->stop(), 0) << logs();
  EXPECT_EQ(edge2_->stop(), 0) << logs();
  for (const char* edge : {"e1", "e2"}) {
    std::ifstream log(lab_.dir() + "/" + edge + "/log/" + trace_file_name());
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Adapter queues 3"), std::string::npos) << edge;
  }
}

TEST_F(EdgeLan, WrongPasswordOrOtherCommunityGivesNoConnectivity) {
  start_lan("secret", "not-the-secret");
  EXPECT_FALSE(wait_ping(e1_, "10.5.0.2", 4s));
  edge2_->stop();
  edge2_ = start_edge(e2_, "10.5.0.2", "elsewhere", "secret");
  EXPECT_FALSE(wait_ping(e1_, "10.5.0.2", 4s));
  edge2_->stop();
  edge2_ = start_edge(e2_, "10.5.0.2", "lan", "");  // in the clear: refused by the encrypted side
  EXPECT_FALSE(wait_ping(e1_, "10.5.0.2", 4s));
}

TEST_F(EdgeLan, BlockedDirectPathStillFlowsThroughSupernode) {
  lab_.must_run(e2_, {"iptables", "-A", "INPUT", "-s", "10.99.0.11", "-j", "DROP"});
  lab_.must_run(e2_, {"iptables", "-A", "OUTPUT", "-d", "10.99.0.11", "-j", "DROP"});
  start_lan("secret", "secret");
  ASSERT_TRUE(wait_ping(e1_, "10.5.0.2")) << logs();
  long before = sn_relayed();
  ASSERT_TRUE(ping(e1_, "10.5.0.2", 5));
  EXPECT_GE(sn_relayed(), before + 10);  // every request and reply relayed
}

// An edge that restarts comes back on another UDP port with the same MAC; the peer that knew its
// old port must learn the new one (it hears the restarted edge through the supernode first).
TEST_F(EdgeLan, AnEdgeThatRestartsOnAnotherPortIsReachedDirectlyAgain) {
  start_lan("secret", "secret");
  ASSERT_TRUE(wait_ping(e1_, "10.5.0.2")) << logs();
  ASSERT_TRUE(ping(e1_, "10.5.0.2", 3));
  EXPECT_EQ(edge2_->stop(), 0) << logs();
  edge2_ = start_edge(e2_, "10.5.0.2", "lan", "secret");
  EXPECT_TRUE(wait_ping(e2_, "10.5.0.1", 15s)) << logs();
  EXPECT_TRUE(wait_ping(e1_, "10.5.0.2", 15s)) << logs();
  long before = sn_relayed();
  ASSERT_TRUE(ping(e1_, "10.5.0.2", 5));
  EXPECT_EQ(sn_relayed(), before);  // direct again both ways
}

TEST_F(EdgeLan, DirectTrafficSurvivesTheSupernodeStopping) {
  start_lan("secret", "secret");
  ASSERT_TRUE(wait_ping(e1_, "10.5.0.2")) << logs();
  ASSERT_TRUE(ping(e1_, "10.5.0.2", 3));
  EXPECT_EQ(sn_proc_->stop(), 0);
  EXPECT_TRUE(ping(e1_, "10.5.0.2", 5));
  EXPECT_TRUE(ping(e2_, "10.5.0.1", 3));
  EXPECT_EQ(edge1_->stop(), 0) << logs();
  EXPECT_EQ(edge2_->stop(), 0) << logs();
}

}  // namespace
}  // namespace cvpn
