// The flows' System over the rest of this program: the command runner, the status text, the
// service host, the adapters, the automation registration and the platform layer.
#pragma once

#include <memory>

#include "ui/desktop.h"

namespace cvpn::ui {

std::unique_ptr<System> MakeProgramSystem();

// Routes the command runner's progress dialog and main-text refresh, and the status text's
// refresh timer, to this desktop.
void ConnectDesktop(Desktop& desktop);

}  // namespace cvpn::ui
