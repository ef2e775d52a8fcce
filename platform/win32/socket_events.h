// Each socket that udp_open makes has an event that the system sets when a datagram arrives
// (WSAEventSelect), so that wait_any can wait on sockets and events together.
#pragma once

#include <cstdint>

namespace cvpn::platform::win32_detail {

// The socket's readiness event, or null when the socket has none.
void* socket_event(intptr_t socket);
// True when a datagram (also an empty one) is queued on the socket.
bool socket_readable(intptr_t socket);

}  // namespace cvpn::platform::win32_detail
