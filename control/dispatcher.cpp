#include "control/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "control/engine_hooks.h"
#include "engine/dhcp.h"
#include "engine/engine_control.h"
#include "engine/lan_state.h"
#include "engine/peer_export.h"
#include "engine/sn.h"
#include "engine/text.h"
#include "engine/trace.h"
#include "xml/xml.h"

namespace cvpn::control {

std::atomic<bool> PortableOffRequested{false};

namespace {

using XML3::XMLElement;

// An engine thread with a flag its body sets on the way out, so a stop can wait with a limit,
// and the body's result, so an engine that ended by itself (a failed start) can be told apart.
struct EngineThread {
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int result = 0;

  template <class F>
  explicit EngineThread(F body) {
    thread = std::thread([this, body = std::move(body)]() mutable {
      int rc = body();
      std::lock_guard lock(mu);
      result = rc;
      done = true;
      cv.notify_all();
    });
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done; });
  }
  // The body's result once it has ended; nothing while it runs.
  std::optional<int> ended() {
    std::lock_guard lock(mu);
    return done ? std::optional<int>(result) : std::nullopt;
  }
  ~EngineThread() {
    if (thread.joinable()) thread.join();
  }
};

struct ControlState {
  std::recursive_mutex mu;  // one command at a time
  std::unique_ptr<EngineThread> client;
  std::unique_ptr<EngineThread> server;
  uint32_t server_port = 0;
  std::string stored_client;
  ClientArgs client_args;  // the edge gets a copy; replaced only by the next accepted start
  // Why the last start of each engine left it stopped; emptied by its next start or stop.
  std::string server_failure, client_failure;
};

// Longest names a client start accepts: the community fills the protocol's 16-byte field; a
// longer one would be cut and join another community.
constexpr size_t kMaxCommunityBytes = 16;
constexpr size_t kMaxClientNameBytes = 255;

ControlState& state() {
  static ControlState s;
  return s;
}

// Reads an integer like "%i" (decimal, 0x hexadecimal, leading-zero octal); def when none.
long parse_int(const std::string& text, long def) {
  const char* p = text.c_str();
  char* end = nullptr;
  long v = std::strtol(p, &end, 0);
  return end == p ? def : v;
}

const XMLElement* find_child(const XMLElement& e, std::string_view name) {
  for (const auto& c : e.GetChildren())
    if (c->GetElementName() == name) return c.get();
  return nullptr;
}

std::string attribute(const XMLElement& e, std::string_view name) {
  for (size_t i = 0; i < e.GetVariablesNum(); ++i)
    if (e.GetVariableRef(i).GetName() == name) return e.GetVariableRef(i).GetValue();
  return {};
}

// The "a" attribute of the option element name inside "server".
std::string option(const XMLElement& root, std::string_view name) {
  const XMLElement* server = find_child(root, "server");
  const XMLElement* opt = server ? find_child(*server, name) : nullptr;
  return opt ? attribute(*opt, "a") : std::string();
}

// Engines that ended by themselves (a start that failed: port taken, no adapter) are stopped
// engines: their threads are joined, the status no longer shows them, the next start works,
// and the reason stays for the status to tell.
void reap_ended_engines() {
  ControlState& s = state();
  if (s.server) {
    if (auto rc = s.server->ended()) {
      s.server_failure = *rc != 0
                             ? "UDP port " + std::to_string(s.server_port) + " or the management port " +
                                   std::to_string(kDefaultManagementPort) + " could not be opened (in use?)"
                             : "the server ended by itself (see the log)";
      traceEvent(TRACE_WARNING, "server not running: %s", s.server_failure.c_str());
      s.server.reset();
      s.server_port = 0;
    }
  }
  if (s.client) {
    if (auto rc = s.client->ended()) {
      if (*rc == 0)
        s.client_failure = "the client ended by itself (see the log)";
      else if (engine_hooks().adapter().instance_id.empty())
        s.client_failure = "no adapter in use (cvpn driver start)";
      else
        s.client_failure = "the adapter could not be opened or the client's socket failed (see the log)";
      traceEvent(TRACE_WARNING, "client not running: %s", s.client_failure.c_str());
      s.client.reset();
      s.stored_client.clear();
      ClientRunState = kClientStop;
    }
  }
}

