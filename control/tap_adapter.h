// The virtual adapters: finding, installing, renaming, removing and listing them.
//
// An adapter is a persistent TAP interface. Ours carry a braced adapter GUID as their alias,
// which survives renames and is what the adapter device is opened by; an interface without an
// alias goes by its name instead. Its instance id is "TAP\" followed by that GUID (or name).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/adapter_record.h"

namespace cvpn::control {

inline constexpr wchar_t kTapHardwareId[] = L"tap0901";
inline constexpr wchar_t kTapFriendlyName[] = L"Corvane VPN TAP Adapter";
inline constexpr wchar_t kNetworkClassGuid[] = L"{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr wchar_t kInstanceIdPrefix[] = L"TAP\\";

// Fills record (friendly name, class GUID, connection name, adapter GUID, instance id as
// asked) from the present adapter with that hardware id and instance id, both compared
// without ASCII case. False, record untouched, when there is none.
bool FindTapAdapter(std::wstring_view hardware_id, std::wstring_view instance_id, AdapterRecord& record);

// Creates a new adapter with a fresh adapter GUID and fills record with it; new_name, when not
// empty, becomes its connection name, otherwise the system picks one. On failure (no TAP
// support, no permission, the name taken or invalid) appends the reason with AppendLastError,
// leaves nothing behind and returns false; record is then untouched.
bool InstallTapAdapter(AdapterRecord& record, std::wstring_view new_name);

// Gives the adapter of record the connection name new_name and stores it in record. The
// adapter GUID stays, so the adapter device still opens it. Refused for an adapter without a
// GUID of its own, and by older systems while the adapter is up. Failures go to AppendLastError.
bool RenameTapAdapter(AdapterRecord& record, std::wstring_view new_name);

// Removes every present adapter with that hardware id and instance id; the result of the last
// removal, false when none matched. Failures go to AppendLastError.
bool RemoveTapAdapter(std::wstring_view hardware_id, std::wstring_view instance_id);

// The instance ids of every present adapter with that hardware id.
std::vector<std::wstring> ListTapInstances(std::wstring_view hardware_id);

}  // namespace cvpn::control
