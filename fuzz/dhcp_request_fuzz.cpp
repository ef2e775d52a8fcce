// Feeds datagrams to the DHCP server's request handling with an in-memory socket, on a fresh
// lease table per input. Input: repeated [flags][length high][length low][datagram...];
// flags advance the clock (bits 1..7, in seconds) and, with bit 0, run a lease check pass
// in which hosts with an odd number answer. Before an offer, hosts divisible by 5 answer the
// probe. Checks the reply layout and the table's rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/dhcp.h"
#include "engine/lan_state.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_reply(const uint8_t* r, size_t len, cvpn::DhcpOutcome outcome) {
  using namespace cvpn;
  check(len == kDhcpMessageBytes);
  check(r[0] == 2 && r[236] == 0x63 && r[237] == 0x82 && r[238] == 0x53 && r[239] == 0x63);
  check(r[240] == DHCP_OPT_MESSAGE_TYPE && r[241] == 1);
  const uint8_t type = r[242];
  if (outcome == DhcpOutcome::Nacked) {
    check(type == DHCP_NAK && r[16] == 0 && r[19] == 0 && r[261] == DHCP_OPT_END);
  } else {
    check(type == (outcome == DhcpOutcome::Offered ? DHCP_OFFER : DHCP_ACK));
    check(r[16] == 10 && r[17] == 20 && r[18] == 30 && r[19] >= 2 && r[19] <= 254);
    check(r[261] == DHCP_OPT_LEASE_TIME && r[267] == DHCP_OPT_END);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cvpn;
  DhcpLeaseTable.clear();
  dhcp_reset_conflicts();
  const DhcpProbe probe = [](uint8_t host) { return host % 5 == 0; };
  const std::array<uint8_t, 4> network = {10, 20, 30, 0};
  std::vector<std::vector<uint8_t>> sent;
  const DhcpSend send = [&](const uint8_t* reply, size_t len) { sent.emplace_back(reply, reply + len); };
  auto buf = std::make_unique<uint8_t[]>(kDhcpMessageBytes);
  uint32_t now = 0xFFFF0000u;  // the tick wraps after 65 s of clock steps
  size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t flags = data[i];
    size_t len = size_t(data[i + 1]) << 8 | data[i + 2];
    i += 3;
    if (len > size - i) len = size - i;

    // Options are parsed from exactly the received bytes: any read beyond them is caught.
    auto exact = std::make_unique<uint8_t[]>(len ? len : 1);
    if (len) std::memcpy(exact.get(), data + i, len);
    DhcpOptions opts;
    dhcp_parse_options(exact.get(), len, opts);
    for (const DhcpOption& o : opts.by_code) check(!o.present || size_t(o.offset) + o.length <= len);

    std::memcpy(buf.get(), data + i, len < kDhcpMessageBytes ? len : kDhcpMessageBytes);
    sent.clear();
    const DhcpOutcome outcome = dhcp_handle_message(buf.get(), len, network, now, send, probe);
    const bool replied =
        outcome == DhcpOutcome::Offered || outcome == DhcpOutcome::Acked || outcome == DhcpOutcome::Nacked;
    check(sent.size() == (replied ? 1u : 0u));
    if (replied) check_reply(sent[0].data(), sent[0].size(), outcome);

    now += uint32_t(flags >> 1) * 1000u;
    if (flags & 1) dhcp_check_leases(now, [](uint8_t host) { return (host & 1) != 0; });
    i += len;
  }
  auto t = DhcpLeaseTable.snapshot();
  check(t[0].state == kLeaseFree && t[1].state == kLeaseFree);
  for (const DhcpLease& l : t) check(l.state <= kLeaseBound);
  return 0;
}
