#include "control/local_addresses.h"

#include "control/wide_text.h"
#include "engine/device.h"
#include "engine/lan_state.h"
#include "engine/trace.h"
#include "platform/tap_admin.h"

namespace cvpn::control {

namespace {

// Link-local IPv4 (169.254.0.0/16), link-local IPv6 (fe80::/10) and Teredo (2001:0::/32)
// addresses are of no use to the user. Judged by the bytes: as text, "10.169.254.1" contains
// "169.254." and "fe8::1" starts like a link-local address.
bool usable(const platform::IpAddress& a) {
  const auto& b = a.bytes;
  if (a.family == 4) return !(b[0] == 169 && b[1] == 254);
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;
  return !(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0);
}

}  // namespace

std::wstring ListLocalAddresses(std::vector<std::wstring>& addresses, std::string_view status_adapter_guid) {
  std::error_code err;
  auto interfaces = platform::list_interface_addresses(err);
  if (err) {
    traceEvent(TRACE_ERROR, "Cannot list the local addresses: %s", err.message().c_str());
    return {};
  }
  // The device layer's copy of the adapter GUID: the window thread may ask while another
  // thread changes the record.
  std::string guid = adapter_guid_text();
  if (guid.empty()) guid = status_adapter_guid;
  std::string tap_name;
  if (!guid.empty()) tap_name = platform::find_tap_by_guid(guid, err);

  std::wstring tap_address;
  for (const auto& itf : interfaces) {
    if (itf.loopback) continue;
    for (const auto& a : itf.addresses) {
      if (!usable(a)) continue;
      addresses.push_back(Utf8ToWide(a.text));
      if (a.family == 4 && tap_address.empty() && !tap_name.empty() && itf.name == tap_name) {
        tap_address = addresses.back();
        LocalAdapterAddress.set({itf.hardware_address, a.text});
      }
    }
  }
  return tap_address;
}

}  // namespace cvpn::control
