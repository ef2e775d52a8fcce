#include "control/adapter_run_mode.h"

namespace cvpn::control {

// Weak, so that process entry's own definition replaces it wherever that is linked in.
[[gnu::weak]] int GetRunMode() { return 0; }

}  // namespace cvpn::control
