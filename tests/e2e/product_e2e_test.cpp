// The whole headless product as a user runs it: on each of four machines (network namespaces,
// each with a /dev/shm of its own, as separate machines have) the service host runs and is
// driven by cvpn verbs from other processes. A supernode; two edges with static addresses and a
// password, one of them serving DHCP; a third edge that takes its address by DHCP.
//
// The service's exchange objects have fixed names in /dev/shm, which network namespaces share:
// every process of a machine runs under "unshare -m" with that machine's folder bound on
// /dev/shm, so the four services never see each other's objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "engine/trace.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace cvpn {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

class Machine {
 public:
  Machine(test::NetnsLab& lab, const std::string& label, const std::string& underlay_cidr)
      : lab_(lab), root_(lab.dir() + "/" + label) {
    ns_ = lab.add_namespace(label);
    lab.connect(ns_, underlay_cidr);
    std::filesystem::create_directories(root_ + "/shm");
  }

  // argv run on this machine: its namespace, its /dev/shm, its state folder.
  std::vector<std::string> on_machine(const std::vector<std::string>& env,
                                      const std::vector<std::string>& words) const {
    std::vector<std::string> argv{"unshare",
                                  "-m",
                                  "sh",
                                  "-c",
                                  "mount --bind \"$0\" /dev/shm && exec \"$@\"",
                                  root_ + "/shm",
                                  "env",
                                  "CVPN_ROOT=" + root_};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(CVPN_BINARY_DIR "/app/cvpn");
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
  }

  // Starts the service host in the foreground and waits until it serves commands.
  void start_service() {
    service_ = lab_.start(ns_, on_machine({"CVPN_SERVICE=1"}, {}));
    ASSERT_TRUE(wait_until([&] { return log().find("running: serving commands") != std::string::npos; }, 20s))
        << service_->output() << log();
  }
  // One verb from a process of its own; its exit code and output.
  test::CommandResult verb(const std::vector<std::string>& words) {
    return lab_.run(ns_, on_machine({}, words), 60s);
  }
  // A verb that must report that it was done (exit code 1).
  void must(const std::vector<std::string>& words) {
    test::CommandResult r = verb(words);
    EXPECT_EQ(r.status, 1) << words[0] << " " << (words.size() > 1 ? words[1] : "") << ": " << r.output;
  }
  std::string status() { return verb({"status"}).output; }
  std::string log() const { return test::read_file(root_ + "/log/" + trace_file_name()); }
  bool ping(const std::string& target) {
    return lab_.run(ns_, {"ping", "-c", "1", "-W", "1", target}, 10s).ok();
  }
  std::string tap_links() { return lab_.run(ns_, {"ip", "-d", "-o", "link", "show"}).output; }
  const std::string& ns() const { return ns_; }
  const std::string& root() const { return root_; }
  std::shared_ptr<test::BackgroundProcess>& service() { return service_; }

 private:
  test::NetnsLab& lab_;
  std::string ns_, root_;
  std::shared_ptr<test::BackgroundProcess> service_;
};

TEST(Product, ServicesDrivenByVerbsFormTheVirtualLanAndCleanUpOnStop) {
  CVPN_REQUIRE_ROOT();
  test::NetnsLab lab;
  Machine sn(lab, "sn", "10.99.0.1/24"), e1(lab, "e1", "10.99.0.11/24"), e2(lab, "e2", "10.99.0.12/24"),
      e3(lab, "e3", "10.99.0.13/24");
  for (Machine* m : {&sn, &e1, &e2, &e3}) ASSERT_NO_FATAL_FAILURE(m->start_service());
  auto logs = [&] {
    std::string all;
    for (Machine* m : {&sn, &e1, &e2, &e3})
      all += "--- " + m->ns() + "\n" + m->service()->output() + m->log();
    return all;
  };

  sn.must({"server", "start", "0.0.0.0", "7654"});
  for (Machine* m : {&e1, &e2, &e3}) m->must({"driver", "start"});
  e1.must({"client", "start", "e1", "10.99.0.1", "7654", "10.20.30.1", "demo", "demo-secret"});
  e2.must({"client", "start", "e2", "10.99.0.1", "7654", "10.20.30.250", "demo", "demo-secret"});
  ASSERT_TRUE(wait_until([&] { return e1.ping("10.20.30.250"); }, 30s)) << logs();
  e1.must({"dhcp", "start"});
  e3.must({"client", "start", "e3", "10.99.0.1", "7654", "0.0.0.0", "demo", "demo-secret"});

  std::string e3_address;
  ASSERT_TRUE(wait_until(
      [&] {
        std::smatch m;
        std::string out = lab.run(e3.ns(), {"ip", "-4", "-o", "addr", "show"}).output;
        if (!std::regex_search(out, m, std::regex(R"(inet (10\.20\.30\.\d+)/24)"))) return false;
        e3_address = m[1];
        return true;
      },
      90s))
      << logs();
  EXPECT_EQ(e3_address, "10.20.30.2");
  EXPECT_TRUE(wait_until([&] { return e3.ping("10.20.30.1") && e2.ping(e3_address); }, 30s)) << logs();

  // The status text of each machine, as "cvpn status" prints it.
  std::string s = sn.status();
  // No address endpoint: the machine's own address, where the clients reach it.
  EXPECT_NE(s.find("Server running, connect clients to 10.99.0.1:7654"), std::string::npos) << s;
  EXPECT_NE(s.find("Client not connected."), std::string::npos) << s;
  s = e1.status();
  EXPECT_NE(s.find("DHCP Running: 10.20.30.*."), std::string::npos) << s;
  EXPECT_NE(s.find("Client connected to 10.99.0.1:7654\nIP Address: 10.20.30.1\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Driver installed. Instance: {"), std::string::npos) << s;
  s = e3.status();
  EXPECT_NE(s.find("Client connected to 10.99.0.1:7654\nIP Address: " + e3_address + "\n"), std::string::npos)
      << s;
  EXPECT_NE(s.find("DHCP not running."), std::string::npos) << s;

  // SIGTERM, as systemd stops the service: engines stop, the installed adapters go, and so do
  // the settings files.
  for (Machine* m : {&e3, &e2, &e1, &sn}) {
    EXPECT_EQ(m->service()->stop(30s), 0) << m->ns() << "\n" << m->service()->output() << m->log();
    EXPECT_EQ(m->tap_links().find("tun type tap"), std::string::npos) << m->ns() << "\n" << m->tap_links();
    EXPECT_FALSE(
        std::filesystem::exists(m->root() + "/settings/cvpn{C91F1EFF-7275-4A25-BD3F-716E08C3E2B1}.xml"))
        << m->ns();
    EXPECT_NE(m->log().find("Corvane VPN Service stopped"), std::string::npos) << m->log();
  }
}

}  // namespace
}  // namespace cvpn
