// Starting, stopping and opening the adapter in use (AdapterInUse) for the driver commands.
#pragma once

#include <string_view>

namespace cvpn::control {

// Result codes of StartDriver.
inline constexpr int kDriverReused = 0;     // also: installed when no instance id was asked for
inline constexpr int kDriverInstalled = 1;  // the asked-for instance id was not present
inline constexpr int kDriverFailed = static_cast<int>(0x80004005u);

// Puts an adapter in use: the present one with instance_id when given and found
// (kDriverReused, keep-on-stop flag 1), else a new one named new_name (kDriverInstalled when
// instance_id was given, kDriverReused when not; flag 0). The record then goes to the settings
// file and its adapter GUID and connection name to the adapter device. kDriverFailed when the
// install fails (the reason is in LastErrorText). Expects no adapter in use.
int StartDriver(std::wstring_view instance_id, std::wstring_view new_name);

// The three commands; each does nothing in the wrong state (AdapterRecord::InUse).
// startdriver: StartDriver(instance_id, no new name); kDriverReused when an adapter is in use already.
int StartDriverCommand(std::string_view instance_id);
// stopdriver: an adapter installed here (flag 0) is removed and the settings file deleted; one
// opened or selected (flag 1) stays, and so does the file. When a removal fails (the adapter is
// still held open), the adapter stays in use, so a later stop can try again.
void StopDriver();
// opendriver: adopts the adapter recorded in the settings file, named by settings_file when
// that is not empty, with flag 1. A name that SetSettingsFileName refuses adopts nothing.
void OpenDriver(std::string_view settings_file);

}  // namespace cvpn::control
