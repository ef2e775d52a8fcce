// The status text rendered from crafted status replies, in both forms, and the status cache.
#include "control/status_text.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "control/com_registration.h"
#include "control/command_exchange.h"
#include "control/dispatcher.h"
#include "control/run_mode.h"
#include "control/verbs.h"
#include "control/wide_text.h"
#include "engine/lan_state.h"
#include "platform/paths.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace cvpn::control {
namespace {

// A status reply as the dispatcher writes it.
struct Reply {
  // Default server attributes: value 0 is read as no server port, and a dhcp of 0 as DHCP not
  // running. The octets dhcp1 to dhcp3 match the DhcpNetwork value that TearDown restores, so a
  // default reply leaves that global unchanged.
  std::string server = "value=\"0\" dhcp=\"0\" dhcp1=\"10\" dhcp2=\"20\" dhcp3=\"30\" dhcp4=\"0\"";
  // An empty element in place of <startclient> renders as "Client not connected".
  std::string client = "<e/>";
  // Empty cpname, guidfh and iid render as "Driver not installed".
  std::string dn = "cpname=\"\" guid=\"\" guidfh=\"\" iid=\"\" name=\"\"";
  // Left empty, the reply carries an empty peer list, which clears any cached peers.
  std::string peers;
  // Keeps the order server, client, dn, peers under the root <e>, the order the renderer is fed in
  // every test here.
  std::string text() const {
    return "<e><server " + server + "/>" + client + "<dn " + dn + "/><peers>" + peers + "</peers></e>";
  }
};

// The renderer turns ip and port into "sn.example:7654". With dhcp "1", sip is the
// client_static_address the cache keeps. lan "home" is the community that VerbOutcomeLine reports.
std::string client_element(const std::string& dhcp, const std::string& sip) {
  return "<startclient><server><name a=\"me\"/><ip a=\"sn.example\"/><port a=\"7654\"/><dhcp a=\"" + dhcp +
         "\"/><sip a=\"" + sip + "\"/><lan a=\"home\"/><password a=\"\"/></server></startclient>";
}

// Every test gets its own CVPN_ROOT and XDG_DATA_HOME under a temp dir, so registrations and files
// written during rendering stay out of the real locations.
class StatusText : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CVPN_ROOT", dir.file("root").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    // A fresh GUID changes the names BuildExchangeNames returns, so no running service answers
    // unless a test creates its event. TearDown restores kServiceObjectNameGuid.
    SetObjectNameGuid(NewObjectNameGuid());
    // In run mode 1 the advanced form opens with "Portable Service running." and no peers are
    // cached. The service and peers tests switch to mode 0.
    SetRunMode(1);
    // Fixes the address in "connect clients to" lines; one test clears it to see the machine's own
    // address used instead.
    SetExternalAddressSource([] { return std::string("203.0.113.5"); });
    // Counts refresh-timer starts instead of starting a timer, so the retry test can check how
    // many were asked for.
    SetRefreshTimerStarter([this] { ++timers; });
  }
  void TearDown() override {
    // Undoes the user-scope registration one test makes; later tests expect kNoCom's two "not
    // registered" lines.
    UnregisterServer(RegistrationScope::User);
    ::unsetenv("CVPN_ROOT");
    ::unsetenv("XDG_DATA_HOME");
    // Resets all process-wide state the tests change, so the order the tests run in does not
    // matter.
    SetCommandExecutor(nullptr);
    SetObjectNameGuid(kServiceObjectNameGuid);
    SetRunMode(0);
    ResetStatusText();
    // The same octets as Reply's default dhcp1 to dhcp3.
    DhcpNetwork.set({10, 20, 30, 0});
  }

  test::TempDir dir;
  int timers = 0;
};

// In the advanced form these two lines follow the service line when neither scope is registered.
const std::wstring kNoCom = L"Global COM server not registered.\r\nUser COM server not registered.\r\n";

