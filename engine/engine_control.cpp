/*
 * Defines the process-wide control state: the client run state starts at stop, and all three
 * events are auto-reset.
 */
#include "engine/engine_control.h"

namespace cvpn {

std::atomic<int> ClientRunState{kClientStop};
platform::Event ClientStopEvent{platform::Event::Reset::Auto};
platform::Event ServerStopEvent{platform::Event::Reset::Auto};
platform::Event PeerListEvent{platform::Event::Reset::Auto};

}  // namespace cvpn
