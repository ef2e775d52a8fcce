/*
 * Tests the XML command dispatcher with its engine hooks replaced by recorders. Each test sends
 * command documents through ExecuteCommand, then checks the reply, the parsed status document and
 * what the hooks recorded. The fixture's lambdas behave towards the dispatcher as the supernode,
 * edge, DHCP, driver and registration code do, so start, stop, failure and status paths run
 * without a network. TearDown stops every engine before it restores the real hooks. The two tests
 * at the end use the real engines: a supernode answering a registration datagram, and an edge
 * whose name lookup never gets an answer, run in a forked child with its own mount and network
 * namespaces.
 */
#include "control/dispatcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "control/engine_hooks.h"
#include "engine/engine_control.h"
#include "engine/lan_state.h"
#include "tests/support/forked.h"
#include "tests/support/netns.h"
#include "tests/support/overlay.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_peer.h"
#include "xml/xml.h"

namespace cvpn::control {
namespace {

// Engines replaced by recorders that behave like the real ones towards the dispatcher.
class Dispatcher : public ::testing::Test {
 protected:
  // Points each hook the dispatcher uses at a lambda that records into this fixture's fields.
  // save_status_file stays real, so StatusFileSavesTheReply writes and reloads an actual file.
  void SetUp() override {
    EngineHooks& h = engine_hooks();
    // The supernode recorder logs the requested port and returns -2 for taken_port. Otherwise it
    // blocks until the dispatcher signals stop, so the server counts as running until then.
    h.run_supernode = [this](uint16_t port, uint16_t, platform::Event& stop) {
      server_ports.push_back(port);
      if (port == taken_port) return -2;  // as the supernode fails when its port is taken
      stop.wait();
      return 0;
    };
    // The edge runs off the test thread, so edges is guarded by mu and read through edges_started.
    // Without an instance id it returns -1 at once. Otherwise it polls ClientStopEvent every 50 ms
    // until ClientRunState leaves kClientRun, and sets kClientReaderEnded before returning.
    h.run_edge = [this](const ClientArgs& a) {
      {
        std::lock_guard lock(mu);
        edges.push_back(a);
      }
      if (adapter.instance_id.empty()) return -1;  // as the edge fails without an adapter
      while (ClientRunState.load() == kClientRun) ClientStopEvent.wait(50);
      ClientRunState = kClientReaderEnded;
      return 0;
    };
    h.supernode_peers = [] { return std::optional<PeerList>(); };
    h.edge_peers = [] { return std::optional<PeerList>(); };
    // Both DHCP hooks report success: start_dhcp returns the true it stores, and stop_dhcp returns
    // the negation of the false it stores.
    h.start_dhcp = [this] { return dhcp = true; };
    h.stop_dhcp = [this] { return !(dhcp = false); };
    h.dhcp_active = [this] { return dhcp; };
    // The status reply shows this as the dhcp attribute: 7 while DHCP runs, 0 otherwise.
    h.dhcp_socket = [this] { return dhcp ? 7u : 0u; };
    h.adapter = [this] { return adapter; };
    // Each driver hook logs into calls and changes the adapter. Open sets TAP\{A}, start sets
    // TAP\{B} and stop clears it, so later commands can see whether an adapter is in use.
    h.open_driver = [this](const std::string& f) {
      calls.push_back("open:" + f), adapter.instance_id = "TAP\\{A}";
    };
    h.start_driver = [this](const std::string& i) {
      calls.push_back("start:" + i), adapter.instance_id = "TAP\\{B}";
      return 0;
    };
    h.stop_driver = [this] { calls.push_back("stop"), adapter = {}; };
    h.save_status_file = real_engine_hooks().save_status_file;
    // Each entry records the direction (reg or unreg), the scope (machine or user) and the class
    // id.
    h.com_register = [this](const std::string& c, bool m, bool add) {
      calls.push_back(std::string(add ? "reg:" : "unreg:") + (m ? "machine:" : "user:") + c);
    };
  }
  void TearDown() override {
    StopAllEngines();
    engine_hooks() = real_engine_hooks();
    DhcpNetwork.set({10, 20, 30, 0});
  }
  // A status reply that is not valid XML fails the test but still returns, leaving the document
  // empty.
  XML3::XML status() {
    XML3::XML doc;
    EXPECT_EQ(doc.Parse(ExecuteCommand("<status />")), XML3::XML_ERROR::OK);
    return doc;
  }
  // Searches the attributes linearly by name. When none matches it returns the marker <absent>, so
  // a missing attribute never passes for an expected empty value.
  static std::string attr(const XML3::XMLElement& e, const char* name) {
    for (size_t i = 0; i < e.GetVariablesNum(); ++i)
      if (e.GetVariableRef(i).GetName() == name) return e.GetVariableRef(i).GetValue();
    return "<absent>";
  }
  // port and sip are pasted in verbatim. The server element's children are name, ip and port, so
  // the port's value is read back at [0][2] of the startclient element.
  static std::string client_doc(const char* port, const char* sip) {
    return std::string("<startclient><server><name a=\"me\"/><ip a=\"sn.example\"/><port a=\"") + port +
           "\"/><dhcp a=\"1\"/><sip a=\"" + sip +
           "\"/><lan a=\"home\"/><password a=\"pw\"/></server></startclient>";
  }

