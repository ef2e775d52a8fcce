// The process's run mode as the adapter settings need it: 0 for the service or a plain start,
// 1 to 4 for the portable and hidden modes, which keep the adapter record in memory only.
#pragma once

namespace cvpn::control {

// Defined by process entry; until it is linked in, a default answers 0.
int GetRunMode();

}  // namespace cvpn::control