void start_server(const XMLElement& root) {
  ControlState& s = state();
  if (s.server) return;
  long port = parse_int(option(root, "port"), kDefaultSupernodePort);
  if (port == 0) port = kDefaultSupernodePort;
  s.server_port = static_cast<uint16_t>(port);
  s.server_failure.clear();
  ServerStopEvent.reset();
  uint16_t p = static_cast<uint16_t>(s.server_port);
  auto run = engine_hooks().run_supernode;
  s.server =
      std::make_unique<EngineThread>([run, p] { return run(p, kDefaultManagementPort, ServerStopEvent); });
}

void stop_server() {
  ControlState& s = state();
  s.server_failure.clear();
  if (!s.server) return;
  ServerStopEvent.set();
  s.server.reset();  // joins
  s.server_port = 0;
}

void start_dhcp(const XMLElement& root) {
  if (engine_hooks().dhcp_active()) return;
  uint8_t a[4];
  if (parse_ipv4(attribute(root, "i").c_str(), a) &&
      !(a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255))
    DhcpNetwork.set({a[0], a[1], a[2], 0});
  engine_hooks().start_dhcp();
}

void start_client(const XMLElement& root) {
  ControlState& s = state();
  if (s.client) return;
  s.client_failure.clear();
  const std::string community = option(root, "lan"), name = option(root, "name");
  if (community.size() > kMaxCommunityBytes || name.size() > kMaxClientNameBytes) {
    s.client_failure =
        community.size() > kMaxCommunityBytes
            ? "the community name is longer than " + std::to_string(kMaxCommunityBytes) + " bytes"
            : "the client name is longer than " + std::to_string(kMaxClientNameBytes) + " bytes";
    traceEvent(TRACE_WARNING, "client not started: %s", s.client_failure.c_str());
    return;
  }
  ClientStopEvent.reset();
  s.stored_client = root.Serialize();
  ClientArgs& a = s.client_args;
  a.port = static_cast<uint16_t>(parse_int(option(root, "port"), kDefaultSupernodePort));
  a.host = option(root, "ip");
  a.name = name;
  a.password = option(root, "password");
  a.community = community;
  a.static_address = option(root, "sip");
  a.netmask = "255.255.255.0";
  const std::string& sip = a.static_address;
  a.dhcp = sip.empty() || sip == "0.0.0.0" || sip == "DHCP" || sip == "dhcp";
  ClientRunState = kClientRun;
  auto run = engine_hooks().run_edge;
  s.client = std::make_unique<EngineThread>([run, args = a] { return run(args); });
}

void com_command(const std::string& command, const XMLElement& root) {
  bool machine = command.size() < 3 || command.compare(command.size() - 2, 2, "cr") != 0;
  bool add = command.rfind("comregister", 0) == 0;
  engine_hooks().com_register(attribute(root, "clsid"), machine, add);
}

std::string status_command(const std::string& command, const XMLElement& root) {
  std::string reply = BuildStatusReply();
  if (command == "statusclip" && engine_hooks().clipboard) engine_hooks().clipboard(reply);
  if (command == "statusfile") engine_hooks().save_status_file(attribute(root, "f"), reply);
  return reply;
}

}  // namespace

