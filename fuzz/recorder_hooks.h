// Engines replaced by recorders that do nothing but keep the state the dispatcher asks about,
// for fuzz targets that drive the dispatcher with arbitrary input.
#pragma once

#include <string>

#include "control/engine_hooks.h"
#include "engine/engine_control.h"

namespace cvpn::fuzz {

inline void install_recorder_hooks() {
  using namespace cvpn::control;
  static bool dhcp = false;
  static AdapterFields adapter;
  EngineHooks& h = engine_hooks();
  h.run_supernode = [](uint16_t, uint16_t, cvpn::platform::Event&) { return 0; };
  h.run_edge = [](const ClientArgs&) {
    cvpn::ClientRunState = cvpn::kClientReaderEnded;
    return 0;
  };
  h.supernode_peers = [] { return std::optional<cvpn::PeerList>(cvpn::PeerList{}); };
  h.edge_peers = [] { return std::optional<cvpn::PeerList>(); };
  h.start_dhcp = [] { return dhcp = true; };
  h.stop_dhcp = [] { return !(dhcp = false); };
  h.dhcp_active = [] { return dhcp; };
  h.dhcp_socket = [] { return dhcp ? 5u : 0u; };
  h.adapter = [] { return adapter; };
  h.open_driver = [](const std::string& f) { adapter.instance_id = "TAP\\" + f.substr(0, 8); };
  h.start_driver = [](const std::string& i) {
    adapter.instance_id = "TAP\\" + i.substr(0, 8);
    return 0;
  };
  h.stop_driver = [] { adapter = {}; };
  h.com_register = [](const std::string&, bool, bool) {};
  h.save_status_file = [](const std::string&, const std::string&) {};
  h.clipboard = [](const std::string&) {};
}

}  // namespace cvpn::fuzz
