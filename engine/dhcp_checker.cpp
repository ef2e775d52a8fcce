// The lease checker: frees stale offers and, by ping, leases whose holders have gone.
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/dhcp.h"
#include "engine/dhcp_trace.h"
#include "engine/lan_state.h"
#include "platform/ping.h"
#include "platform/socket.h"

namespace cvpn {

namespace {

// Raised on entry to DhcpLeaseChecker and lowered on each of its two exits, so
// dhcp_lease_checkers_running counts the checker bodies still running.
std::atomic<int> checkers_running{0};

// A copy of a bound lease taken under the table's lock so that pings can run without it; chaddr
// lets record_ping tell whether the entry changed hands meanwhile.
struct BoundLease {
  uint8_t host;
  uint8_t chaddr[16];
};

// Frees offers older than kDhcpOfferHoldMs; returns the bound leases to ping.
std::vector<BoundLease> expire_offers(DhcpLeases::Table& t, uint32_t now_ms) {
  std::vector<BoundLease> bound;
  for (unsigned h = kDhcpFirstHost; h <= kDhcpLastHost; ++h) {
    DhcpLease& lease = t[h];
    // Unsigned subtraction keeps the age right across the tick's wrap: with a stamp of 0xFFFFFF00
    // and now 0x100, the age is 512 ms, not negative.
    if (lease.state == kLeaseOffered && now_ms - lease.stamp > kDhcpOfferHoldMs) {
      lease = DhcpLease{};
    } else if (lease.state == kLeaseBound) {
      BoundLease b{uint8_t(h), {}};
      std::memcpy(b.chaddr, lease.chaddr, sizeof b.chaddr);
      bound.push_back(b);
    }
  }
  return bound;
}

// Counts one ping result, unless the lease changed hands while the ping was out.
void record_ping(DhcpLeases::Table& t, const BoundLease& b, bool answered) {
  DhcpLease& lease = t[b.host];
  if (lease.state != kLeaseBound || std::memcmp(lease.chaddr, b.chaddr, sizeof b.chaddr) != 0) return;
  if (answered) {
    // For a bound lease, stamp counts failed pings in a row rather than a time, and an answer
    // restarts the count.
    lease.stamp = 0;
  } else if (++lease.stamp >= kDhcpMaxFailedPings) {
    lease = DhcpLease{};
  }
}

}  // namespace

uint32_t dhcp_tick_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Cutting the count to 32 bits gives the wrapping tick, so only differences between ticks carry
  // meaning.
  return static_cast<uint32_t>(ms.count());
}

void dhcp_check_leases(uint32_t now_ms, const DhcpPing& ping, platform::Event* stop) {
  // Expiry and the snapshot of bound leases happen in one locked update; the pings then run
  // outside the lock.
  auto bound = DhcpLeaseTable.update([&](DhcpLeases::Table& t) { return expire_offers(t, now_ms); });
  for (const BoundLease& b : bound) {
    // Checked before each ping, so a stop ends the pass without waiting out another ping timeout.
    if (stop && stop->wait(0)) return;
    bool answered = ping(b.host);
    if (stop && stop->wait(0)) return;  // a ping cut short by the stop proves nothing
    DhcpLeaseTable.update([&](DhcpLeases::Table& t) { record_ping(t, b, answered); });
  }
}

void DhcpLeaseChecker(const std::array<uint8_t, 4>& network, const std::string& ifname, platform::Event& stop,
                      int period_ms) {
  checkers_running.fetch_add(1);
  // Pings go out from a.b.c.1, the address every DHCP reply names as router and server.
  const uint8_t server[4] = {network[0], network[1], network[2], 1};
  platform::IcmpEcho echo;
  if (auto err = echo.open(server, ifname)) {
    dhcpTrace(TRACE_WARNING, "DHCP lease check not possible: no ICMP echo [%s]",
              platform::error_text(err).c_str());
    checkers_running.fetch_sub(1);
    return;
  }
  uint8_t data[32] = "Data Buffer";
  auto ping = [&](uint8_t host) {
    const uint8_t target[4] = {network[0], network[1], network[2], host};
    // echo returns an error code, so an empty one means the host answered.
    return !echo.echo(target, data, sizeof data, kDhcpPingTimeoutMs, &stop);
  };
  while (!stop.wait(period_ms)) dhcp_check_leases(dhcp_tick_ms(), ping, &stop);
  echo.close();
  checkers_running.fetch_sub(1);
}

int dhcp_lease_checkers_running() { return checkers_running.load(); }

}  // namespace cvpn