std::string BuildStatusReply() {
  ControlState& s = state();
  std::lock_guard lock(s.mu);
  reap_ended_engines();
  EngineHooks& hooks = engine_hooks();
  XML3::XML doc;
  XMLElement& root = *doc.GetRootElement();

  XMLElement server("server");
  server.AddVariable("value", std::to_string(s.server_port));
  server.AddVariable("dhcp", std::to_string(hooks.dhcp_socket()));
  auto net = DhcpNetwork.get();
  for (int i = 0; i < 4; ++i) server.AddVariable("dhcp" + std::to_string(i + 1), std::to_string(net[i]));
  // Set while the DHCP server runs on an adapter without a.b.c.1, the router its replies name.
  if (std::string warning = dhcp_address_warning(); !warning.empty())
    server.AddVariable("dhcpwarning", warning);
  root.AddElement(std::move(server));

  XML3::XML client;
  if (!s.stored_client.empty() && client.Parse(s.stored_client) == XML3::XML_ERROR::OK)
    root.AddElement(*client.GetRootElement());
  else
    root.AddElement(XMLElement());

  AdapterFields dn = hooks.adapter();
  XMLElement dn_el("dn");
  dn_el.AddVariable("cpname", dn.connection_name);
  dn_el.AddVariable("guid", dn.class_guid);
  dn_el.AddVariable("guidfh", dn.adapter_guid);
  dn_el.AddVariable("iid", dn.instance_id);
  dn_el.AddVariable("name", dn.friendly_name);
  root.AddElement(std::move(dn_el));

  auto peers_el = root.AddElement("peers");
  // An engine is "running" once its loop has started (it shows its peers), "starting" before.
  std::optional<PeerList> server_peers, edge_peers;
  if (s.server) server_peers = hooks.supernode_peers();
  if (s.client) edge_peers = hooks.edge_peers();
  const std::optional<PeerList>& peers = s.server ? server_peers : edge_peers;
  if (peers && !peers->empty()) {
    std::vector<PeerRecord> records;
    export_peers(*peers_el, records, *peers);
  }

  // Added after the design's four elements: each engine's state and why a start left it stopped.
  auto engine_state = [](bool thread, const std::optional<PeerList>& shown) {
    return !thread ? "stopped" : shown ? "running" : "starting";
  };
  XMLElement state_el("state");
  state_el.AddVariable("server", engine_state(s.server != nullptr, server_peers));
  state_el.AddVariable("serverwhy", s.server_failure);
  state_el.AddVariable("client", engine_state(s.client != nullptr, edge_peers));
  state_el.AddVariable("clientwhy", s.client_failure);
  root.AddElement(std::move(state_el));
  return doc.Serialize();
}

void StopClient() {
  ControlState& s = state();
  std::lock_guard lock(s.mu);
  ClientStopEvent.set();
  ClientRunState = kClientStop;
  if (s.client) {
    for (int i = 0; i < 100 && ClientRunState.load() != kClientReaderEnded &&
                    !s.client->wait_for(std::chrono::milliseconds(0));
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!s.client->wait_for(std::chrono::milliseconds(5000)))
      traceEvent(TRACE_ERROR, "Client thread still running 15 s after the stop request; waiting for it");
    s.client.reset();  // joins: the edge's stop always completes
  }
  ClientRunState = kClientStop;
}

std::string ExecuteCommand(const std::string& command_text) {
  ControlState& s = state();
  std::lock_guard lock(s.mu);
  XML3::XML doc;
  // A document that does not parse completely does nothing, rather than run on what was read.
  if (doc.Parse(command_text) != XML3::XML_ERROR::OK) return {};
  const XMLElement& root = *doc.GetRootElement();
  const std::string& command = root.GetElementName();
  EngineHooks& hooks = engine_hooks();
  reap_ended_engines();

  if (command == "portableoff") PortableOffRequested = true;
  if (command == "status" || command == "statusclip" || command == "statusfile")
    return status_command(command, root);
  if (command == "startserver") start_server(root);
  if (command == "stopserver") stop_server();
  if (command == "startdhcp") start_dhcp(root);
  if (command == "stopdhcp" && hooks.dhcp_active()) hooks.stop_dhcp();
  if (command == "comregister" || command == "comunregister" || command == "comregistercr" ||
      command == "comunregistercr")
    com_command(command, root);
  bool adapter_in_use = !hooks.adapter().instance_id.empty();
  if (command == "opendriver" && !adapter_in_use) hooks.open_driver(attribute(root, "cfgfile"));
  if (command == "startdriver" && !adapter_in_use) hooks.start_driver(attribute(root, "i"));
  if (command == "stopdriver" && adapter_in_use) hooks.stop_driver();
  if (command == "stopclient") s.client_failure.clear();
  if (command == "stopclient" && s.client) {
    StopClient();
    s.stored_client.clear();
  }
  if (command == "startclient") start_client(root);
  return {};
}

void StopAllEngines() {
  ControlState& s = state();
  std::lock_guard lock(s.mu);
  if (s.client) {
    StopClient();
    s.stored_client.clear();
  }
  stop_server();
  if (engine_hooks().dhcp_active()) engine_hooks().stop_dhcp();
}

}  // namespace cvpn::control