  // The count of edge starts so far, read under mu because edges grows on the engine thread.
  size_t edges_started() {
    std::lock_guard lock(mu);
    return edges.size();
  }

  std::mutex mu;
  std::vector<uint16_t> server_ports;
  std::vector<ClientArgs> edges;
  std::vector<std::string> calls;
  bool dhcp = false;
  // Starts with an instance id, so an edge can run. Tests that need no adapter in use clear it
  // first.
  AdapterFields adapter{"cvpn0", "{4D36E972-E325-11CE-BFC1-08002BE10318}", "{AB}", "TAP\\{AB}", "TAP"};
  uint16_t taken_port = 0;
};

TEST_F(Dispatcher, StatusWithNothingRunning) {
  adapter = {};
  std::string text = ExecuteCommand("<status />");
  XML3::XML doc;
  ASSERT_EQ(doc.Parse(text), XML3::XML_ERROR::OK) << text;
  const auto& root = *doc.GetRootElement();
  // The status root holds five children in a fixed order: server, client, dn, peers and state.
  EXPECT_EQ(root.GetElementName(), "e");
  ASSERT_EQ(root.GetChildrenNum(), 5u);
  const auto& server = root[0];
  EXPECT_EQ(server.GetElementName(), "server");
  // The server's port is value, 0 while no server runs. dhcp is the recorder's socket, and dhcp1
  // to dhcp4 are the octets of the network TearDown resets.
  const char* names[] = {"value", "dhcp", "dhcp1", "dhcp2", "dhcp3", "dhcp4"};
  const char* values[] = {"0", "0", "10", "20", "30", "0"};
  ASSERT_EQ(server.GetVariablesNum(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(server.GetVariableRef(i).GetName(), names[i]);
    EXPECT_EQ(server.GetVariableRef(i).GetValue(), values[i]);
  }
  // With no client running, the client slot is an empty e element instead of the stored
  // startclient document.
  EXPECT_EQ(root[1].GetElementName(), "e");
  EXPECT_EQ(root[1].GetChildrenNum(), 0u);
  EXPECT_EQ(root[2].GetElementName(), "dn");
  EXPECT_EQ(attr(root[2], "cpname"), "");
  EXPECT_EQ(attr(root[2], "iid"), "");
  EXPECT_EQ(root[3].GetElementName(), "peers");
  EXPECT_EQ(root[3].GetChildrenNum(), 0u);
  // Added after the four: each engine's state and why a start left it stopped.
  EXPECT_EQ(root[4].GetElementName(), "state");
  EXPECT_EQ(attr(root[4], "server"), "stopped");
  EXPECT_EQ(attr(root[4], "serverwhy"), "");
  EXPECT_EQ(attr(root[4], "client"), "stopped");
  EXPECT_EQ(attr(root[4], "clientwhy"), "");
  EXPECT_EQ(ExecuteCommand("<stopserver />"), "");  // stop while stopped: harmless, no reply
}

TEST_F(Dispatcher, ClientStartsOnceStopsAndIsShownInStatus) {
  // The first start stores its document and starts an edge. The second arrives while that client
  // is active and must be dropped, stored document included.
  ExecuteCommand(client_doc("0", "Dhcp"));
  ExecuteCommand(client_doc("7777", "10.1.1.1"));  // ignored: a client runs
  // The edge starts on another thread, so this waits up to about one second (100 × 10 ms) for it.
  for (int i = 0; i < 100 && edges_started() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].port, 0);
    EXPECT_FALSE(edges[0].dhcp);  // "Dhcp" is not one of the DHCP spellings
    EXPECT_EQ(edges[0].static_address, "Dhcp");
    EXPECT_EQ(edges[0].host, "sn.example");
    EXPECT_EQ(edges[0].community, "home");
    // No mask was given, so the edge receives 255.255.255.0.
    EXPECT_EQ(edges[0].netmask, "255.255.255.0");
  }
  auto doc = status();
  const auto& client = (*doc.GetRootElement())[1];
  EXPECT_EQ(client.GetElementName(), "startclient");
  EXPECT_EQ(attr(client[0][2], "a"), "0");  // the first document is the stored one

