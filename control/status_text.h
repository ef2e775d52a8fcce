// The status text: a status request to the service, turned into the lines the window and
// "cvpn status" show, and the process-wide status cache that keeps what the last reply said.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cvpn::control {

// One peer of the last status reply (the attributes of its "peer" element).
struct StatusPeer {
  std::string community;  // c
  std::string remote;     // rip
  std::string lan;        // lip
  std::string mac;        // mac (Base64 text)
  std::string last_seen;  // ls
};

struct StatusCache {
  uint32_t server_port = 0;
  bool dhcp_running = false;
  std::array<uint8_t, 4> dhcp_network{10, 20, 30, 0};
  std::wstring client_host;
  uint32_t client_port = 0;
  std::wstring client_static_address;  // empty when the client takes its address from DHCP
  std::wstring adapter_guid, instance_id, connection_name;
  std::wstring tap_address;
  std::vector<uint8_t> tap_mac;
  std::vector<StatusPeer> peers;  // kept in run mode 0 only
};

// A copy of the cache; safe from any thread.
StatusCache GetStatusCache();

// Sends a status request (with reply) and renders the reply: the simple form (server and
// client lines) or the advanced one (service, automation, driver, server, DHCP, client).
// Fills the status cache and copies the reply's DHCP network into this process's DhcpNetwork.
std::wstring RenderStatusText(bool advanced);

// The same for a reply already at hand (an empty or malformed one renders as nothing running).
std::wstring RenderStatusReply(const std::string& reply, bool advanced);

// Starts the window's one-shot 5000 ms refresh timer; RenderStatusText calls it while a
// connected client still lacks its address, a few times at most.
void SetRefreshTimerStarter(std::function<void()> start);

// The machine's external address, shown in the server line; while it is empty (no address
// endpoint, no answer) the line shows this machine's first IPv4 address outside the loopback
// and the virtual adapter.
void SetExternalAddressSource(std::function<std::string()> source);

// After a start or stop verb: one line that says, from a status reply, what now runs of engine
// ("server", "client", "dhcp" or "driver"), or why not. settled is false while the engine is
// still starting (or has not yet stopped), so that the caller may ask again.
std::string VerbOutcomeLine(const std::string& engine, bool start, const std::string& reply, bool& settled);

// Back to the initial cache, retry counters and hooks (tests).
void ResetStatusText();

}  // namespace cvpn::control