TEST_F(StatusText, AdvancedFormRendersEveryState) {
  const std::wstring head = L"Portable Service running.\r\n" + kNoCom;
  // Each reply changes one element from the defaults, so each case differs from "nothing running"
  // in a single line.
  Reply server, dhcp, driver, client;
  server.server = "value=\"7654\" dhcp=\"0\" dhcp1=\"10\" dhcp2=\"20\" dhcp3=\"30\" dhcp4=\"0\"";
  dhcp.server = "value=\"0\" dhcp=\"12\" dhcp1=\"192\" dhcp2=\"168\" dhcp3=\"5\" dhcp4=\"0\"";
  driver.dn = "cpname=\"tap0\" guid=\"{N}\" guidfh=\"{G}\" iid=\"TAP\\{G}\" name=\"Adapter\"";
  client.client = client_element("0", "");
  const struct {
    const char* name;
    std::string reply;
    std::wstring text;
  } cases[] = {
      {"nothing running", Reply().text(),
       head +
           L"Driver not installed.\r\nServer not running.\r\nDHCP not running.\r\nClient not connected.\r\n"},
      {"failed request", "",
       head +
           L"Driver not installed.\r\nServer not running.\r\nDHCP not running.\r\nClient not connected.\r\n"},
      {"server", server.text(),
       head + L"Driver not installed.\r\nServer running, connect clients to 203.0.113.5:7654\r\nDHCP not "
              L"running.\r\n"
              L"Client not connected.\r\n"},
      {"dhcp", dhcp.text(),
       head + L"Driver not installed.\r\nServer not running.\r\nDHCP Running: 192.168.5.*.\r\nClient not "
              L"connected.\r\n"},
      {"driver", driver.text(),
       head +
           L"Driver installed. Instance: {{G},TAP\\{G},tap0}\r\nServer not running.\r\nDHCP not running.\r\n"
           L"Client not connected.\r\n"},
      {"client without address yet", client.text(),
       head + L"Driver not installed.\r\nServer not running.\r\nDHCP not running.\r\n"
              L"Client connected to sn.example:7654\r\nIP Address: \r\n"},
  };
  // A failed request (empty reply) renders exactly like a reply with nothing running.
  for (const auto& c : cases) EXPECT_EQ(RenderStatusReply(c.reply, true), c.text) << c.name;
}

TEST_F(StatusText, SimpleFormShowsOnlyServerAndClient) {
  Reply both;
  both.server = "value=\"7000\" dhcp=\"3\" dhcp1=\"10\" dhcp2=\"20\" dhcp3=\"30\" dhcp4=\"0\"";
  both.client = client_element("1", "10.0.0.5");
  both.dn = "cpname=\"tap0\" guid=\"\" guidfh=\"{G}\" iid=\"TAP\\{G}\" name=\"\"";
  // The simple form prints three lines: server, client and IP address. With nothing running, all
  // three are empty.
  EXPECT_EQ(RenderStatusReply(Reply().text(), false), L"\r\n\r\n\r\n");
  EXPECT_EQ(
      RenderStatusReply(both.text(), false),
      L"Server running, connect clients to 203.0.113.5:7000\r\nClient connected to sn.example:7654\r\nIP "
      L"Address: \r\n");
  // Rendering also fills the status cache. Port 7000 goes to server_port, and any nonzero dhcp
  // (here 3) sets dhcp_running.
  StatusCache c = GetStatusCache();
  EXPECT_EQ(c.server_port, 7000u);
  EXPECT_TRUE(c.dhcp_running);
  EXPECT_EQ(c.client_host, L"sn.example");
  EXPECT_EQ(c.client_port, 7654u);
  EXPECT_EQ(c.client_static_address, L"10.0.0.5");
  EXPECT_EQ(c.adapter_guid, L"{G}");
  EXPECT_EQ(c.instance_id, L"");  // the simple form reads only the adapter GUID
  // Only the advanced form reads the iid and cpname attributes into the cache.
  RenderStatusReply(both.text(), true);
  EXPECT_EQ(GetStatusCache().instance_id, L"TAP\\{G}");
  EXPECT_EQ(GetStatusCache().connection_name, L"tap0");
}

