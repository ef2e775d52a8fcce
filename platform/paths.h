// Where the program keeps its files. CVPN_ROOT=DIR moves every one of them under DIR.
#pragma once

#include <string>

namespace cvpn::platform {

// Trace log folder: the system log folder when elevated, else the user's state folder.
std::string log_dir();
// Adapter settings folder: the system state folder when elevated, else the user's config folder.
std::string settings_dir();
// Temporary files and crash reports.
std::string temp_dir();
// The user's documents folder.
std::string documents_dir();
// Folder of the running executable.
std::string executable_dir();
// True when the process runs with full privileges.
bool is_elevated();
// Where D-Bus looks for activatable session services: machine-wide, or the user's own.
std::string dbus_services_dir(bool machine);
// Full path of the running executable.
std::string executable_path();
// Creates a folder and its parents; true when it exists afterwards.
bool make_dirs(const std::string& path);

}  // namespace cvpn::platform
