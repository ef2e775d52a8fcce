// Statistics on the supernode's loopback management port.
#include <cstdio>

#include "engine/sn.h"
#include "engine/trace.h"

namespace cvpn {

// Answers any datagram with a fixed block of counters. Uptime and the "ago" lines are differences
// from now, so a last_fwd or last_reg_super still at 0 shows the seconds since 1970.
void process_mgmt(SupernodeState& sss, const platform::NetAddress& sender, int64_t now) {
  traceEvent(TRACE_DEBUG, "process_mgmt");
  const SupernodeStats& st = sss.stats;
  char reply[2048];
  int len =
      std::snprintf(reply, sizeof reply,
                    "----------------\n"
                    "uptime    %lu\n"
                    "edges     %u\n"
                    "errors    %u\n"
                    "reg_sup   %u\n"
                    "reg_nak   %u\n"
                    "fwd       %u\n"
                    "broadcast %u\n"
                    "last fwd  %lu sec ago\n"
                    "last reg  %lu sec ago\n",
                    static_cast<unsigned long>(now - sss.start_time), static_cast<unsigned>(sss.edges.count),
                    static_cast<unsigned>(st.errors), static_cast<unsigned>(st.reg_super),
                    static_cast<unsigned>(st.reg_super_nak), static_cast<unsigned>(st.fwd),
                    static_cast<unsigned>(st.broadcast), static_cast<unsigned long>(now - st.last_fwd),
                    static_cast<unsigned long>(now - st.last_reg_super));
  std::error_code err;
  // The reply goes back to whichever address sent the request, on the management socket.
  long sent = platform::udp_send_to(sss.mgmt_sock, reply, static_cast<size_t>(len), sender, err);
  // A reply sent short or not at all counts as one error and is not retried.
  if (sent != len) {
    ++sss.stats.errors;
    traceEvent(TRACE_ERROR, "process_mgmt : sendto failed. %s", err.message().c_str());
  }
}

}  // namespace cvpn
