// Process-wide control state shared by the command dispatcher and the engines.
#pragma once

#include <atomic>

#include "platform/event.h"

namespace cvpn {

// 1: the edge should run; 0: stop requested; 2: the edge's adapter reader has ended.
inline constexpr int kClientRun = 1;
inline constexpr int kClientStop = 0;
inline constexpr int kClientReaderEnded = 2;
extern std::atomic<int> ClientRunState;

// Auto-reset events that exist for the life of the process.
extern platform::Event ClientStopEvent;
extern platform::Event ServerStopEvent;
// Set by whoever wants a fresh peer list (status window, DHCP server); a running edge answers
// by registering with its supernode at once.
extern platform::Event PeerListEvent;

}  // namespace cvpn