TEST_F(StatusText, AutomationRegistrationIsShownPerScope) {
  // After a user-scope registration only the second COM line changes; the global one still reads
  // not registered.
  ASSERT_EQ(RegisterServer(RegistrationScope::User), kHrOk);
  std::wstring text = RenderStatusReply(Reply().text(), true);
  EXPECT_NE(text.find(L"Global COM server not registered.\r\nUser COM server registered at "),
            std::wstring::npos);
  // The registered line names this test binary's own path, converted to wide text.
  EXPECT_NE(text.find(L" registered at " + Utf8ToWide(platform::executable_path()) + L"\r\n"),
            std::wstring::npos);
}

TEST_F(StatusText, ServiceLineTellsWhetherAServiceAnswers) {
  // Run mode 0 makes the first line depend on whether a service's request event exists. rfind with
  // position 0 checks that the text starts with the line.
  SetRunMode(0);
  EXPECT_EQ(RenderStatusReply(Reply().text(), true).rfind(L"Service not running.\r\n", 0), 0u);
  // A service under the current names: its request event exists.
  platform::NamedEvent request;
  // Create returning false is taken as success. While the object lives, the event exists under the
  // current exchange names.
  ASSERT_FALSE(request.create(BuildExchangeNames().request_event, platform::NamedEvent::Mode::manual_reset));
  EXPECT_EQ(RenderStatusReply(Reply().text(), true).rfind(L"Service running.\r\n", 0), 0u);
}

TEST_F(StatusText, ClientWithoutAddressRetriesAFewTimes) {
  Reply client;
  client.client = client_element("0", "");
  // With no IP address yet, each render may start a refresh timer, but five renders start only
  // three.
  for (int i = 0; i < 5; ++i) RenderStatusReply(client.text(), true);
  EXPECT_EQ(timers, 3);
  // Five more renders in the simple form start three more timers.
  for (int i = 0; i < 5; ++i) RenderStatusReply(client.text(), false);
  EXPECT_EQ(timers, 6);
  // With no client element, the IP line is not shown and no timer starts.
  RenderStatusReply(Reply().text(), false);  // no client: no retry
  EXPECT_EQ(timers, 6);
}

TEST_F(StatusText, DhcpNetworkOfTheReplyFeedsDhcpStart) {
  Reply dhcp;
  // The network octets are stored even though dhcp is 0 and DHCP is not running.
  dhcp.server = "value=\"0\" dhcp=\"0\" dhcp1=\"172\" dhcp2=\"16\" dhcp3=\"9\" dhcp4=\"0\"";
  RenderStatusReply(dhcp.text(), false);
  // "dhcp start" builds its i attribute from DhcpNetwork, which the last reply set to 172.16.9.0.
  EXPECT_EQ(VerbDocument({"dhcp", "start"}), "\n<startdhcp i=\"172.16.9.0\" >\n</startdhcp>\n");
  // An empty reply leaves DhcpNetwork as it was rather than resetting it.
  RenderStatusReply("", false);  // a failed request keeps the network
  EXPECT_EQ(DhcpNetwork.get(), (std::array<uint8_t, 4>{172, 16, 9, 0}));
}

TEST_F(StatusText, PeersAreKeptInRunModeZeroOnly) {
  Reply peers;
  peers.peers = "<peer c=\"home\" rip=\"198.51.100.2:7654\" lip=\"10.0.0.2\" mac=\"AAECAwQF\r\n\" ls=\"3\"/>";
  // SetUp's run mode 1 drops peers, so the cache stays empty.
  RenderStatusReply(peers.text(), false);
  EXPECT_TRUE(GetStatusCache().peers.empty());
  SetRunMode(0);
  RenderStatusReply(peers.text(), false);
  auto list = GetStatusCache().peers;
  ASSERT_EQ(list.size(), 1u);
  // Attribute c becomes community, rip remote, lip lan and ls last_seen.
  EXPECT_EQ(list[0].community, "home");
  EXPECT_EQ(list[0].remote, "198.51.100.2:7654");
  EXPECT_EQ(list[0].lan, "10.0.0.2");
  EXPECT_EQ(list[0].last_seen, "3");
  // A reply with an empty peer list replaces the cached list instead of keeping the old entries.
  RenderStatusReply(Reply().text(), false);  // the peers left
  EXPECT_TRUE(GetStatusCache().peers.empty());
}

