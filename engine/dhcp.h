// The DHCP server of the virtual LAN: hands out a.b.c.2..249 of DhcpNetwork (a.b.c.1 is the
// server and router) to clients on the adapter in use, and frees leases whose holders stop
// answering pings. Leases live in DhcpLeaseTable (engine/lan_state.h) across restarts.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/event.h"

namespace cvpn {

inline constexpr size_t kDhcpMessageBytes = 515;  // received at most, and every reply's size
inline constexpr size_t kDhcpOptionsOffset = 240;
inline constexpr uint16_t kDhcpServerPort = 67;
inline constexpr uint16_t kDhcpClientPort = 68;
inline constexpr unsigned kDhcpFirstHost = 2;
inline constexpr unsigned kDhcpLastHost = 249;  // the last host the scan offers and the pings check
inline constexpr unsigned kDhcpBindAttempts = 10;
inline constexpr int kDhcpBindRetryMs = 1000;
inline constexpr int kDhcpCheckPeriodMs = 600000;
inline constexpr uint32_t kDhcpOfferHoldMs = 60000;
inline constexpr uint32_t kDhcpMaxFailedPings = 3;
inline constexpr int kDhcpPingTimeoutMs = 2000;
// Before an offer the server asks the LAN whether the host is taken (a ping, as DHCP servers
// should): a short wait, a few candidates per DISCOVER and a few probes a second at most, so
// that a flood of DISCOVERs cannot keep the server waiting on probes.
inline constexpr int kDhcpProbeTimeoutMs = 300;
inline constexpr unsigned kDhcpProbesPerDiscover = 3;
inline constexpr unsigned kDhcpProbesPerSecond = 4;
// A host found in use is not offered for this long.
inline constexpr uint32_t kDhcpConflictHoldMs = 600000;

// DHCP message types and option codes the server reads or writes.
enum : uint8_t { DHCP_DISCOVER = 1, DHCP_OFFER = 2, DHCP_REQUEST = 3, DHCP_ACK = 5, DHCP_NAK = 6 };
enum : uint8_t {
  DHCP_OPT_SUBNET_MASK = 1,
  DHCP_OPT_ROUTER = 3,
  DHCP_OPT_REQUESTED_IP = 50,
  DHCP_OPT_LEASE_TIME = 51,
  DHCP_OPT_MESSAGE_TYPE = 53,
  DHCP_OPT_SERVER_ID = 54,
  DHCP_OPT_END = 255,
};

// Where one option's value lies in the received message.
struct DhcpOption {
  bool present = false;
  uint16_t offset = 0;  // of the value's first byte
  uint8_t length = 0;
};

// The options of one message by code; the first occurrence of a code wins.
struct DhcpOptions {
  std::array<DhcpOption, 256> by_code{};
  const DhcpOption& operator[](uint8_t code) const { return by_code[code]; }
};

// Reads [code][length][value] options from byte 240 of the first len bytes of msg. Stops at
// a code 0 or at an option that would run past len; never reads beyond len.
void dhcp_parse_options(const uint8_t* msg, size_t len, DhcpOptions& out);

// The server's way out: the real socket, or an in-memory one in tests and fuzzing. Every
// reply is the whole kDhcpMessageBytes buffer, for 255.255.255.255 port 68.
using DhcpSend = std::function<void(const uint8_t* data, size_t len)>;

enum class DhcpOutcome { Ignored, Offered, NoAddress, Acked, Nacked };

// Asks the LAN whether a.b.c.host is taken by a machine that holds no lease from us: true when
// it answered (or is this machine's own address). An empty probe finds every host free.
using DhcpProbe = std::function<bool(uint8_t host)>;

// Handles one received message: buf holds kDhcpMessageBytes bytes of which the first
// received came from the client (the rest is cleared here); the reply is prepared in place.
// network: a.b.c of DhcpNetwork; now_ms: the millisecond tick stamped on new offers.
// DISCOVER (option 53 = 1) offers a host; REQUEST (3) acknowledges the host offered to the
// same hardware address, or refuses, and then signals PeerListEvent. Others are ignored.
// A DISCOVER is never offered a host the LAN shows in use: this machine's adapter address
// (LocalAdapterAddress), a learned peer's LAN address (another MAC's), a host the probe found
// taken in the last kDhcpConflictHoldMs; a host new to the client is probed before it is
// offered (at most kDhcpProbesPerDiscover of them). An offer older than kDhcpOfferHoldMs
// counts as free. A pool with nothing to offer says so in the log once until an offer is made.
DhcpOutcome dhcp_handle_message(uint8_t* buf, size_t received, const std::array<uint8_t, 4>& network,
                                uint32_t now_ms, const DhcpSend& send, const DhcpProbe& probe = {});

// Forgets the hosts found in use and the pool-exhausted note (at each server start).
void dhcp_reset_conflicts();

// One pass of the lease check at tick now_ms over entries 2..249: offers older than 60 s are
// freed; each bound host a.b.c.h is pinged (ping(h) true when it answered) and freed after
// three failed passes in a row. Pings run outside the table's lock. When stop (a
// manual-reset event) is set the pass ends at once; a ping it interrupted is not counted.
using DhcpPing = std::function<bool(uint8_t host)>;
void dhcp_check_leases(uint32_t now_ms, const DhcpPing& ping, platform::Event* stop = nullptr);

// The lease checker's body: a pass every period_ms, pinging from a.b.c.1 through ifname,
// until stop (manual-reset) is set. Ends at once when no ICMP endpoint can be opened.
void DhcpLeaseChecker(const std::array<uint8_t, 4>& network, const std::string& ifname, platform::Event& stop,
                      int period_ms = kDhcpCheckPeriodMs);

// The server's millisecond tick (wraps around after 49 days; compare by unsigned difference).
uint32_t dhcp_tick_ms();

// The server thread's body: serves the adapter in use (the running edge's interface, else
// the process-wide connection name) until StopDhcpServer. Without an adapter it does not
// start and says so in the log.
void DhcpServerMain();

// Starts DhcpServerMain on a thread with the network now in DhcpNetwork. False, and nothing
// done, while a server thread is still active (also while it retries binding port 67).
bool StartDhcpServer();
// Stops the server and its lease checker and waits for both. False when none was active.
// Call it before the process ends.
bool StopDhcpServer();
// True from StartDhcpServer until the server thread has ended.
bool DhcpServerActive();

// The server socket's handle while the server serves, 0 otherwise (status reports it).
extern std::atomic<uint64_t> DhcpSocket;

// Empty while the server's adapter holds a.b.c.1, the router and server identifier that every
// reply names; otherwise, while the server runs, a line for the status saying what it holds.
std::string dhcp_address_warning();

// Lease checker threads alive (0 or 1 in a healthy process).
int dhcp_lease_checkers_running();

}  // namespace cvpn
