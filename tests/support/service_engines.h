// Engines for a service process in tests: the real supernode; the edge, DHCP server and adapter
// as recorders that keep the state the dispatcher asks about.
#pragma once

namespace cvpn::test {

// Replaces the engine hooks of this process (call in the forked service before it serves).
void InstallRecordingServiceEngines();

}  // namespace cvpn::test
