// The desktop process on Qt: the application object, the screen, the program's System and the
// window loop.
#pragma once

#include <optional>

namespace cvpn::ui::qt {

// True when a window can show: a display is set, or Qt is told which platform to use.
bool HasDisplay();

// statusclip run in this process puts the status reply on the clipboard (from any thread);
// false undoes it.
void ConnectClipboard(bool on);

// Runs the window loop until it ends; none, without showing anything, when there is no display
// (hidden run modes run without one).
// statusclip in this process puts the status reply on the clipboard.
std::optional<int> RunDesktop(bool update_pending);

}  // namespace cvpn::ui::qt
