// The desktop process on Windows: the screen on the system's controls, the program's System
// with the shell's ways of elevating and opening things, and the window loop.
#pragma once

#include <memory>
#include <optional>

#include "ui/desktop.h"

namespace cvpn::ui::win32 {

// The program's System with what differs on Windows: elevation through the shell verb "runas",
// links opened with "open", the control panel's network connections and device manager, and the
// user's account name. Everything else is base's.
std::unique_ptr<System> MakeWin32System(std::unique_ptr<System> base);

// Runs the window loop until it ends; none, without showing anything, when no window can be
// created (no display under Wine) or the system has no task dialog.
std::optional<int> RunDesktop(bool update_pending);

}  // namespace cvpn::ui::win32
