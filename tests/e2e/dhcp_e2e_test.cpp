// The DHCP server against stock DHCP clients: in-process in one namespace, serving a veth
// whose far end carries one macvlan interface per client; and in the cvpn edge process,
// serving a second edge across the virtual LAN.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/device.h"
#include "engine/dhcp.h"
#include "engine/lan_state.h"
#include "engine/trace.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace cvpn {
namespace {

using namespace std::chrono_literals;

// Each client's hook writes "address mask router server-id lease-seconds" to OUT once bound.
// udhcpc and dhclient leave addressing to their script; dhcpcd applies the address itself
// (the script's replace then changes nothing).
constexpr const char kUdhcpcScript[] = R"(#!/bin/sh
case "$1" in
bound|renew)
  ip addr add "$ip/$mask" dev "$interface"
  echo "$ip $subnet $router $serverid $lease" > OUT.tmp && mv OUT.tmp OUT ;;
esac
exit 0
)";
constexpr const char kIscScript[] = R"(#!/bin/sh
case "$reason" in
PREINIT) ip link set dev "$interface" up ;;
BOUND|RENEW|REBIND|REBOOT)
  ip addr replace "$new_ip_address/24" dev "$interface"
  echo "$new_ip_address $new_subnet_mask $new_routers $new_dhcp_server_identifier $new_dhcp_lease_time" > OUT.tmp && mv OUT.tmp OUT ;;
esac
exit 0
)";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::string read_text(const std::string& path) { return test::read_file(path); }

struct Client {
  const char* name;
  const char* ifname;
  const char* mac;
};
// One interface per client on the client side of the veth.
const Client kClients[] = {
    {"udhcpc", "c1", "02:00:00:00:c1:01"},
    {"dhclient", "c2", "02:00:00:00:c2:02"},
    {"dhcpcd", "c3", "02:00:00:00:c3:03"},
};