TEST_F(StatusText, RendersTheDispatchersOwnReply) {
  // RenderStatusText gets its reply through the command executor; ExecuteCommand is the
  // dispatcher's own, so an idle dispatcher's reply is rendered.
  SetCommandExecutor(ExecuteCommand);
  EXPECT_EQ(RenderStatusText(true),
            L"Portable Service running.\r\n" + kNoCom +
                L"Driver not installed.\r\nServer not running.\r\nDHCP not running.\r\n"
                L"Client not connected.\r\n");
}

// A connected client's address comes from its adapter, found by the reply's adapter GUID.
TEST_F(StatusText, ClientAddressIsReadFromTheAdapter) {
  CVPN_REQUIRE_ROOT();
  test::NetnsLab lab;
  const std::string ns = lab.add_namespace("status");
  // The TAP interface is created with this GUID, and the reply's guidfh below names the same GUID,
  // which is how the renderer finds the adapter.
  const std::string guid = "{0D3C9C55-5D0B-4E4B-9C43-0A1B2C3D4E5F}";
  lab.add_tap(ns, "tapst0", guid);
  lab.must_run(ns, {"ip", "addr", "add", "10.0.0.5/24", "dev", "tapst0"});
  Reply client;
  client.client = client_element("1", "10.0.0.5");
  client.dn = "cpname=\"tapst0\" guid=\"\" guidfh=\"" + guid + "\" iid=\"TAP\\" + guid + "\" name=\"\"";
  std::wstring text;
  // Rendered inside the namespace, so the address lookup sees tapst0 and its 10.0.0.5.
  test::run_in_netns(ns, [&] { text = RenderStatusReply(client.text(), true); });
  EXPECT_NE(text.find(L"Client connected to sn.example:7654\r\nIP Address: 10.0.0.5\r\n"),
            std::wstring::npos);
  StatusCache c = GetStatusCache();
  EXPECT_EQ(c.tap_address, L"10.0.0.5");
  // The adapter's MAC is cached as its six raw bytes.
  EXPECT_EQ(c.tap_mac.size(), 6u);
  EXPECT_EQ(timers, 0);  // the address is there: no refresh needed in the advanced form
}

// Without an external address the server line names this machine's own address, never the
// loopback or the virtual adapter's.
TEST_F(StatusText, WithoutAnExternalAddressTheServerLineShowsThisMachinesAddress) {
  CVPN_REQUIRE_ROOT();
  test::NetnsLab lab;
  const std::string ns = lab.add_namespace("own");
  lab.connect(ns, "10.98.0.7/24");
  const std::string guid = "{1D3C9C55-5D0B-4E4B-9C43-0A1B2C3D4E5F}";
  lab.add_tap(ns, "tapown0", guid);
  lab.must_run(ns, {"ip", "addr", "add", "10.0.0.5/24", "dev", "tapown0"});
  // With no external address source, the renderer must pick a local address itself.
  SetExternalAddressSource(nullptr);
  Reply server;
  server.server = "value=\"7654\" dhcp=\"0\" dhcp1=\"10\" dhcp2=\"20\" dhcp3=\"30\" dhcp4=\"0\"";
  server.dn = "cpname=\"tapown0\" guid=\"\" guidfh=\"" + guid + "\" iid=\"TAP\\" + guid + "\" name=\"\"";
  std::wstring text;
  test::run_in_netns(ns, [&] { text = RenderStatusReply(server.text(), true); });
  EXPECT_NE(text.find(L"Server running, connect clients to 10.98.0.7:7654\r\n"), std::wstring::npos)
      << WideToUtf8(text);
}

