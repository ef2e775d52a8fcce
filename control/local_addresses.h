// The machine's own IP addresses, and the address of the adapter in use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cvpn::control {

// Appends the machine's usable IP addresses as text (no loopback interface, no 169.254.0.0/16,
// fe80::/10 or 2001:0::/32 address) and returns the first usable IPv4 address of the adapter
// in use, or, while none is in use, of the adapter whose GUID is status_adapter_guid (the one
// the last status reply named). That adapter's hardware address and IPv4 text are stored in
// LocalAdapterAddress. Empty when there is no such address.
std::wstring ListLocalAddresses(std::vector<std::wstring>& addresses,
                                std::string_view status_adapter_guid = {});

}  // namespace cvpn::control
