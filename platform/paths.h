// Where the program keeps its files. CVPN_ROOT=DIR moves every one of them under DIR.
#pragma once

#include <string>
#include <system_error>

namespace cvpn::platform {

// Trace log folder: the system log folder when elevated, else the user's state folder.
std::string log_dir();
// Adapter settings folder: the system state folder when elevated, else the user's config folder.
std::string settings_dir();
// Temporary files.
std::string temp_dir();
// Crash reports: a folder private to this process's user, the system state folder when
// elevated (the service's), else "cvpn" in the user's state folder.
std::string crash_dir();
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
// Writes text to path readable by this user only (mode 0600): through a new file beside it
// that replaces path, so a file that was readable before never holds the text. A device or a
// pipe at path (the null device) is written into and stays in place.
std::error_code write_private_file(const std::string& path, const std::string& text);

}  // namespace cvpn::platform
