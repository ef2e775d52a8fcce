// The action dialogs of the main dialogs: server, client (with the known-servers file), DHCP
// and the automation registration. Each is a toggle: stop what runs, else collect options and
// start it, always through one command line.
#include <algorithm>

#include "control/wide_text.h"
#include "platform/paths.h"
#include "ui/desktop.h"
#include "ui/option_documents.h"

namespace cvpn::ui {
namespace {

using control::Utf8ToWide;
using control::WideToUtf8;

std::wstring Prefix(const std::array<uint8_t, 3>& p) {
  return std::to_wstring(p[0]) + L"." + std::to_wstring(p[1]) + L"." + std::to_wstring(p[2]);
}

// An empty word would vanish from the command line; quoted it stays a word.
std::wstring Word(const std::string& text) { return text.empty() ? L"\"\"" : Utf8ToWide(text); }

// The known-servers file: servers used before, the last port and LAN name.
struct KnownServers {
  // Full path of the known-servers file inside the documents folder given to the constructor.
  std::string path;
  XML3::XML document;

  // A file that is missing or fails to load is replaced by a fresh document. Either way the root
  // element is renamed "known".
  explicit KnownServers(const std::string& dir) : path(dir + "/" + kKnownServersFile) {
    if (document.Load(path.c_str()) != XML3::XML_ERROR::OK) document = XML3::XML();
    document.GetRootElement()->SetElementName("known");
  }
  XML3::XMLElement& root() { return *document.GetRootElement(); }
  // Collects the s attribute of each child named server, in document order. A server element
  // without s yields an empty string, since Attr reads a missing attribute as empty.
  std::vector<std::string> servers() {
    std::vector<std::string> hosts;
    for (const auto& child : root().GetChildren())
      if (child->GetElementName() == "server") hosts.push_back(Attr(*child, "s"));
    return hosts;
  }
  // Creates the folder part of path (everything before the last slash) before saving, and reports
  // only whether the save succeeded.
  bool Save() {
    platform::make_dirs(path.substr(0, path.rfind('/')));
    return document.Save(path.c_str()) == XML3::XML_ERROR::OK;
  }
};

}  // namespace

// In simple mode a running client blocks a server start; advanced mode skips that check. A running
// server (nonzero port) is stopped instead of started, and only advanced mode asks first.
void Desktop::ServerAction() {
  const control::StatusCache status = system_.Status();
  if (!status.client_host.empty() && !advanced) {
    Message(L"You are already running a client.");
    return;
  }
  if (status.server_port != 0) {
    if (advanced && !Ask(L"Stop the server?")) return;
    Run(L"server stop");
    return;
  }
  std::vector<std::wstring> addresses = system_.LocalAddresses();
  std::sort(addresses.begin(), addresses.end());
  std::string choices;
  for (const auto& a : addresses) choices += WideToUtf8(a) + ",";
  XML3::XML doc;
  doc.Parse(kServerTemplate);
  XML3::XMLElement& ip = Field(doc, "server", "ip");
  XML3::XMLElement& port = Field(doc, "server", "port");
  SetAttr(ip, "v", choices);
  // Advanced mode lets the user edit the document, and Cancel aborts. Simple mode fills the
  // answers (ta) itself: port 7654 and the first sorted address, leaving ip empty when there is
  // none.
  if (advanced) {
    if (views_.ShowPropertyDialog(doc) != kIdOk) return;
  } else {
    SetAttr(port, "ta", "7654");
    if (!addresses.empty()) SetAttr(ip, "ta", WideToUtf8(addresses.front()));
  }
  // A port answer that does not begin with a digit after spaces falls back to 7654. The interface
  // is kept in server_interface, which ClientAction offers as the host of a local server. Word
  // keeps an empty interface as "" so the port stays the fourth word.
  const unsigned port_number = ParsePort(Attr(port, "ta")).value_or(7654);
  const std::string interface = Attr(ip, "ta");
  server_interface = Utf8ToWide(interface);
  Run(L"server start " + Word(interface) + L" " + std::to_wstring(port_number));
}

// quiet lets a client start alongside a local server without the refusal message. ServerModeButton
// relies on this.
void Desktop::ClientAction(bool quiet) {
  control::StatusCache status = system_.Status();
  const bool local_server = status.server_port != 0;
  if (local_server && !advanced && !quiet) {
    Message(L"You are already running a server.");
    return;
  }
  if (!status.client_host.empty()) {
    if (advanced && !Ask(L"Stop the client?")) return;
    Run(L"client stop", L"Stopping client...");
    return;
  }
  // In advanced mode with no open adapter, the driver flow runs quietly first. If the status still
  // shows no adapter, the client is not started. Simple mode goes on without this step.
  if (advanced && status.adapter_guid.empty()) {
    DriverFlow(true);
    if (system_.Status().adapter_guid.empty()) {
      Message(L"To start the client, first install the driver.");
      return;
    }
  }
  XML3::XML doc;
  doc.Parse(kClientTemplate);
  KnownServers known(system_.DocumentsDir());
  XML3::XMLElement& name = Field(doc, "server", "name");
  XML3::XMLElement& ip = Field(doc, "server", "ip");
  XML3::XMLElement& port = Field(doc, "server", "port");
  XML3::XMLElement& mip = Field(doc, "server", "mip");
  XML3::XMLElement& lan = Field(doc, "server", "lan");
  XML3::XMLElement& password = Field(doc, "server", "password");

  const std::vector<std::string> servers = known.servers();
  if (!servers.empty() && !local_server) {
    std::string choices;
    for (const auto& s : servers) choices += s + ",";
    SetAttr(ip, "v", choices + "???");
  }
  // A saved port is reused when it parses and is nonzero; otherwise the default is 7654. A saved
  // LAN name becomes the default, and in simple mode also the answer.
  const unsigned known_port = ParsePort(Attr(known.root(), "knownport")).value_or(0);
  SetAttr(port, "a", std::to_string(known_port ? known_port : 7654));
  const std::string known_lan = Attr(known.root(), "lan");
  if (!known_lan.empty()) {
    SetAttr(lan, "a", known_lan);
    if (!advanced) SetAttr(lan, "ta", known_lan);
  }
  SetAttr(name, "a", WideToUtf8(system_.UserName().substr(0, 1000)));
  if (local_server) {
    const std::string mine = WideToUtf8(Prefix(dhcp_prefix) + L".1");
    SetAttr(mip, "a", mine);
    SetAttr(ip, "a", WideToUtf8(server_interface));
    if (!advanced) {
      SetAttr(mip, "ta", mine);
      SetAttr(ip, "ta", WideToUtf8(server_interface));
    }
  } else {
    SetAttr(mip, "a", "DHCP");
    if (!advanced) SetAttr(mip, "ta", "DHCP");
  }
  // Simple mode hides address, LAN and password, so those fields keep the answers set above.
  if (!advanced) {
    for (XML3::XMLElement* field : {&mip, &lan, &password}) SetAttr(*field, "hidden", "1");
  }
  // The dialog is skipped only in simple mode with a local server. There, unanswered fields fall
  // back below: port 7654, name "Client", LAN "VirtualLan".
  if ((advanced || !local_server) && views_.ShowPropertyDialog(doc) != kIdOk) return;

  // A nonempty host not yet listed is added as a new server element. Hosts already listed are not
  // repeated.
  const std::string host = Attr(ip, "ta");
  if (!host.empty() && std::find(servers.begin(), servers.end(), host) == servers.end())
    SetAttr(*known.root().AddElement("<server />"), "s", host);
  const unsigned port_number = ParsePort(Attr(port, "ta")).value_or(7654);
  SetAttr(known.root(), "knownport", std::to_string(port_number));
  std::string client_name = Attr(name, "ta");
  if (client_name.empty()) client_name = "Client";
  std::string address = Attr(mip, "ta");
  if (address == "DHCP" || address == "dhcp") {
    address = "0.0.0.0";
  } else if (auto bytes = ParseIpv4(address); bytes && local_server) {
    dhcp_prefix = {(*bytes)[0], (*bytes)[1], (*bytes)[2]};
  }
  const std::string secret = Attr(password, "ta");
  std::string lan_name = Attr(lan, "ta");
  if (lan_name.empty()) lan_name = "VirtualLan";
  SetAttr(known.root(), "lan", lan_name);
  // The known-servers file is written before the command runs, and a failed save is not reported.
  known.Save();
  // The client name is quoted here, and Word turns an empty host, address or LAN into "". The
  // secret is appended last, as typed.
  std::wstring line = L"client start \"" + Utf8ToWide(client_name) + L"\" " + Word(host) + L" " +
                      std::to_wstring(port_number) + L" " + Word(address) + L" " + Word(lan_name) + L" " +
                      Utf8ToWide(secret);
  Run(line);
}

// A running DHCP server is stopped. Without a running client that has a static address, simple
// mode does nothing and advanced mode asks, with No as the default.
void Desktop::DhcpAction() {
  const control::StatusCache status = system_.Status();
  if (status.dhcp_running) {
    if (advanced && !Ask(L"Stop the DHCP server?")) return;
    Run(L"dhcp stop");
    return;
  }
  if (status.client_host.empty() || status.client_static_address.empty()) {
    if (!advanced) return;
    if (!Ask(L"To start a DHCP server, you want first to start a static IP client.\r\nDo you want to start "
             L"DHCP "
             L"nevertheless?",
             false))
      return;
  }
  XML3::XML doc;
  doc.Parse(kDhcpTemplate);
  XML3::XMLElement& type = Field(doc, "dhcp", "type");
  // The proposed network is the prefix plus ".0", for example 10.20.30.0. Only advanced mode may
  // edit it, and the answer is read back from the same a attribute.
  SetAttr(type, "a", WideToUtf8(Prefix(dhcp_prefix) + L".0"));
  if (advanced && views_.ShowPropertyDialog(doc) != kIdOk) return;
  auto bytes = ParseIpv4(Attr(type, "a"));
  if (!bytes) {
    Run(L"dhcp start");
    return;
  }
  dhcp_prefix = {(*bytes)[0], (*bytes)[1], (*bytes)[2]};
  Run(L"dhcp start " + Prefix(dhcp_prefix) + L".0");
}

// Yes selects the local registration and No the global one. ComRegistered takes a machine flag,
// hence !user. A registered server is unregistered, asking first only in advanced mode; the "cr"
// verbs go with the local choice.
void Desktop::ComAction() {
  const bool user =
      views_.ShowMessageBox(L"Press YES to handle local server.\r\nPress NO to handle global server.",
                            L"Corvane VPN", kMbYesNo) == kIdYes;
  const bool registered = system_.ComRegistered(!user);
  if (registered && advanced && !Ask(L"Unregister the COM server?")) return;
  const wchar_t* verb = registered ? (user ? L"com unregistercr " : L"com unregister ")
                                   : (user ? L"com registercr " : L"com register ");
  Run(verb + Utf8ToWide(system_.ComClassId()));
}

}  // namespace cvpn::ui
