// DISCOVER and REQUEST handling: lease decisions on DhcpLeaseTable and the fixed-layout reply.
#include <cstring>

#include "engine/dhcp.h"
#include "engine/dhcp_trace.h"
#include "engine/engine_control.h"
#include "engine/lan_state.h"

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

void offer(DhcpLease& lease, const uint8_t* chaddr, uint32_t now_ms) {
  lease.stamp = now_ms;
  lease.state = kLeaseOffered;
  std::memcpy(lease.chaddr, chaddr, sizeof lease.chaddr);
}

// Frees what the client held and reserves a host for it; 0 when the table is full.
uint8_t reserve_host(DhcpLeases::Table& t, const uint8_t* chaddr, int requested, uint32_t now_ms) {
  // Every host the client holds, also one above 249 it asked for, so the status never shows
  // a stale address for it.
  for (unsigned h = kDhcpFirstHost; h <= kLastLeasable; ++h)
    if (same_client(t[h], chaddr)) {
      dhcpTrace(TRACE_INFO, "DHCP Cleaning previous %u", h);
      t[h] = DhcpLease{};
    }
  if (requested >= int(kDhcpFirstHost) && requested <= int(kLastLeasable) &&
      t[requested].state == kLeaseFree) {
    offer(t[requested], chaddr, now_ms);
    dhcpTrace(TRACE_INFO, "DHCP Previous request will be granted %u", unsigned(requested));
    return uint8_t(requested);
  }
  for (unsigned h = kDhcpFirstHost; h <= kDhcpLastHost; ++h)
    if (t[h].state == kLeaseFree) {
      offer(t[h], chaddr, now_ms);
      dhcpTrace(TRACE_INFO, "DHCP New IP Reserved %u", h);
      return uint8_t(h);
    }
  dhcpTrace(TRACE_INFO, "DHCP No more IPs!!");
  return 0;
}

DhcpOutcome handle_discover(uint8_t* buf, const DhcpOptions& opts, const Network& net, uint32_t now_ms,
                            const DhcpSend& send) {
  int requested = requested_host(buf, opts, net);
  if (requested == 1 || requested == 255) requested = -1;  // the server and the broadcast
  dhcpTrace(TRACE_INFO, "DHCP Discover.");
  const uint8_t* chaddr = buf + kChaddrOffset;
  uint8_t host =
      DhcpLeaseTable.update([&](DhcpLeases::Table& t) { return reserve_host(t, chaddr, requested, now_ms); });
  if (!host) return DhcpOutcome::NoAddress;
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

DhcpOutcome dhcp_handle_message(uint8_t* buf, size_t received, const Network& network, uint32_t now_ms,
                                const DhcpSend& send) {
  if (received > kDhcpMessageBytes) received = kDhcpMessageBytes;
  std::memset(buf + received, 0, kDhcpMessageBytes - received);
  DhcpOptions opts;
  dhcp_parse_options(buf, received, opts);
  switch (message_type(buf, opts)) {
    case DHCP_DISCOVER:
      return handle_discover(buf, opts, network, now_ms, send);
    case DHCP_REQUEST:
      return handle_request(buf, opts, network, send);
    default:
      return DhcpOutcome::Ignored;
  }
}

}  // namespace cvpn
