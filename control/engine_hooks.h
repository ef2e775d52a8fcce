// What the command dispatcher starts and asks: the engines, the adapter in use, the automation
// registration and the clipboard. Real ones by default; tests and the fuzz target install
// recorders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/peers.h"
#include "platform/event.h"

namespace cvpn::control {

struct ClientArgs {
  std::string host, name, static_address, netmask, password, community;
  uint16_t port = 0;
  bool dhcp = false;  // no static address: the edge's address comes from DHCP
};

// The adapter in use, as the status reply's "dn" element shows it (narrow copies).
struct AdapterFields {
  std::string connection_name, class_guid, adapter_guid, instance_id, friendly_name;
};

struct EngineHooks {
  // Thread bodies: the supernode runs until stop is set; the edge until ClientRunState leaves 1.
  std::function<int(uint16_t port, uint16_t mgmt_port, platform::Event& stop)> run_supernode;
  std::function<int(const ClientArgs& args)> run_edge;
  // The running supernode's edges; nothing when its loop is not running.
  std::function<std::optional<PeerList>()> supernode_peers;
  // The running edge's known peers; nothing when no edge runs.
  std::function<std::optional<PeerList>()> edge_peers;

  std::function<bool()> start_dhcp;  // with the network already in DhcpNetwork
  std::function<bool()> stop_dhcp;
  std::function<bool()> dhcp_active;
  std::function<uint64_t()> dhcp_socket;

  // Adapter management: the adapter in use, adopting the recorded one, installing or reusing
  // one, releasing it.
  std::function<AdapterFields()> adapter;
  std::function<void(const std::string& settings_file)> open_driver;
  std::function<int(const std::string& instance_id)> start_driver;  // 0 reused, 1 installed, else failed
  std::function<void()> stop_driver;

  // Automation registration for all users (machine) or the current user.
  std::function<void(const std::string& clsid, bool machine, bool add)> com_register;
  // Saves the status reply document to a file (statusfile).
  std::function<void(const std::string& path, const std::string& reply)> save_status_file;
  // Puts the status text on the clipboard; none: statusclip only answers.
  std::function<void(const std::string& text)> clipboard;
};

// The hooks ExecuteCommand uses; starts as the real engines.
EngineHooks& engine_hooks();
// The real engines (to restore after a test).
EngineHooks real_engine_hooks();

}  // namespace cvpn::control
