// The TAP-Windows adapters present on this machine, as the system's device and network
// configuration records describe them.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace cvpn::platform::win32_detail {

struct TapAdapterInfo {
  std::string instance_id;   // the device's instance id
  std::string adapter_guid;  // the network configuration id: the device path's GUID
  std::string alias;         // the adapter id we gave it at install; empty for others' adapters
  std::string connection;    // the connection name
};

// Every present device whose first hardware id is tap0901, in the order the system lists them.
std::vector<TapAdapterInfo> list_tap_adapters(std::error_code& err);

// The adapter known by id: its alias, its adapter GUID or its connection name (in that order
// of preference, compared without ASCII case). no_such_device when there is none.
std::error_code find_tap_adapter(const std::string& id, TapAdapterInfo& out);

// Runs the system's netsh with arguments (the command line after "netsh "): its exit status,
// -1 when it could not be started.
int run_system_netsh(const std::wstring& arguments);

}  // namespace cvpn::platform::win32_detail
