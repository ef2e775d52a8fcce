// DISCOVER and REQUEST handling: lease decisions on DhcpLeaseTable and the fixed-layout reply.
#include <bitset>
#include <cstring>
#include <mutex>

#include "engine/dhcp.h"
#include "engine/dhcp_trace.h"
#include "engine/engine_control.h"
#include "engine/lan_state.h"
#include "engine/peer_records.h"
#include "engine/text.h"

namespace cvpn {

namespace {

constexpr size_t kSecsOffset = 8;
constexpr size_t kYiaddrOffset = 16;
constexpr size_t kSiaddrOffset = 20;
constexpr size_t kChaddrOffset = 28;
constexpr size_t kCookieOffset = 236;
constexpr uint8_t kMagicCookie[4] = {0x63, 0x82, 0x53, 0x63};
constexpr uint8_t kLeaseSeconds[4] = {0x00, 0x00, 0x12, 0xFF};  // 4863 s
// Entries a client can hold: the scan offers 2..249, a requested host may be up to 254.
constexpr unsigned kLastLeasable = 254;

using Network = std::array<uint8_t, 4>;

size_t put_option(uint8_t* p, uint8_t code, const uint8_t* value, uint8_t len) {
  p[0] = code;
  p[1] = len;
  std::memcpy(p + 2, value, len);
  return 2u + len;
}

// Turns the received message into the reply: op 2, secs and flags 0, options cleared and
// rewritten; the other fields stay as received. host 0 leaves yiaddr 0 (a NAK).
void prepare_reply(uint8_t* buf, const Network& net, uint8_t type, uint8_t host) {
  const uint8_t server[4] = {net[0], net[1], net[2], 1};
  const uint8_t mask[4] = {255, 255, 255, 0};
  buf[0] = 2;
  std::memset(buf + kSecsOffset, 0, 4);
  std::memset(buf + kDhcpOptionsOffset, 0, kDhcpMessageBytes - kDhcpOptionsOffset);
  const uint8_t yiaddr[4] = {host ? net[0] : uint8_t(0), host ? net[1] : uint8_t(0),
                             host ? net[2] : uint8_t(0), host};
  std::memcpy(buf + kYiaddrOffset, yiaddr, 4);
  std::memcpy(buf + kSiaddrOffset, server, 4);
  std::memcpy(buf + kCookieOffset, kMagicCookie, 4);
  uint8_t* p = buf + kDhcpOptionsOffset;
  p += put_option(p, DHCP_OPT_MESSAGE_TYPE, &type, 1);
  p += put_option(p, DHCP_OPT_SUBNET_MASK, mask, 4);
  p += put_option(p, DHCP_OPT_ROUTER, server, 4);
  p += put_option(p, DHCP_OPT_SERVER_ID, server, 4);
  if (type != DHCP_NAK) p += put_option(p, DHCP_OPT_LEASE_TIME, kLeaseSeconds, 4);
  p[0] = DHCP_OPT_END;
  p[1] = 0;
}

// The host byte of option 50 when it names an address of a.b.c, else -1.
int requested_host(const uint8_t* buf, const DhcpOptions& opts, const Network& net) {
  const DhcpOption& o = opts[DHCP_OPT_REQUESTED_IP];
  if (!o.present || o.length != 4 || std::memcmp(buf + o.offset, net.data(), 3) != 0) return -1;
  return buf[o.offset + 3];
}

// A renewal names no address in option 50 but its current one in ciaddr: the host byte when
// that is an address of a.b.c, else -1.
int renewed_host(const uint8_t* buf, const DhcpOptions& opts, const Network& net) {
  if (opts[DHCP_OPT_REQUESTED_IP].present || std::memcmp(buf + 12, net.data(), 3) != 0) return -1;
  return buf[15];
}

// The value of option 53, 0 without one. Not simply byte 242: some clients (dhcpcd) put
// the requested address before the message type in a REQUEST.
uint8_t message_type(const uint8_t* buf, const DhcpOptions& opts) {
  const DhcpOption& o = opts[DHCP_OPT_MESSAGE_TYPE];
  return o.present && o.length == 1 ? buf[o.offset] : 0;
}

bool same_client(const DhcpLease& lease, const uint8_t* chaddr) {
  return lease.state != kLeaseFree && std::memcmp(lease.chaddr, chaddr, sizeof lease.chaddr) == 0;
}

// Free, or offered and left unanswered for longer than the hold: the scan may take it.
bool usable(const DhcpLease& lease, uint32_t now_ms) {
  return lease.state == kLeaseFree ||
         (lease.state == kLeaseOffered && now_ms - lease.stamp > kDhcpOfferHoldMs);
}

void offer(DhcpLease& lease, const uint8_t* chaddr, uint32_t now_ms) {
  lease.stamp = now_ms;
  lease.state = kLeaseOffered;
  std::memcpy(lease.chaddr, chaddr, sizeof lease.chaddr);
}

using HostSet = std::bitset<256>;

// What the server remembers between messages: hosts a probe found taken, and whether the
// exhausted pool was already reported.
struct ServerNotes {
  std::mutex mu;
  HostSet conflict;
  std::array<uint32_t, 256> conflict_since{};
  bool exhausted_reported = false;
};

ServerNotes& notes() {
  static ServerNotes* n = new ServerNotes;  // never destroyed: the server thread may outlive exit
  return *n;
}

// The hosts of a.b.c that the LAN shows in use by another machine than the client's: this
// machine's adapter address, the learned peers' LAN addresses and the recent conflicts.
HostSet hosts_in_use(const Network& net, const uint8_t* chaddr, uint32_t now_ms) {
  HostSet in_use;
  const LocalAdapterInfo local = LocalAdapterAddress.get();
  uint8_t own[4];
  const bool own_client =
      local.hardware_address.size() == 6 && std::memcmp(local.hardware_address.data(), chaddr, 6) == 0;
  if (!own_client && parse_ipv4(local.ipv4.c_str(), own) && std::memcmp(own, net.data(), 3) == 0)
    in_use.set(own[3]);
  const uint32_t prefix = ipv4_key(net.data()) >> 8;
  for (const auto& [key, record] : LearnedPeerTable.snapshot())
    if (key >> 8 == prefix && std::memcmp(record.mac.data(), chaddr, 6) != 0) in_use.set(key & 0xFF);
  ServerNotes& n = notes();
  std::lock_guard lock(n.mu);
  for (unsigned h = 0; h < 256; ++h) {
    if (!n.conflict[h]) continue;
    if (now_ms - n.conflict_since[h] > kDhcpConflictHoldMs)
      n.conflict.reset(h);
    else
      in_use.set(h);
  }
  return in_use;
}

void note_conflict(uint8_t host, uint32_t now_ms) {
  ServerNotes& n = notes();
  std::lock_guard lock(n.mu);
  n.conflict.set(host);
  n.conflict_since[host] = now_ms;
}

// Logs the exhausted pool once until an offer is made again.
void note_pool(bool exhausted) {
  ServerNotes& n = notes();
  std::lock_guard lock(n.mu);
  if (exhausted && !n.exhausted_reported) dhcpTrace(TRACE_INFO, "DHCP No more IPs!!");
  n.exhausted_reported = exhausted;
}

// Frees what the client held (into held) and returns the host to offer it: the requested one
// when usable, else the first usable one from 2 to 249 that is not in use; 0 when none is.
uint8_t pick_host(DhcpLeases::Table& t, const uint8_t* chaddr, int requested, const HostSet& in_use,
                  HostSet& held, uint32_t now_ms) {
  // Every host the client holds, also one above 249 it asked for, so the status never shows
  // a stale address for it.
  for (unsigned h = kDhcpFirstHost; h <= kLastLeasable; ++h)
    if (same_client(t[h], chaddr)) {
      dhcpTrace(TRACE_INFO, "DHCP Cleaning previous %u", h);
      t[h] = DhcpLease{};
      held.set(h);
    }
  if (requested >= int(kDhcpFirstHost) && requested <= int(kLastLeasable) && usable(t[requested], now_ms) &&
      !in_use[requested])
    return uint8_t(requested);
  for (unsigned h = kDhcpFirstHost; h <= kDhcpLastHost; ++h)
    if (usable(t[h], now_ms) && !in_use[h]) return uint8_t(h);
  return 0;
}

// Gives back a reservation made for the client, unless the entry changed hands meanwhile.
void release(uint8_t host, const uint8_t* chaddr) {
  DhcpLeaseTable.update([&](DhcpLeases::Table& t) {
    if (t[host].state == kLeaseOffered && std::memcmp(t[host].chaddr, chaddr, sizeof t[host].chaddr) == 0)
      t[host] = DhcpLease{};
  });
}

DhcpOutcome handle_discover(uint8_t* buf, const DhcpOptions& opts, const Network& net, uint32_t now_ms,
                            const DhcpSend& send, const DhcpProbe& probe) {
  int requested = requested_host(buf, opts, net);
  if (requested == 1 || requested == 255) requested = -1;  // the server and the broadcast
  dhcpTrace(TRACE_INFO, "DHCP Discover.");
  const uint8_t* chaddr = buf + kChaddrOffset;
  HostSet in_use = hosts_in_use(net, chaddr, now_ms), held;
  uint8_t host = 0;
  bool probes_spent = false;
  for (unsigned probes = 0;;) {
    host = DhcpLeaseTable.update([&](DhcpLeases::Table& t) {
      uint8_t h = pick_host(t, chaddr, requested, in_use, held, now_ms);
      if (h) offer(t[h], chaddr, now_ms);  // reserved while the probe runs
      return h;
    });
    // A host the client held already is its own: asking the LAN would find the client itself.
    if (!host || held[host] || !probe) break;
    if (probes++ == kDhcpProbesPerDiscover) {
      // Not offered: the client asks again, and the hosts found taken are skipped then.
      release(host, chaddr);
      host = 0;
      probes_spent = true;
      break;
    }
    if (!probe(host)) break;
    dhcpTrace(TRACE_INFO, "DHCP %u.%u.%u.%u is in use on the LAN: not offered", net[0], net[1], net[2],
              unsigned(host));
    note_conflict(host, now_ms);
    in_use.set(host);
    release(host, chaddr);
  }
  if (!host) {
    if (!probes_spent) note_pool(true);
    return DhcpOutcome::NoAddress;
  }
  note_pool(false);
  if (int(host) == requested)
    dhcpTrace(TRACE_INFO, "DHCP Previous request will be granted %u", unsigned(host));
  else
    dhcpTrace(TRACE_INFO, "DHCP New IP Reserved %u", unsigned(host));
  prepare_reply(buf, net, DHCP_OFFER, host);
  send(buf, kDhcpMessageBytes);
  return DhcpOutcome::Offered;
}

DhcpOutcome handle_request(uint8_t* buf, const DhcpOptions& opts, const Network& net, const DhcpSend& send) {
  int host = requested_host(buf, opts, net);
  // Renewing clients (every client, half-way through its lease) are answered for the lease they
  // hold; a refusal would take their address away mid-session.
  if (host < 0) host = renewed_host(buf, opts, net);
  const uint8_t* chaddr = buf + kChaddrOffset;
  bool ack = host >= 0 && host < 255 && DhcpLeaseTable.update([&](DhcpLeases::Table& t) {
    DhcpLease& lease = t[host];
    if (!same_client(lease, chaddr)) return false;
    lease.state = kLeaseBound;
    lease.stamp = 0;
    dhcpTrace(TRACE_INFO, "DHCP New ACK: %u", unsigned(host));
    return true;
  });
  prepare_reply(buf, net, ack ? DHCP_ACK : DHCP_NAK, ack ? uint8_t(host) : 0);
  send(buf, kDhcpMessageBytes);
  PeerListEvent.set();
  return ack ? DhcpOutcome::Acked : DhcpOutcome::Nacked;
}

}  // namespace

void dhcp_parse_options(const uint8_t* msg, size_t len, DhcpOptions& out) {
  out = DhcpOptions{};
  size_t i = kDhcpOptionsOffset;
  while (i < len && msg[i] != 0) {
    if (len - i < 2) break;  // no room for the length byte
    const uint8_t code = msg[i], n = msg[i + 1];
    if (n > len - i - 2) break;
    if (!out.by_code[code].present) out.by_code[code] = {true, static_cast<uint16_t>(i + 2), n};
    i += 2u + n;
  }
}

void dhcp_reset_conflicts() {
  ServerNotes& n = notes();
  std::lock_guard lock(n.mu);
  n.conflict.reset();
  n.exhausted_reported = false;
}

DhcpOutcome dhcp_handle_message(uint8_t* buf, size_t received, const Network& network, uint32_t now_ms,
                                const DhcpSend& send, const DhcpProbe& probe) {
  if (received > kDhcpMessageBytes) received = kDhcpMessageBytes;
  std::memset(buf + received, 0, kDhcpMessageBytes - received);
  DhcpOptions opts;
  dhcp_parse_options(buf, received, opts);
  switch (message_type(buf, opts)) {
    case DHCP_DISCOVER:
      return handle_discover(buf, opts, network, now_ms, send, probe);
    case DHCP_REQUEST:
      return handle_request(buf, opts, network, send);
    default:
      return DhcpOutcome::Ignored;
  }
}

}  // namespace cvpn
