// The DHCP server's trace lines carry the source name "Dhcp.cpp" whichever file logs them.
#pragma once

#include "engine/trace.h"

#define dhcpTrace(level, ...)                                                                               \
  do {                                                                                                      \
    if ((level) <= ::cvpn::kTraceMaxLevel) ::cvpn::write_trace((level), "Dhcp.cpp", __LINE__, __VA_ARGS__); \
  } while (0)
