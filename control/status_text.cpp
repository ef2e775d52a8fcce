/*
 * Turns the XML reply of a status request into status text and keeps what it learned in one
 * process-wide cache guarded by a mutex. RenderStatusReply copies the cache and both hooks under
 * the lock. It then fills and renders the copy without the lock, because rendering queries local
 * addresses, registrations and the service, and finally stores the copy back. Two concurrent
 * renders therefore both start from the stored cache, and the last to store wins. A render that
 * wants a refresh takes one retry from a per-form counter and calls the timer hook after releasing
 * the lock. VerbOutcomeLine reads the same reply format on its own, without the cache.
 */
#include "control/status_text.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "control/com_registration.h"
#include "control/command_exchange.h"
#include "control/local_addresses.h"
#include "control/run_mode.h"
#include "control/wide_text.h"
#include "engine/lan_state.h"
#include "platform/named_objects.h"
#include "xml/xml.h"

namespace cvpn::control {
namespace {

using XML3::XMLElement;

// Each form re-renders at most three times over the process's life; only ResetStatusText restores
// the counters.
constexpr int kRetries = 3;

// `mu` guards all three fields. The hooks are copied out under it and called outside it, so a hook
// may itself call GetStatusCache without deadlocking on the non-recursive mutex.
struct StatusState {
  std::mutex mu;
  StatusCache cache;
  std::function<void()> start_refresh_timer;
  std::function<std::string()> external_address;
};

// The function-local static is built on first use, whatever order other files initialise in.
StatusState& state() {
  static StatusState s;
  return s;
}

// Re-renders after a client connected, each counter never reset: the simple form while its
// counter lasts, the advanced form while the adapter address is still missing.
std::atomic<int> simple_retries{kRetries};
std::atomic<int> advanced_retries{kRetries};

// Returns the first child with that name. A null element yields null, so lookups can be chained
// without checks in between.
const XMLElement* find_child(const XMLElement* e, std::string_view name) {
  if (!e) return nullptr;
  for (const auto& c : e->GetChildren())
    if (c->GetElementName() == name) return c.get();
  return nullptr;
}

// A missing element and a missing attribute both give empty text, which to_number reads as 0.
std::string attribute(const XMLElement* e, std::string_view name) {
  if (!e) return {};
  for (size_t i = 0; i < e->GetVariablesNum(); ++i)
    if (e->GetVariableRef(i).GetName() == name) return e->GetVariableRef(i).GetValue();
  return {};
}

// Like "%i": decimal, 0x hexadecimal, leading-zero octal; 0 when the text holds no number.
unsigned long long to_number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

// The "a" attribute of an option of the stored client command.
std::string client_option(const XMLElement* client, std::string_view name) {
  // Reads one level down. For example, `<startclient><server><port
  // a="7654"/></server></startclient>` with name "port" gives "7654".
  return attribute(find_child(find_child(client, "server"), name), "a");
}

// Fills the cache from the reply; the simple form reads only the adapter GUID of "dn".
void fill_cache(const XMLElement& root, bool advanced, StatusCache& c) {
  const XMLElement* server = find_child(&root, "server");
  // The port and DHCP flag are overwritten even without a server element, so an empty reply makes
  // them 0 and false. Example: value="7654" dhcp="1" gives port 7654 and DHCP running.
  c.server_port = static_cast<uint32_t>(to_number(attribute(server, "value")));
  c.dhcp_running = to_number(attribute(server, "dhcp")) != 0;
  // Only a reply that carries the network replaces it: a failed request must not zero the
  // network this process's DHCP server would use.
  if (server) {
    for (int i = 0; i < 4; ++i)
      c.dhcp_network[i] = static_cast<uint8_t>(to_number(attribute(server, "dhcp" + std::to_string(i + 1))));
    DhcpNetwork.set(c.dhcp_network);
  }
  const XMLElement* client = find_child(&root, "startclient");
  c.client_host = Utf8ToWide(client_option(client, "ip"));
  c.client_port = static_cast<uint32_t>(to_number(client_option(client, "port")));
  // Cleared first, so a static address survives only when this reply's "dhcp" option reads exactly
  // 1. A missing option reads as 0 and leaves it empty.
  c.client_static_address.clear();
  if (to_number(client_option(client, "dhcp")) == 1)
    c.client_static_address = Utf8ToWide(client_option(client, "sip"));
  const XMLElement* dn = find_child(&root, "dn");
  // The GUID is read in both forms because both renderers look up the adapter's address by it. The
  // simple form keeps instance_id and connection_name from the previous cache.
  c.adapter_guid = Utf8ToWide(attribute(dn, "guidfh"));
  if (advanced) {
    c.instance_id = Utf8ToWide(attribute(dn, "iid"));
    c.connection_name = Utf8ToWide(attribute(dn, "cpname"));
  }
}

// The peer list, kept for the window of a process whose engines run in the service. A reply
// without peers empties it, so peers that left do not linger.
void fill_peers(const XMLElement& root, StatusCache& c) {
  c.peers.clear();
  const XMLElement* peers = find_child(&root, "peers");
  if (!peers) return;
  // Every child of "peers" becomes a peer, whatever its element name. Missing attributes become
  // empty strings.
  for (const auto& p : peers->GetChildren())
    c.peers.push_back({attribute(p.get(), "c"), attribute(p.get(), "rip"), attribute(p.get(), "lip"),
                       attribute(p.get(), "mac"), attribute(p.get(), "ls")});
}

// Looks up the adapter's own address (this also records it in LocalAdapterAddress).
void find_tap_address(StatusCache& c) {
  std::vector<std::wstring> all;
  // ListLocalAddresses fills `all` and returns the address of the adapter with that GUID, or
  // empty.
  c.tap_address = ListLocalAddresses(all, WideToUtf8(c.adapter_guid));
  c.tap_mac.clear();
  // The hardware address is read only after an address was found, because the lookup above is what
  // records LocalAdapterAddress.
  if (!c.tap_address.empty()) c.tap_mac = LocalAdapterAddress.get().hardware_address;
}

// Where clients reach this machine without an external address: its first IPv4 address that
// is neither loopback nor the virtual adapter's own.
std::string own_address(const StatusCache& c) {
  std::vector<std::wstring> all;
  std::wstring tap = ListLocalAddresses(all, WideToUtf8(c.adapter_guid));
  // A colon marks an IPv6 address, which is skipped. With no other address the result is empty,
  // and the server line then shows nothing before the port.
  for (const std::wstring& a : all)
    if (a.find(L':') == std::wstring::npos && a != tap) return WideToUtf8(a);
  return {};
}

std::wstring server_line(const StatusCache& c, const std::string& external) {
  const std::string host = external.empty() ? own_address(c) : external;
  return L"Server running, connect clients to " + Utf8ToWide(host) + L":" + std::to_wstring(c.server_port) +
         L"\r\n";
}

std::wstring client_lines(const StatusCache& c) {
  return L"Client connected to " + c.client_host + L":" + std::to_wstring(c.client_port) +
         L"\r\nIP Address: " + c.tap_address + L"\r\n";
}

// Takes one retry when any is left.
bool take_retry(std::atomic<int>& counter) {
  int left = counter.load();
  // compare_exchange_weak reloads `left` on failure, so concurrent callers never drive the counter
  // below zero, and each call takes at most one retry. Starting from 3, three calls return true
  // and later ones return false.
  while (left > 0)
    if (counter.compare_exchange_weak(left, left - 1)) return true;
  return false;
}

// Whether a service answers under the current names: a command-line process that found none
// ran its status request itself and must not claim a running service.
bool service_present() {
  platform::NamedEvent request;
  std::error_code err = request.open(BuildExchangeNames().request_event);
  // Only "no such file" counts as absent; any other error opening the event, such as denied
  // access, still reports a running service.
  return err != std::errc::no_such_file_or_directory;
}

std::wstring com_line(RegistrationScope scope, const wchar_t* who) {
  std::string path;
  // IsServerRegistered returns 0 when registered and fills `path`.
  if (IsServerRegistered(scope, &path) == 0)
    return std::wstring(who) + L" COM server registered at " + Utf8ToWide(path) + L"\r\n";
  return std::wstring(who) + L" COM server not registered.\r\n";
}

std::wstring render_simple(StatusCache& c, const std::string& external, bool& retry) {
  std::wstring text;
  // The simple form always has three lines: an empty line stands for the missing server line, and
  // two line breaks stand for the two client lines.
  text += c.server_port == 0 ? std::wstring(L"\r\n") : server_line(c, external);
  if (c.client_host.empty()) {
    text += L"\r\n\r\n";
  } else {
    find_tap_address(c);
    text += client_lines(c);
    // The simple form asks for a refresh on every render with a connected client while its counter
    // lasts, even once the address is known.
    retry = take_retry(simple_retries);
  }
  return text;
}

std::wstring render_advanced(StatusCache& c, const std::string& external, bool& retry) {
  std::wstring text;
  // A nonzero run mode means the engines run in this portable process, so the service is not
  // asked.
  if (RunMode() != 0)
    text = L"Portable Service running.\r\n";
  else
    text = service_present() ? L"Service running.\r\n" : L"Service not running.\r\n";
  text += com_line(RegistrationScope::Machine, L"Global");
  text += com_line(RegistrationScope::User, L"User");
  if (c.adapter_guid.empty())
    text += L"Driver not installed.\r\n";
  else
    text += L"Driver installed. Instance: {" + c.adapter_guid + L"," + c.instance_id + L"," +
            c.connection_name + L"}\r\n";
  text += c.server_port == 0 ? std::wstring(L"Server not running.\r\n") : server_line(c, external);
  if (!c.dhcp_running)
    text += L"DHCP not running.\r\n";
  else
    text += L"DHCP Running: " + std::to_wstring(c.dhcp_network[0]) + L"." +
            std::to_wstring(c.dhcp_network[1]) + L"." + std::to_wstring(c.dhcp_network[2]) + L".*.\r\n";
  if (c.client_host.empty()) {
    text += L"Client not connected.\r\n";
  } else {
    find_tap_address(c);
    text += client_lines(c);
    // Unlike the simple form, the advanced form asks for a refresh only while the client's adapter
    // address is still missing.
    if (c.tap_address.empty()) retry = take_retry(advanced_retries);
  }
  return text;
}

}  // namespace

StatusCache GetStatusCache() {
  std::lock_guard lock(state().mu);
  return state().cache;
}

std::wstring RenderStatusReply(const std::string& reply, bool advanced) {
  XML3::XML doc;
  // The parse outcome is not checked; every lookup below tolerates a root without the expected
  // children.
  doc.Parse(reply);
  const XMLElement& root = *doc.GetRootElement();
  StatusState& s = state();
  std::function<void()> start_timer;
  std::function<std::string()> external_address;
  StatusCache c;
  {
    std::lock_guard lock(s.mu);
    c = s.cache;
    start_timer = s.start_refresh_timer;
    external_address = s.external_address;
  }
  // The external address hook runs after the lock is released, like the timer hook below.
  const std::string external = external_address ? external_address() : std::string();
  fill_cache(root, advanced, c);
  bool retry = false;
  std::wstring text = advanced ? render_advanced(c, external, retry) : render_simple(c, external, retry);
  // Outside run mode 0, the peer list carried over from the previous cache stays as it was.
  if (RunMode() == 0) fill_peers(root, c);
  {
    std::lock_guard lock(s.mu);
    // The whole copy replaces the cache, including anything another render stored in the meantime.
    s.cache = std::move(c);
  }
  if (retry && start_timer) start_timer();
  return text;
}

std::wstring RenderStatusText(bool advanced) {
  std::string reply;
  // The send's error code is ignored; the reply then stays empty.
  SendCommand("\n<status>\n</status>\n", true, reply);  // a failure renders as nothing running
  return RenderStatusReply(reply, advanced);
}

std::string VerbOutcomeLine(const std::string& engine, bool start, const std::string& reply, bool& settled) {
  // `settled` starts true, so every early return and the driver branch count as final.
  settled = true;
  XML3::XML doc;
  if (reply.empty() || doc.Parse(reply) != XML3::XML_ERROR::OK)
    return "The service's status is not available.";
  const XMLElement* root = doc.GetRootElement().get();
  const XMLElement* server = find_child(root, "server");
  // Without a state element, the server state falls back to the port and the client state to the
  // presence of "startclient".
  const XMLElement* state = find_child(root, "state");  // absent in a reply from an older service
  auto why = [](const std::string& reason) {
    return reason.empty() ? std::string(" (see the log)") : ": " + reason;
  };

  if (engine == "server") {
    const std::string port = attribute(server, "value");
    // Example: no state element and value="0" give "stopped", so stopping the server settles with
    // "Server stopped.".
    std::string now = state ? attribute(state, "server") : (to_number(port) != 0 ? "running" : "stopped");
    if (!start) {
      settled = now == "stopped";
      return settled ? "Server stopped." : "Server still running on UDP port " + port + ".";
    }
    if (now == "running") return "Server running on UDP port " + port + ".";
    if (now == "starting") {
      settled = false;
      return "Server starting on UDP port " + port + ", not yet serving.";
    }
    // `why` turns an empty reason into " (see the log)". A serverwhy of "port in use" gives
    // "Server not running: port in use.".
    return "Server not running" + why(attribute(state, "serverwhy")) + ".";
  }
  if (engine == "client") {
    const XMLElement* client = find_child(root, "startclient");
    const std::string host = client_option(client, "ip"), port = client_option(client, "port");
    std::string now = state ? attribute(state, "client") : (client ? "running" : "stopped");
    if (!start) {
      settled = now == "stopped";
      return settled ? "Client stopped." : "Client still running.";
    }
    if (now == "running")
      return "Client running: server " + host + ":" + port + ", community " + client_option(client, "lan") +
             ".";
    if (now == "starting") {
      settled = false;
      return "Client starting: server " + host + ":" + port + ", not yet connected.";
    }
    return "Client not running" + why(attribute(state, "clientwhy")) + ".";
  }
  if (engine == "dhcp") {
    bool running = to_number(attribute(server, "dhcp")) != 0;
    // DHCP settles only when its flag matches the requested state, so a DHCP server that is still
    // running after "stop" lets the caller ask again.
    settled = running == start;
    if (!start) return running ? "DHCP server still running." : "DHCP server stopped.";
    return running ? "DHCP server running for " + attribute(server, "dhcp1") + "." +
                         attribute(server, "dhcp2") + "." + attribute(server, "dhcp3") + ".*."
                   : "DHCP server not running (see the log).";
  }
  if (engine == "driver") {
    const XMLElement* dn = find_child(root, "dn");
    const std::string name = attribute(dn, "cpname"), guid = attribute(dn, "guidfh");
    // The adapter counts as in use exactly when "dn" has a non-empty "iid". The driver outcome
    // always settles.
    bool in_use = !attribute(dn, "iid").empty();
    if (!start)
      return in_use ? "Adapter " + name + " still in use (held open by the client?)." : "No adapter in use.";
    return in_use ? "Adapter in use: " + name + " " + guid + "." : "No adapter in use (see the log).";
  }
  // Any other engine gives an empty line, which print_outcome does not print.
  return {};
}

void SetRefreshTimerStarter(std::function<void()> start) {
  std::lock_guard lock(state().mu);
  state().start_refresh_timer = std::move(start);
}

void SetExternalAddressSource(std::function<std::string()> source) {
  std::lock_guard lock(state().mu);
  state().external_address = std::move(source);
}

void ResetStatusText() {
  std::lock_guard lock(state().mu);
  state().cache = StatusCache{};
  state().start_refresh_timer = nullptr;
  state().external_address = nullptr;
  // The retry counters are reset here as well, although they live outside the guarded state.
  simple_retries = kRetries;
  advanced_retries = kRetries;
}

}  // namespace cvpn::control
