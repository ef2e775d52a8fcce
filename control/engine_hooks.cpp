/*
 * Builds the table of std::function hooks through which the command dispatcher reaches the
 * supernode and edge loops, their peer lists, the DHCP server, the adapter record, the driver
 * commands, automation registration and status-file saving, and keeps one process-wide copy of it.
 * real_engine_hooks returns a fresh table on every call, so a test can assign it back over
 * engine_hooks() after installing recorders. engine_hooks hands out a mutable reference that
 * callers overwrite hook by hook.
 */
#include "control/engine_hooks.h"

#include "control/adapter_record.h"
#include "control/com_registration.h"
#include "control/driver_commands.h"
#include "engine/dhcp.h"
#include "engine/edge.h"
#include "engine/sn.h"
#include "xml/xml.h"

namespace cvpn::control {

EngineHooks real_engine_hooks() {
  EngineHooks h;
  h.run_supernode = [](uint16_t port, uint16_t mgmt, platform::Event& stop) {
    return sn_main(port, mgmt, stop);
  };
  h.run_edge = [](const ClientArgs& a) {
    // With dhcp set, the static address is passed as null, which makes the edge take its address
    // by DHCP; the c_str pointers stay valid because a outlives the call.
    return RunEdge(a.host.c_str(), a.port, a.dhcp ? nullptr : a.static_address.c_str(), a.password.c_str(),
                   a.community.c_str(), a.netmask.c_str(), a.name.c_str());
  };
  h.supernode_peers = []() -> std::optional<PeerList> {
    auto snap = snapshot_running_supernode();
    if (!snap) return std::nullopt;
    return std::move(snap->edges);
  };
  h.edge_peers = []() -> std::optional<PeerList> {
    auto snap = snapshot_running_edge();
    if (!snap) return std::nullopt;
    return std::move(snap->known_peers);
  };
  h.start_dhcp = [] { return StartDhcpServer(); };
  h.stop_dhcp = [] { return StopDhcpServer(); };
  h.dhcp_active = [] { return DhcpServerActive(); };
  h.dhcp_socket = [] { return DhcpSocket.load(); };
  h.adapter = [] {
    const AdapterRecord& r = AdapterInUse();
    return AdapterFields{r.Utf8(AdapterField::connection_name), r.Utf8(AdapterField::class_guid),
                         r.Utf8(AdapterField::adapter_guid), r.Utf8(AdapterField::instance_id),
                         r.Utf8(AdapterField::friendly_name)};
  };
  h.open_driver = [](const std::string& file) { OpenDriver(file); };
  h.start_driver = [](const std::string& id) { return StartDriverCommand(id); };
  h.stop_driver = [] { StopDriver(); };
  h.com_register = [](const std::string& clsid, bool machine, bool add) {
    SetComClassId(clsid);
    auto scope = machine ? RegistrationScope::Machine : RegistrationScope::User;
    add ? RegisterServer(scope) : UnregisterServer(scope);
  };
  h.save_status_file = [](const std::string& path, const std::string& reply) {
    XML3::XML doc;
    // A reply that does not parse leaves the file untouched.
    if (doc.Parse(reply) == XML3::XML_ERROR::OK) doc.Save(path.c_str());
  };
  return h;
}

EngineHooks& engine_hooks() {
  static EngineHooks hooks = real_engine_hooks();
  return hooks;
}

}  // namespace cvpn::control
