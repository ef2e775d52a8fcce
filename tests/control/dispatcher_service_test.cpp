// The real dispatcher behind the command channel in a service process of its own, driven by
// senders in other processes: every command takes effect and the status reply shows it.
#include <gtest/gtest.h>

#include <thread>

#include "control/command_exchange.h"
#include "control/dispatcher.h"
#include "control/engine_hooks.h"
#include "control/run_mode.h"
#include "engine/engine_control.h"
#include "engine/wire.h"
#include "platform/named_objects.h"
#include "tests/support/forked.h"
#include "tests/support/overlay.h"
#include "tests/support/service_engines.h"
#include "tests/support/udp_peer.h"
#include "xml/xml.h"

namespace cvpn::control {
namespace {

using platform::NamedEvent;

// Each test gets its own GUID and a forked service that runs the real ExecuteCommand on the
// recording engines; when Serve returns, the engines are stopped before the process exits.
class DispatcherService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service's machine-wide objects need root";
    SetRunMode(0);
    SetObjectNameGuid(NewObjectNameGuid());
    ASSERT_FALSE(stop_.create_anonymous(NamedEvent::Mode::manual_reset));
    service_ = std::make_unique<test::Forked>([this](test::Forked& self) {
      test::InstallRecordingServiceEngines();
      SetCommandExecutor(ExecuteCommand);
      CommandServer server;
      if (server.Open()) return 10;
      self.notify();
      std::error_code err = server.Serve(stop_);
      // StopAllEngines runs even when Serve failed; the exit code still tells a failure (11) from
      // a clean stop.
      StopAllEngines();
      return err ? 11 : 0;
    });
    ASSERT_TRUE(service_->wait_notified());
  }
  void TearDown() override {
    if (service_) {
      stop_.set();
      EXPECT_EQ(service_->wait(), 0);
    }
    SetObjectNameGuid(kServiceObjectNameGuid);
  }
  // Sends from a process of its own (never runs anything in this one).
  static void send(const std::string& text) {
    test::Forked sender([&](test::Forked&) {
      std::string reply;
      return SendCommand(text, false, reply) ? 1 : 0;
    });
    // Exit 1 means the send failed; the failure message names the command.
    ASSERT_EQ(sender.wait(), 0) << text;
  }
  // Sent from the test process; failures are non-fatal expectations and the document is returned
  // either way.
  static XML3::XML status() {
    std::string reply;
    EXPECT_FALSE(SendCommand("<status />", true, reply));
    XML3::XML doc;
    EXPECT_EQ(doc.Parse(reply), XML3::XML_ERROR::OK) << reply;
    return doc;
  }
  // A linear search by name; a missing attribute reads as empty, the same as an empty value.
  static std::string attr(const XML3::XMLElement& e, const char* name) {
    for (size_t i = 0; i < e.GetVariablesNum(); ++i)
      if (e.GetVariableRef(i).GetName() == name) return e.GetVariableRef(i).GetValue();
    return {};
  }
  NamedEvent stop_;
  std::unique_ptr<test::Forked> service_;
};

TEST_F(DispatcherService, CommandsFromOtherProcessesTakeEffectAndShowInStatus) {
  uint16_t port = test::free_udp_port();
  std::string start_server =
      "<startserver><server><port a=\"" + std::to_string(port) + "\"/></server></startserver>";
  std::string start_client =
      "<startclient><server><name a=\"me\"/><ip a=\"127.0.0.1\"/><port a=\"" + std::to_string(port) +
      "\"/><dhcp a=\"0\"/><sip a=\"\"/><lan a=\"home\"/><password a=\"\"/></server></startclient>";
  for (int i = 0; i < 2; ++i) {  // starting twice is harmless
    send(start_server);
    send("<startdhcp i=\"192.168.7.1\" />");
    send("<opendriver />");
    send(start_client);
  }
  // An edge registers with the service's supernode.
  test::UdpPeer edge;
  auto reg = test::register_super_datagram({2, 0, 0, 0, 0, 7}, "home");
  std::optional<std::vector<uint8_t>> ack;
  // Retries up to 50 times, 100 ms each, since the supernode may not be listening yet after
  // startserver.
  for (int i = 0; i < 50 && !ack; ++i) {
    edge.send_to(port, reg);
    ack = edge.receive(100);
  }
  ASSERT_TRUE(ack);

  XML3::XML doc = status();
  const auto& root = *doc.GetRootElement();
  ASSERT_EQ(root.GetChildrenNum(), 5u);  // server, client, dn, peers, state
  EXPECT_EQ(attr(root[0], "value"), std::to_string(port));
  EXPECT_EQ(attr(root[0], "dhcp"), "42");
  EXPECT_EQ(attr(root[0], "dhcp1"), "192");
  EXPECT_EQ(attr(root[0], "dhcp3"), "7");
  EXPECT_EQ(root[1].GetElementName(), "startclient");
  EXPECT_EQ(attr(root[2], "cpname"), "cvpn0");
  EXPECT_EQ(attr(root[2], "iid"), "TAP\\{AB}");
  ASSERT_EQ(root[3].GetChildrenNum(), 1u);
  // The edge registered under "home" is the only peer.
  EXPECT_EQ(attr(root[3][0], "c"), "home");

  for (int i = 0; i < 2; ++i) {  // stopping twice is harmless
    send("<stopclient />");
    send("<stopserver />");
    send("<stopdhcp />");
    send("<stopdriver />");
  }
  XML3::XML after = status();
  const auto& r = *after.GetRootElement();
  // After the stops the port and DHCP fields are 0, the client element becomes "e", the driver's
  // iid is empty and no peers remain.
  EXPECT_EQ(attr(r[0], "value"), "0");
  EXPECT_EQ(attr(r[0], "dhcp"), "0");
  EXPECT_EQ(r[1].GetElementName(), "e");
  EXPECT_EQ(attr(r[2], "iid"), "");
  EXPECT_EQ(r[3].GetChildrenNum(), 0u);
}

}  // namespace
}  // namespace cvpn::control