// The line a start or stop verb prints: what runs now, or why not, and whether to ask again.
TEST(VerbOutcome, SaysWhatRunsOrWhyNot) {
  auto reply = [](const std::string& server, const std::string& client, const std::string& dn,
                  const std::string& state) {
    // The state argument is placed after the peers. Passing "" leaves out the <state> element, to
    // check replies without one.
    return "<e><server " + server + "/>" + client + "<dn " + dn + "/><peers/>" + state + "</e>";
  };
  const std::string idle = "value=\"0\" dhcp=\"0\" dhcp1=\"10\" dhcp2=\"20\" dhcp3=\"30\" dhcp4=\"0\"";
  // A nonzero dhcp (5) marks DHCP running, which the dhcp start case reports for the 10.20.30.*
  // network.
  const std::string serving = "value=\"7654\" dhcp=\"5\" dhcp1=\"10\" dhcp2=\"20\" dhcp3=\"30\" dhcp4=\"0\"";
  const std::string no_dn = "cpname=\"\" guid=\"\" guidfh=\"\" iid=\"\" name=\"\"";
  const std::string dn = "cpname=\"vpn0\" guid=\"\" guidfh=\"{AB}\" iid=\"TAP\\{AB}\" name=\"\"";
  const std::string client = client_element("1", "10.0.0.5");
  auto state = [](const std::string& server, const std::string& server_why, const std::string& client,
                  const std::string& client_why) {
    // Builds the <state> element; serverwhy and clientwhy carry the reasons quoted after "not
    // running:".
    return "<state server=\"" + server + "\" serverwhy=\"" + server_why + "\" client=\"" + client +
           "\" clientwhy=\"" + client_why + "\"/>";
  };
  const struct {
    const char* engine;
    bool start;
    std::string reply;
    std::string line;
    bool settled;
  } cases[] = {
      {"server", true, reply(serving, "<e/>", no_dn, state("running", "", "stopped", "")),
       "Server running on UDP port 7654.", true},
      {"server", true, reply(serving, "<e/>", no_dn, state("starting", "", "stopped", "")),
       "Server starting on UDP port 7654, not yet serving.", false},
      {"server", true, reply(idle, "<e/>", no_dn, state("stopped", "UDP port 7654 taken", "stopped", "")),
       "Server not running: UDP port 7654 taken.", true},
      {"server", true, reply(serving, "<e/>", no_dn, ""), "Server running on UDP port 7654.", true},
      {"server", false, reply(idle, "<e/>", no_dn, state("stopped", "", "stopped", "")), "Server stopped.",
       true},
      {"client", true, reply(idle, client, dn, state("stopped", "", "running", "")),
       "Client running: server sn.example:7654, community home.", true},
      {"client", true, reply(idle, client, dn, state("stopped", "", "starting", "")),
       "Client starting: server sn.example:7654, not yet connected.", false},
      {"client", true, reply(idle, "<e/>", no_dn, state("stopped", "", "stopped", "no adapter in use")),
       "Client not running: no adapter in use.", true},
      {"client", false, reply(idle, "<e/>", dn, state("stopped", "", "stopped", "")), "Client stopped.",
       true},
      {"dhcp", true, reply(serving, "<e/>", dn, ""), "DHCP server running for 10.20.30.*.", true},
      {"dhcp", true, reply(idle, "<e/>", dn, ""), "DHCP server not running (see the log).", false},
      {"dhcp", false, reply(idle, "<e/>", dn, ""), "DHCP server stopped.", true},
      {"driver", true, reply(idle, "<e/>", dn, ""), "Adapter in use: vpn0 {AB}.", true},
      {"driver", true, reply(idle, "<e/>", no_dn, ""), "No adapter in use (see the log).", true},
      {"driver", false, reply(idle, "<e/>", no_dn, ""), "No adapter in use.", true},
      {"server", true, "", "The service's status is not available.", true},
  };
  for (const auto& c : cases) {
    // Starts settled at the opposite of the expected value, so the check proves VerbOutcomeLine
    // wrote it. "starting" states and a DHCP that did not start leave it false, meaning ask again.
    bool settled = !c.settled;
    EXPECT_EQ(VerbOutcomeLine(c.engine, c.start, c.reply, settled), c.line) << c.reply;
    EXPECT_EQ(settled, c.settled) << c.engine << " " << c.line;
  }
}

}  // namespace
}  // namespace cvpn::control