  ExecuteCommand("<stopclient />");
  // Once the stop returns, the run state is back at kClientStop and the client slot is empty, so a
  // new start is accepted.
  EXPECT_EQ(ClientRunState.load(), kClientStop);
  EXPECT_EQ((*status().GetRootElement())[1].GetElementName(), "e");
  ExecuteCommand(client_doc("", "dhcp"));
  for (int i = 0; i < 100 && edges_started() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(mu);
  ASSERT_EQ(edges.size(), 2u);
  // An empty port attribute gives 7654, while the explicit 0 of the first start reached the edge
  // unchanged. A lowercase dhcp in sip turns DHCP on.
  EXPECT_EQ(edges[1].port, 7654);
  EXPECT_TRUE(edges[1].dhcp);
}

TEST_F(Dispatcher, ServerDhcpDriverAndRegistrationCommands) {
  // For the server, port 0 means the default 7654, which status reports as value.
  ExecuteCommand("<startserver><server><port a=\"0\"/></server></startserver>");
  EXPECT_EQ(attr((*status().GetRootElement())[0], "value"), "7654");
  ExecuteCommand("<stopserver />");
  // The port is parsed with its base prefix, so 0x10 becomes 16.
  ExecuteCommand("<startserver><server><port a=\"0x10\"/></server></startserver>");
  EXPECT_EQ(attr((*status().GetRootElement())[0], "value"), "16");
  ExecuteCommand("<stopserver />");
  // Both starts reached the supernode hook in order, with the ports as resolved above.
  EXPECT_EQ(server_ports, (std::vector<uint16_t>{7654, 16}));

  ExecuteCommand("<startdhcp i=\"192.168.5.17\" />");
  auto server = (*status().GetRootElement())[0];
  EXPECT_EQ(attr(server, "dhcp"), "7");
  EXPECT_EQ(attr(server, "dhcp1"), "192");
  EXPECT_EQ(attr(server, "dhcp3"), "5");
  EXPECT_EQ(attr(server, "dhcp4"), "0");
  ExecuteCommand("<stopdhcp />");
  ExecuteCommand("<startdhcp i=\"not an address\" />");  // keeps the previous network
  EXPECT_EQ(attr((*status().GetRootElement())[0], "dhcp1"), "192");

  // With no adapter in use, opendriver adopts one and the recorder sets TAP\{A}. The startdriver
  // that follows is dropped, so iid still shows TAP\{A}.
  adapter = {};
  ExecuteCommand("<opendriver cfgfile=\"/x/settings.xml\" />");
  ExecuteCommand("<startdriver i=\"TAP\\{C}\" />");  // an adapter is in use: ignored
  EXPECT_EQ(attr((*status().GetRootElement())[2], "iid"), "TAP\\{A}");
  // The first stop clears the adapter. The second finds none and makes no call, so calls holds a
  // single stop.
  ExecuteCommand("<stopdriver />");
  ExecuteCommand("<stopdriver />");
  // Without i the start passes an empty instance id, recorded as start:.
  ExecuteCommand("<startdriver />");
  // The expected calls show that comregistercr registers in user scope and comunregister
  // unregisters in machine scope.
  ExecuteCommand("<comregistercr clsid=\"{1}\" />");
  ExecuteCommand("<comunregister clsid=\"{2}\" />");
  EXPECT_EQ(calls, (std::vector<std::string>{"open:/x/settings.xml", "stop", "start:", "reg:user:{1}",
                                             "unreg:machine:{2}"}));
}

TEST_F(Dispatcher, UnknownOrBrokenDocumentsDoNothing) {
  // Empty, truncated and unclosed documents, a wrongly cased element name, an unknown element and
  // plain text all get an empty reply and start no server.
  const char* docs[] = {"",
                        "<",
                        "<startserver",
                        "<startserver><server><port a=\"9\"/></server>",
                        "<StartServer />",
                        "<nothing />",
                        "plain text",
                        "<status"};
  for (const char* d : docs) EXPECT_EQ(ExecuteCommand(d), "") << d;
  EXPECT_TRUE(server_ports.empty());
  // portableoff only raises PortableOffRequested. exchange reads the flag and clears it, so later
  // tests start from false.
  ExecuteCommand("<portableoff />");
  EXPECT_TRUE(PortableOffRequested.exchange(false));
}

TEST_F(Dispatcher, StatusFileSavesTheReply) {
  test::TempDir dir;
  std::string path = dir.file("status.xml");
  // The reply to statusfile must equal what was written to f, checked by loading the file and
  // serialising it again.
  std::string reply = ExecuteCommand("<statusfile f=\"" + path + "\" />");
  XML3::XML saved;
  ASSERT_EQ(saved.Load(path.c_str()), XML3::XML_ERROR::OK);
  EXPECT_EQ(saved.Serialize(), reply);
  std::string clip;
  // With the clipboard hook capturing its text, statusclip must reply with exactly what it put on
  // the clipboard.
  engine_hooks().clipboard = [&](const std::string& t) { clip = t; };
  EXPECT_EQ(ExecuteCommand("<statusclip />"), clip);
}

// An engine whose start failed is a stopped engine: the status says so and why, and the next
// start is not ignored.
TEST_F(Dispatcher, AFailedStartLeavesTheEngineStoppedAndTheNextStartWorks) {
  // Polls the state element for up to two seconds (200 × 10 ms) until the engine is no longer
  // starting, and returns the last value read.
  auto settled_state = [&](const char* engine) {
    std::string now;
    for (int i = 0; i < 200; ++i) {
      now = attr((*status().GetRootElement())[4], engine);
      if (now != "starting") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return now;
  };
  // The supernode recorder fails on port 7000. The dispatcher must turn that into a stopped server
  // with no port shown and a reason naming the UDP port.
  taken_port = 7000;
  ExecuteCommand("<startserver><server><port a=\"7000\"/></server></startserver>");
  EXPECT_EQ(settled_state("server"), "stopped");
  auto doc = status();
  EXPECT_EQ(attr((*doc.GetRootElement())[0], "value"), "0") << "no server port while none runs";
  EXPECT_NE(attr((*doc.GetRootElement())[4], "serverwhy").find("UDP port 7000"), std::string::npos);
  ExecuteCommand("<startserver><server><port a=\"7001\"/></server></startserver>");
  EXPECT_EQ(attr((*status().GetRootElement())[0], "value"), "7001");
  EXPECT_EQ(attr((*status().GetRootElement())[4], "serverwhy"), "") << "a new start forgets the old reason";

  // With no adapter in use the client start fails. The client slot stays empty and clientwhy names
  // the missing adapter.
  adapter = {};
  ExecuteCommand(client_doc("7654", "10.1.1.1"));
  EXPECT_EQ(settled_state("client"), "stopped");
  doc = status();
  EXPECT_EQ((*doc.GetRootElement())[1].GetElementName(), "e") << "no client shown";
  EXPECT_EQ(attr((*doc.GetRootElement())[4], "clientwhy"), "no adapter in use (cvpn driver start)");
  // With an instance id back, the next start is accepted. Its stored document shows port 7655, and
  // a second edge is recorded.
  adapter.instance_id = "TAP\\{AB}";
  ExecuteCommand(client_doc("7655", "10.1.1.1"));
  EXPECT_EQ(attr((*status().GetRootElement())[1][0][2], "a"), "7655");
  for (int i = 0; i < 100 && edges_started() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(edges_started(), 2u);
}

TEST_F(Dispatcher, ACommunityOrClientNameTooLongStartsNoClient) {
  // Limits are checked in bytes: a client name over 255 bytes or a community over 16 bytes is
  // refused with its own reason, and no edge starts.
  const struct {
    std::string name, community, why;
  } cases[] = {
      {std::string(5000, 'n'), "home", "the client name is longer than 255 bytes"},
      {"me", std::string(17, 'c'), "the community name is longer than 16 bytes"},
  };
  for (const auto& c : cases) {
    ExecuteCommand("<startclient><server><name a=\"" + c.name + "\"/><ip a=\"10.0.0.1\"/><lan a=\"" +
                   c.community + "\"/></server></startclient>");
    auto doc = status();
    EXPECT_EQ((*doc.GetRootElement())[1].GetElementName(), "e");
    EXPECT_EQ(attr((*doc.GetRootElement())[4], "clientwhy"), c.why);
  }
  // A community of exactly 16 bytes is accepted, even with no ip element.
  ExecuteCommand("<startclient><server><name a=\"me\"/><lan a=\"" + std::string(16, 'c') +
                 "\"/></server></startclient>");
  EXPECT_EQ((*status().GetRootElement())[1].GetElementName(), "startclient") << "16 bytes fit";
  for (int i = 0; i < 100 && edges_started() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(edges_started(), 1u) << "only the last start ran an edge";
}

// The real supernode behind the dispatcher: its edges show up as peers.
TEST(DispatcherEngines, RunningSupernodeListsItsEdges) {
  // A plain TEST without the fixture, so the real engine hooks run on a free UDP port.
  uint16_t port = test::free_udp_port();
  ExecuteCommand("<startserver><server><port a=\"" + std::to_string(port) + "\"/></server></startserver>");
  test::UdpPeer edge;
  // The registration is resent every 100 ms, up to 50 times, because the supernode thread may not
  // be receiving yet when the first one goes out.
  auto reg = test::register_super_datagram({2, 0, 0, 0, 0, 9}, "home");
  std::optional<std::vector<uint8_t>> ack;
  for (int i = 0; i < 50 && !ack; ++i) {
    edge.send_to(port, reg);
    ack = edge.receive(100);
  }
  ASSERT_TRUE(ack);
  XML3::XML doc;
  ASSERT_EQ(doc.Parse(ExecuteCommand("<status />")), XML3::XML_ERROR::OK);
  // The supernode lists the registered edge as its only peer, with the community as the peer's
  // first attribute.
  const auto& peers = (*doc.GetRootElement())[3];
  ASSERT_EQ(peers.GetChildrenNum(), 1u);
  EXPECT_EQ(peers[0].GetVariableRef(0).GetValue(), "home");
  // Stops the real supernode so it does not outlive this test.
  ExecuteCommand("<stopserver />");
}

// The real edge while the name of its server is being looked up from a name server that never
// answers: the stop still completes within the dispatcher's 15 s, and no thread is killed.
TEST(DispatcherEngines, AClientStopsInTimeWhileItsServerNameIsBeingLookedUp) {
  CVPN_REQUIRE_ROOT();
  test::TempDir dir;
  const std::string resolv = dir.file("resolv.conf");
  // The resolver points at loopback with a 30 s timeout and five attempts, so a lookup on its own
  // would take far longer than the 15 s the stop may take.
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  // Runs in a forked child because it unshares namespaces and bind-mounts over /etc/resolv.conf.
  // Return codes 10 to 15 mark failed set-up steps.
  test::Forked child([&](test::Forked&) {
    // A machine of its own whose name server is a socket here that reads queries and never replies.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return 10;
    // Making every mount private first keeps the bind mount below from propagating out of the
    // child's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 12;
    if (std::system("ip link set dev lo up") != 0) return 13;
    int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 14;
    // The receive timeout ends the wait for the query after 10 s, so an edge that never asks fails
    // with 15 instead of hanging.
    timeval tv{10, 0};
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // The fixture is not used here, so the real hooks are set explicitly inside the child.
    engine_hooks() = real_engine_hooks();
    ExecuteCommand(
        "<startclient><server><name a=\"me\"/><ip a=\"supernode.unanswered.test\"/><port a=\"7654\"/>"
        "<sip a=\"10.9.9.1\"/><lan a=\"home\"/></server></startclient>");
    char query[512];
    if (::recv(silent, query, sizeof query, 0) <= 0) return 15;  // the edge asks, and waits
    auto begin = std::chrono::steady_clock::now();
    ExecuteCommand("<stopclient />");
    auto took = std::chrono::steady_clock::now() - begin;
    return took < std::chrono::seconds(15) ? 0 : 20;
  });
  // A limit for the whole child: past it, the stop is taken to hang.
  std::atomic<bool> ended{false};
  // Kills the child after 30 s (300 × 100 ms). A child ended that way reports 137, that is 128 +
  // SIGKILL.
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ended) child.kill();
  });
  int rc = child.wait();
  ended = true;
  watchdog.join();
  EXPECT_EQ(rc, 0) << "10-15: set-up failed; 20: the stop took 15 s or more; 137: it did not end in 30 s";
}

}  // namespace
}  // namespace cvpn::control