class DhcpClients : public ::testing::Test {
 protected:
  void SetUp() override {
    CVPN_REQUIRE_ROOT();
    srv_ = lab_.add_namespace("dsrv");
    cli_ = lab_.add_namespace("dcli");
    lab_.must_run(
        "", {"ip", "-n", srv_, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", cli_});
    lab_.must_run(srv_, {"ip", "addr", "add", "10.20.30.1/24", "dev", "lan0"});
    lab_.must_run(srv_, {"ip", "link", "set", "lan0", "up"});
    lab_.must_run(cli_, {"ip", "link", "set", "lan1", "up"});
    for (const Client& c : kClients) {
      lab_.must_run(cli_, {"ip", "link", "add", "link", "lan1", "name", c.ifname, "address", c.mac, "type",
                           "macvlan", "mode", "bridge"});
      lab_.must_run(cli_, {"ip", "link", "set", c.ifname, "up"});
    }
    log_ = lab_.dir() + "/dhcp.log";
    ASSERT_TRUE(trace_open(log_, true));
    DhcpLeaseTable.clear();
    DhcpNetwork.set({10, 20, 30, 0});
    set_adapter_names("", "lan0");
  }
  void TearDown() override {
    StopDhcpServer();
    set_adapter_names("", "");
    DhcpLeaseTable.clear();
    trace_close();
  }

  // The server thread is created inside the namespace and stays there.
  void start_server(bool expect_started = true) {
    test::run_in_netns(srv_, [] { EXPECT_TRUE(StartDhcpServer()); });
    if (expect_started) {
      ASSERT_TRUE(wait_log("DHCP Started", 15s)) << log();
    }
  }
  std::string log() {
    trace_flush();
    return read_text(log_);
  }
  size_t count_in_log(const std::string& line) {
    std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  bool wait_log(const std::string& line, std::chrono::milliseconds limit, size_t times = 1) {
    return wait_until([&] { return count_in_log(line) >= times; }, limit);
  }

  std::string write_script(const std::string& name, const char* text) {
    std::string path = lab_.dir() + "/" + name + ".sh", out = lab_.dir() + "/" + name + ".lease";
    std::string body = std::regex_replace(std::string(text), std::regex("OUT"), out);
    std::ofstream(path) << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // Starts the named client on its interface in ns; it writes <name>.lease when bound.
  std::shared_ptr<test::BackgroundProcess> start_client(const std::string& ns, const std::string& name,
                                                        const std::string& ifname) {
    const std::string d = lab_.dir();
    if (name == "udhcpc")
      return lab_.start(ns, {"busybox", "udhcpc", "-f", "-i", ifname, "-s", write_script(name, kUdhcpcScript),
                             "-t", "5", "-T", "2"});
    if (name == "dhclient")
      return lab_.start(ns, {"dhclient", "-4", "-d", "-1", "-v", "-sf", write_script(name, kIscScript), "-lf",
                             d + "/dhclient.leases", "-pf", d + "/dhclient.pid", ifname});
    // dhcpcd keeps leases and its pid file in fixed folders, which need not exist on this
    // machine: fresh empty /run and /var/lib in the client's own mount namespace (that of
    // "ip netns exec"), with the two folders made there, so nothing reaches the host's.
    return lab_.start(ns,
                      {"sh", "-c",
                       "mount -t tmpfs tmpfs /run && mkdir /run/dhcpcd && "
                       "mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/dhcpcd && exec dhcpcd \"$@\"",
                       "dhcpcd", "-4", "-B", "-d", "-c", write_script(name, kIscScript), "-t", "30", ifname});
  }
  // "address mask router server lease" once the client reported its lease, empty otherwise.
  std::string wait_lease(const std::string& name, std::chrono::milliseconds limit = 40s) {
    std::string path = lab_.dir() + "/" + name + ".lease";
    wait_until([&] { return std::filesystem::exists(path); }, limit);
    std::string text = read_text(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  test::NetnsLab lab_;
  std::string srv_, cli_, log_;
};

uint8_t host_of(const std::string& lease) {
  std::smatch m;
  if (!std::regex_search(lease, m, std::regex(R"(^10\.20\.(30|40)\.(\d+) )"))) return 0;
  return static_cast<uint8_t>(std::stoi(m[2]));
}

bool chaddr_is(const DhcpLease& lease, const char* mac) {
  char text[20];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", lease.chaddr[0], lease.chaddr[1],
                lease.chaddr[2], lease.chaddr[3], lease.chaddr[4], lease.chaddr[5]);
  return std::string(text) == mac;
}

TEST_F(DhcpClients, StockClientsEachGetTheirOwnLease) {
  start_server();
  std::set<uint8_t> hosts;
  for (const Client& c : kClients) {
    SCOPED_TRACE(c.name);
    auto proc = start_client(cli_, c.name, c.ifname);
    std::string lease = wait_lease(c.name);
    ASSERT_FALSE(lease.empty()) << proc->output() << "\n" << log();
    uint8_t host = host_of(lease);
    ASSERT_GE(host, 2) << lease;
    EXPECT_EQ(lease, "10.20.30." + std::to_string(host) + " 255.255.255.0 10.20.30.1 10.20.30.1 4863");
    EXPECT_TRUE(hosts.insert(host).second) << "a second client got the same address " << lease;
    DhcpLease entry = DhcpLeaseTable.snapshot()[host];
    EXPECT_EQ(entry.state, kLeaseBound);
    EXPECT_TRUE(chaddr_is(entry, c.mac)) << "lease " << int(host) << " is not bound to " << c.mac;
    // The address is in use on the client's interface: the server's side reaches it.
    EXPECT_TRUE(wait_until(
        [&] {
          return lab_.run(srv_, {"ping", "-c", "1", "-W", "1", lease.substr(0, lease.find(' '))}).ok();
        },
        15s));
    proc->stop();
  }
  EXPECT_EQ(count_in_log("DHCP New ACK: "), 3u) << log();
}

TEST_F(DhcpClients, ServesItsAdapterOnlyAndRestartsWithANewNetworkKeepingItsLeases) {
  // A second network on the server's machine, which must never see an answer.
  std::string other = lab_.add_namespace("dother");
  lab_.must_run(
      "", {"ip", "-n", srv_, "link", "add", "phys0", "type", "veth", "peer", "name", "eth0", "netns", other});
  lab_.must_run(srv_, {"ip", "addr", "add", "192.168.77.1/24", "dev", "phys0"});
  lab_.must_run(srv_, {"ip", "link", "set", "phys0", "up"});
  lab_.must_run(other, {"ip", "link", "set", "eth0", "up"});
  start_server();
  auto stray = lab_.run(
      other, {"busybox", "udhcpc", "-f", "-n", "-q", "-i", "eth0", "-s", "/bin/true", "-t", "3", "-T", "1"},
      20s);
  EXPECT_FALSE(stray.ok()) << "a client on another network got an answer: " << stray.output;
  EXPECT_EQ(count_in_log("DHCP Discover."), 0u) << log();

  auto first = start_client(cli_, "udhcpc", "c1");
  std::string lease = wait_lease("udhcpc");
  ASSERT_EQ(host_of(lease), 2) << first->output() << log();
  first->stop();

  EXPECT_TRUE(StopDhcpServer());
  EXPECT_EQ(count_in_log("DHCP Ends"), 1u);
  EXPECT_EQ(DhcpSocket.load(), 0u);
  EXPECT_EQ(dhcp_lease_checkers_running(), 0) << "the checker ends with the server";

  DhcpNetwork.set({10, 20, 40, 0});
  lab_.must_run(srv_, {"ip", "addr", "add", "10.20.40.1/24", "dev", "lan0"});
  test::run_in_netns(srv_, [] { EXPECT_TRUE(StartDhcpServer()); });
  ASSERT_TRUE(wait_log("DHCP Started", 15s, 2));
  EXPECT_NE(DhcpSocket.load(), 0u);
  // The new run's checker starts just after the server; it is the only one.
  EXPECT_TRUE(wait_until([] { return dhcp_lease_checkers_running() == 1; }, 10s));
  auto second = start_client(cli_, "dhclient", "c2");
  lease = wait_lease("dhclient");
  // The first client's entry survived the restart, so the second one gets host 3 of the new network.
  EXPECT_EQ(lease, "10.20.40.3 255.255.255.0 10.20.40.1 10.20.40.1 4863") << second->output() << log();
  EXPECT_EQ(DhcpLeaseTable.snapshot()[2].state, kLeaseBound);
}

TEST_F(DhcpClients, AStopDuringBindRetriesCompletesAndAFreedPortServes) {
  int holder = -1;
  test::run_in_netns(srv_, [&] {
    holder = ::socket(AF_INET, SOCK_DGRAM, 0);  // no address reuse: port 67 is busy for the server
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(67);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  });
  start_server(false);
  EXPECT_FALSE(StartDhcpServer()) << "a second start while the first still retries is ignored";
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(DhcpServerActive());
  EXPECT_EQ(DhcpSocket.load(), 0u);
  EXPECT_TRUE(StopDhcpServer());
  EXPECT_FALSE(DhcpServerActive());
  std::string text = log();
  EXPECT_NE(text.find("DHCP cannot use port 67 on lan0"), std::string::npos) << text;
  EXPECT_EQ(text.find("DHCP Started"), std::string::npos);

  ::close(holder);
  start_server();
  auto client = start_client(cli_, "udhcpc", "c1");
  EXPECT_EQ(host_of(wait_lease("udhcpc")), 2) << client->output() << log();
}

TEST_F(DhcpClients, ThePingCheckFreesTheLeaseOfAClientThatLeft) {
  start_server();
  auto stays = start_client(cli_, "udhcpc", "c1");
  ASSERT_EQ(host_of(wait_lease("udhcpc")), 2) << stays->output();
  auto leaves = start_client(cli_, "dhclient", "c2");
  ASSERT_EQ(host_of(wait_lease("dhclient")), 3) << leaves->output();
  leaves->stop();
  lab_.must_run(cli_, {"ip", "link", "del", "c2"});

  // The server's own checker waits ten minutes between passes; this one runs a pass every
  // 100 ms, with real echo requests from 10.20.30.1 through lan0.
  platform::Event stop{platform::Event::Reset::Manual};
  std::thread checker = test::thread_in_netns(srv_, [&] {
    DhcpLeaseChecker({10, 20, 30, 0}, "lan0", stop, 100);
  });
  bool freed = wait_until([] { return DhcpLeaseTable.snapshot()[3].state == kLeaseFree; }, 30s);
  stop.set();
  checker.join();
  EXPECT_TRUE(freed) << log();
  DhcpLease kept = DhcpLeaseTable.snapshot()[2];
  EXPECT_EQ(kept.state, kLeaseBound);
  EXPECT_EQ(kept.stamp, 0u) << "the client that stayed answered every ping";
}

// The server's machine holds 10.20.30.2, not .1, and a static peer sits at .3: the server
// says that its replies name a router nobody answers for, and offers neither address.
TEST_F(DhcpClients, NeitherItsOwnAddressNorAStaticPeerInThePoolIsOffered) {
  lab_.must_run(srv_, {"ip", "addr", "flush", "dev", "lan0"});
  lab_.must_run(srv_, {"ip", "addr", "add", "10.20.30.2/24", "dev", "lan0"});
  lab_.must_run(cli_, {"ip", "addr", "add", "10.20.30.3/24", "dev", "c2"});
  EXPECT_TRUE(dhcp_address_warning().empty());
  start_server();
  std::string text = log();
  EXPECT_NE(text.find("WARNING: DHCP adapter lan0 holds 10.20.30.2, not 10.20.30.1"), std::string::npos)
      << text;
  EXPECT_NE(dhcp_address_warning().find("10.20.30.2"), std::string::npos);

  auto client = start_client(cli_, "udhcpc", "c1");
  std::string lease = wait_lease("udhcpc");
  EXPECT_EQ(host_of(lease), 4) << lease << "\n" << client->output() << log();
  EXPECT_EQ(count_in_log("DHCP 10.20.30.2 is in use on the LAN"), 1u) << log();
  EXPECT_EQ(count_in_log("DHCP 10.20.30.3 is in use on the LAN"), 1u) << log();
  client->stop();
  StopDhcpServer();
  EXPECT_TRUE(dhcp_address_warning().empty()) << "the note ends with the server";
}

// Supernode, edge A with a static address serving DHCP, edge B taking its address from A.
TEST(DhcpOverTheVirtualLan, AnEdgeInDhcpModeGetsItsAddressAcrossTheOverlay) {
  CVPN_REQUIRE_ROOT();
  test::NetnsLab lab;
  std::string sn = lab.add_namespace("sn"), a = lab.add_namespace("ea"), b = lab.add_namespace("eb");
  lab.connect(sn, "10.99.0.1/24");
  lab.connect(a, "10.99.0.11/24");
  lab.connect(b, "10.99.0.12/24");
  lab.add_tap(a, "cvpn0", "{22222222-0000-0000-0000-00000000000a}");
  lab.add_tap(b, "cvpn0", "{22222222-0000-0000-0000-00000000000b}");
  auto cvpn = [&](const std::string& state, std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "CVPN_ROOT=" + lab.dir() + "/" + state, CVPN_BINARY_DIR "/app/cvpn"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  auto supernode = lab.start(sn, cvpn("sn", {"supernode", "7654", "5645"}));
  auto edge_a = lab.start(a, cvpn("ea", {"edge", "{22222222-0000-0000-0000-00000000000a}", "10.99.0.1",
                                         "7654", "lan", "10.20.30.1", "secret", "--dhcp-server"}));
  auto edge_b = lab.start(b, cvpn("eb", {"edge", "{22222222-0000-0000-0000-00000000000b}", "10.99.0.1",
                                         "7654", "lan", "dhcp", "secret"}));
  auto logs = [&] { return edge_a->output() + edge_b->output() + supernode->output(); };

  std::string address;
  ASSERT_TRUE(wait_until(
      [&] {
        std::smatch m;
        std::string out = lab.run(b, {"ip", "-4", "-o", "addr", "show", "dev", "cvpn0"}).output;
        if (!std::regex_search(out, m, std::regex(R"(inet (10\.20\.30\.\d+)/24)"))) return false;
        address = m[1];
        return true;
      },
      90s))
      << logs();
  EXPECT_EQ(address, "10.20.30.2");
  EXPECT_TRUE(wait_until(
      [&] {
        return lab.run(b, {"ping", "-c", "1", "-W", "1", "10.20.30.1"}).ok();
      },
      20s))
      << logs();

  // Edge A's trace log shows the lease and, after its stop, the server's end.
  std::smatch m;
  std::string out = edge_a->output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(trace log: (\S+))"))) << out;
  std::string trace_file = m[1];
  EXPECT_EQ(edge_a->stop(), 0) << logs();
  std::string trace = read_text(trace_file);
  EXPECT_NE(trace.find("[   Dhcp.cpp:"), std::string::npos) << trace;
  EXPECT_NE(trace.find("DHCP New ACK: 2"), std::string::npos) << trace;
  EXPECT_NE(trace.find("DHCP Ends"), std::string::npos) << trace;
}

}  // namespace
}  // namespace cvpn
