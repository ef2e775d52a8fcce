// Name lookups for the edge that never hold up its stop.
#pragma once

#include <cstdint>
#include <string>

namespace cvpn {

enum class EdgeLookup {
  resolved,  // out holds the address
  failed,    // no address: unknown name, no answer within the time limit
  stopped,   // the edge was asked to stop while it waited
};

// How long the edge waits for one name lookup.
inline constexpr int kEdgeLookupLimitMs = 10000;

// Resolves host (a name or a dotted address) to an IPv4 address, waiting at most limit_ms and
// no longer than until the edge is asked to stop (ClientStopEvent, ClientRunState). The
// system's lookup has no time limit of its own, so it runs on a helper thread; when the edge
// stops waiting, the helper's answer is dropped and the helper ends by itself once the lookup
// returns (it touches nothing of the edge). No thread is ever killed.
EdgeLookup resolve_for_edge(const std::string& host, uint8_t out[4], int limit_ms = kEdgeLookupLimitMs);

}  // namespace cvpn
