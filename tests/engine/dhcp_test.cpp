// The DHCP server's message handling and lease check over an in-memory socket.
#include "engine/dhcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "engine/device.h"
#include "engine/engine_control.h"
#include "engine/lan_state.h"
#include "engine/peer_records.h"
#include "engine/trace.h"
#include "tests/support/temp_dir.h"

namespace cvpn {
namespace {

using Bytes = std::vector<uint8_t>;
using Network = std::array<uint8_t, 4>;

// The /24 network served unless a case passes another one. Only the host byte of offered addresses
// changes.
constexpr Network kDefaultNet = {10, 20, 30, 0};

// Option 50 (requested IP address) with its correct length of 4. Cases that test bad lengths write
// the raw bytes themselves.
Bytes opt50(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {DHCP_OPT_REQUESTED_IP, 4, a, b, c, d}; }

// A client message as DHCP clients send it: 300 bytes, option 53 first, then extra, then end.
Bytes client_message(uint8_t type, uint8_t client, const Bytes& extra = {}) {
  // Options start at byte 240. Option 53 and the extra bytes come first, then END, and the rest
  // stays zero, so extra must fit in the remaining 56 bytes.
  Bytes m(300, 0);
  m[0] = 1;  // BOOTREQUEST
  // htype 1 and hlen 6: an Ethernet hardware address.
  m[1] = 1;
  m[2] = 6;
  m[3] = 1;  // hops
  // The transaction id ends with the client number, so each client's xid differs. The reply must
  // carry it back, because expected_reply copies the first 240 bytes.
  const uint8_t xid[4] = {0xDE, 0xAD, 0xBE, client};
  std::memcpy(&m[4], xid, 4);
  // secs, flags, ciaddr and giaddr are set to nonzero values so the reply comparison shows which
  // request fields are kept and which are cleared. expected_reply zeroes bytes 8 to 11.
  m[9] = 5;                                     // secs
  m[10] = 0x80;                                 // broadcast flag
  m[12] = 10, m[13] = 1, m[14] = 2, m[15] = 3;  // ciaddr
  m[24] = 10, m[25] = 9, m[26] = 9, m[27] = 9;  // giaddr
  const uint8_t chaddr[6] = {0x02, 0, 0, 0, 0, client};
  std::memcpy(&m[28], chaddr, 6);
  std::memcpy(&m[44], "sname", 5);
  std::memcpy(&m[108], "bootfile", 8);
  // The DHCP magic cookie. The options follow it from byte 240.
  const uint8_t cookie[4] = {0x63, 0x82, 0x53, 0x63};
  std::memcpy(&m[236], cookie, 4);
  size_t i = 240;
  m[i++] = DHCP_OPT_MESSAGE_TYPE;
  m[i++] = 1;
  m[i++] = type;
  for (uint8_t b : extra) m[i++] = b;
  m[i] = DHCP_OPT_END;
  return m;
}

MacAddress client_mac(uint8_t client) { return {0x02, 0, 0, 0, 0, client}; }

// The lease table, the network, the peer-list event and the conflict memory are process-wide. Each
// test resets them in SetUp and TearDown so no earlier test's leases change the hosts offered.
class DhcpHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging is opened because several tests search the log for the server's messages.
    ASSERT_TRUE(trace_open(log_, true));
    DhcpLeaseTable.clear();
    DhcpNetwork.set(kDefaultNet);
    PeerListEvent.reset();
    dhcp_reset_conflicts();
  }
  void TearDown() override {
    trace_close();
    DhcpLeaseTable.clear();
    LocalAdapterAddress.set({});
    LearnedPeerTable.clear();
    dhcp_reset_conflicts();
  }

  // The handler gets the received length n, not the buffer size. It must parse only those bytes
  // even though the buffer behind them holds 0xCC. The default now of 1000 is the tick used for
  // offer stamps.
  DhcpOutcome handle(const Bytes& msg, uint32_t now = 1000, const Network& net = kDefaultNet) {
    uint8_t buf[kDhcpMessageBytes];
    std::memset(buf, 0xCC, sizeof buf);  // stale bytes past the message must not leak into the reply
    // Messages longer than the buffer are cut to it. A one-byte message is passed as n = 1.
    size_t n = std::min(msg.size(), sizeof buf);
    std::memcpy(buf, msg.data(), n);
    return dhcp_handle_message(buf, n, net, now, send_, probe_);
  }
  // The host of the last reply's yiaddr (0 for none).
  uint8_t last_host() const { return sent_.empty() ? 0 : sent_.back()[19]; }
  // The lease table is indexed by host byte: entry 7 is network.7.
  DhcpLease lease(unsigned host) const { return DhcpLeaseTable.snapshot()[host]; }
  // Fills entries lo..hi as bound to clients with ids 100 + host.
  void take(unsigned lo, unsigned hi) {
    // These entries get chaddr 0E:00:00:00:00:h. client_mac always starts with 02, so no test
    // client ever matches an entry taken here.
    DhcpLeaseTable.update([&](DhcpLeases::Table& t) {
      for (unsigned h = lo; h <= hi; ++h) {
        t[h].state = kLeaseBound;
        t[h].chaddr[0] = 0x0E;
        t[h].chaddr[5] = static_cast<uint8_t>(h);
      }
    });
  }
  std::string log_text() {
    // The trace is buffered, so it is flushed before the file is read.
    trace_flush();
    return test::read_file(log_);
  }

  test::TempDir dir_;
  std::string log_ = dir_.file("dhcp.log");
  std::vector<Bytes> sent_;
  // Each reply the handler sends is kept whole, in order, for byte comparisons.
  DhcpSend send_ = [this](const uint8_t* d, size_t n) { sent_.emplace_back(d, d + n); };
  // An empty probe: handle passes it as it is, and tests that need a LAN probe assign one before
  // calling handle.
  DhcpProbe probe_;  // none unless a test sets one
};

// The whole reply, byte for byte: the request's fields kept where the reply does not set them.
Bytes expected_reply(const Bytes& request, const Network& net, uint8_t type, uint8_t host) {
  // The reply is always kDhcpMessageBytes long. Everything after the options must be zero, which
  // the 0xCC fill in handle makes visible.
  Bytes r(kDhcpMessageBytes, 0);
  std::copy(request.begin(), request.begin() + 240, r.begin());
  // op 2, BOOTREPLY. xid, ciaddr, giaddr, chaddr, sname, file and the cookie stay as the request
  // sent them.
  r[0] = 2;
  r[8] = r[9] = r[10] = r[11] = 0;
  // A NAK carries yiaddr 0.0.0.0. An OFFER or ACK carries network.host.
  const Bytes yiaddr = host ? Bytes{net[0], net[1], net[2], host} : Bytes{0, 0, 0, 0};
  std::copy(yiaddr.begin(), yiaddr.end(), r.begin() + 16);
  // siaddr is host 1 of the served network, the server itself.
  const Bytes server = {net[0], net[1], net[2], 1};
  std::copy(server.begin(), server.end(), r.begin() + 20);
  Bytes options = {53,     1,      type,   1, 4,  255, 255,    255,    0,      3, 4,
                   net[0], net[1], net[2], 1, 54, 4,   net[0], net[1], net[2], 1};
  // The lease time, option 51, appears only in OFFER and ACK.
  if (type != DHCP_NAK) options.insert(options.end(), {51, 4, 0x00, 0x00, 0x12, 0xFF});
  // END, then one zero byte.
  options.insert(options.end(), {255, 0});
  std::copy(options.begin(), options.end(), r.begin() + 240);
  return r;
}

// Run on two networks to show that the addresses in the reply follow the served network and are
// not fixed. Host .1 is the server, so the first client is offered .2. A REQUEST for .3, which was
// never offered, gets a NAK.
TEST_F(DhcpHandling, RepliesHaveTheExactLayoutOnEveryNetwork) {
  for (Network net : {kDefaultNet, Network{192, 168, 5, 0}}) {
    SCOPED_TRACE(int(net[0]));
    DhcpLeaseTable.clear();
    sent_.clear();
    Bytes discover = client_message(DHCP_DISCOVER, 7);
    ASSERT_EQ(handle(discover, 1000, net), DhcpOutcome::Offered);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0], expected_reply(discover, net, DHCP_OFFER, 2));

    Bytes request = client_message(DHCP_REQUEST, 7, opt50(net[0], net[1], net[2], 2));
    ASSERT_EQ(handle(request, 1000, net), DhcpOutcome::Acked);
    EXPECT_EQ(sent_[1], expected_reply(request, net, DHCP_ACK, 2));

    Bytes refused = client_message(DHCP_REQUEST, 7, opt50(net[0], net[1], net[2], 3));
    ASSERT_EQ(handle(refused, 1000, net), DhcpOutcome::Nacked);
    EXPECT_EQ(sent_[2], expected_reply(refused, net, DHCP_NAK, 0));
  }
}

// Host .2 is the fallback when the request is absent, unusable, or names another network. A
// malformed option 50, such as length 3 or 5, counts as absent. The free scan stops at .249, yet a
// requested free host above it, such as .252 or .250, is still granted.
TEST_F(DhcpHandling, DiscoverOffersTheRequestedHostOnlyWhenItIsUsable) {
  struct Case {
    const char* name;
    Bytes options;
    unsigned taken_lo, taken_hi;  // entries held by others beforehand (0: none)
    uint8_t offered;
  } cases[] = {
      {"no request", {}, 0, 0, 2},
      {"no request, 2 taken", {}, 2, 2, 3},
      {"free .7", opt50(10, 20, 30, 7), 0, 0, 7},
      {"the server .1", opt50(10, 20, 30, 1), 0, 0, 2},
      {"broadcast .255", opt50(10, 20, 30, 255), 0, 0, 2},
      {"network .0", opt50(10, 20, 30, 0), 0, 0, 2},
      {"other network", opt50(10, 20, 31, 7), 0, 0, 2},
      {"other first byte", opt50(11, 20, 30, 7), 0, 0, 2},
      {"short option", {DHCP_OPT_REQUESTED_IP, 3, 10, 20, 30}, 0, 0, 2},
      {"long option", {DHCP_OPT_REQUESTED_IP, 5, 10, 20, 30, 7, 0}, 0, 0, 2},
      {"2..248 taken", {}, 2, 248, 249},
      {".7 taken", opt50(10, 20, 30, 7), 7, 7, 2},
      {"above the scan .252", opt50(10, 20, 30, 252), 0, 0, 252},
      {"table full but .250 free", opt50(10, 20, 30, 250), 2, 249, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DhcpLeaseTable.clear();
    sent_.clear();
    if (c.taken_lo) take(c.taken_lo, c.taken_hi);
    // now = 4242, so the test can check that the offer is stamped with the tick it was made at.
    ASSERT_EQ(handle(client_message(DHCP_DISCOVER, 1, c.options), 4242), DhcpOutcome::Offered);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(last_host(), c.offered);
    DhcpLease l = lease(c.offered);
    EXPECT_EQ(l.state, kLeaseOffered);
    EXPECT_EQ(l.stamp, 4242u);
    // All 16 chaddr bytes are compared, so the bytes after the 6-byte MAC must be stored as zero.
    uint8_t chaddr[16] = {0x02, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(l.chaddr, chaddr, 16));
  }
  // Log lines carry a source tag in brackets.
  EXPECT_NE(log_text().find("[   Dhcp.cpp:"), std::string::npos);
}

// Client 1 holds .2 as an offer and client 2 holds .3 as bound. The last step checks that client
// 1's offer is untouched.
TEST_F(DhcpHandling, ARepeatedDiscoverFreesWhatTheClientHeld) {
  handle(client_message(DHCP_DISCOVER, 1));  // .2
  handle(client_message(DHCP_DISCOVER, 2));  // .3
  handle(client_message(DHCP_REQUEST, 2, opt50(10, 20, 30, 3)));
  // The bound client starts over asking for its address: it gets it back, and holds one entry.
  ASSERT_EQ(handle(client_message(DHCP_DISCOVER, 2, opt50(10, 20, 30, 3))), DhcpOutcome::Offered);
  EXPECT_EQ(last_host(), 3);
  EXPECT_EQ(lease(3).state, kLeaseOffered);
  // A client that held .252 and asks for it again gets .252 again, not a second entry.
  handle(client_message(DHCP_DISCOVER, 3, opt50(10, 20, 30, 252)));
  handle(client_message(DHCP_DISCOVER, 3, opt50(10, 20, 30, 252)));
  EXPECT_EQ(last_host(), 252);
  auto t = DhcpLeaseTable.snapshot();
  int held_by_3 = 0;
  // Only client 3's entries have chaddr[5] equal to 3 here, so this counts client 3's non-free
  // entries.
  for (auto& l : t) held_by_3 += l.state != kLeaseFree && l.chaddr[5] == 3;
  EXPECT_EQ(held_by_3, 1);
  EXPECT_EQ(lease(2).state, kLeaseOffered);  // client 1 untouched
  std::string log = log_text();
  for (const char* line : {"DHCP Discover.", "DHCP New IP Reserved 2", "DHCP Cleaning previous 3",
                           "DHCP Previous request will be granted 3", "DHCP Cleaning previous 252"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

size_t count(const std::string& text, const std::string& line) {
  size_t n = 0;
  // The search restarts one character after each hit, so overlapping matches are counted as well.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST_F(DhcpHandling, FullTableAnswersDiscoverWithNothingAndSaysSoOnce) {
  // Hosts 2 to 249 are the whole scanned pool, 248 entries. Client 1 asking for .1 still gets
  // nothing, because the server host is never offered.
  take(2, 249);
  EXPECT_EQ(handle(client_message(DHCP_DISCOVER, 1)), DhcpOutcome::NoAddress);
  EXPECT_EQ(handle(client_message(DHCP_DISCOVER, 1, opt50(10, 20, 30, 1))), DhcpOutcome::NoAddress);
  EXPECT_EQ(handle(client_message(DHCP_DISCOVER, 2)), DhcpOutcome::NoAddress);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(count(log_text(), "DHCP No more IPs!!"), 1u);
  // Once an offer went out, the next exhaustion is news again.
  DhcpLeaseTable.update([](DhcpLeases::Table& t) { t[9] = DhcpLease{}; });
  EXPECT_EQ(handle(client_message(DHCP_DISCOVER, 3)), DhcpOutcome::Offered);
  EXPECT_EQ(handle(client_message(DHCP_DISCOVER, 4)), DhcpOutcome::NoAddress);
  EXPECT_EQ(count(log_text(), "DHCP No more IPs!!"), 2u);
}

// Made-up clients that never REQUEST hold the pool for a minute only: the scan takes their
// offers back as soon as they are older than that, without waiting for the lease check.
TEST_F(DhcpHandling, OffersUnansweredForAMinuteAreFreeForTheNextClient) {
  // Clients 0 to 247 take .2 to .249, all stamped at tick 1000.
  for (unsigned c = 0; c < 248; ++c)
    ASSERT_EQ(handle(client_message(DHCP_DISCOVER, uint8_t(c)), 1000), DhcpOutcome::Offered);
  // 61000 − 1000 = 60000 ms is not more than a minute, so every offer still stands. At 61001 the
  // scan takes back the lowest stale one, .2.
  EXPECT_EQ(handle(client_message(DHCP_DISCOVER, 250), 61000), DhcpOutcome::NoAddress);  // exactly 60 s
  ASSERT_EQ(handle(client_message(DHCP_DISCOVER, 250), 61001), DhcpOutcome::Offered);
  EXPECT_EQ(last_host(), 2);
  ASSERT_EQ(handle(client_message(DHCP_DISCOVER, 251, opt50(10, 20, 30, 7)), 61001), DhcpOutcome::Offered);
  EXPECT_EQ(last_host(), 7) << "a requested host held by a stale offer is granted";
  EXPECT_EQ(handle(client_message(DHCP_REQUEST, 251, opt50(10, 20, 30, 7))), DhcpOutcome::Acked);
  // The client that held .2 before lost it: its late REQUEST is refused.
  EXPECT_EQ(handle(client_message(DHCP_REQUEST, 0, opt50(10, 20, 30, 2))), DhcpOutcome::Nacked);
}

// Hosts the LAN shows in use are never offered: this machine's adapter address, learned peers'
// LAN addresses (unless the peer is the client itself) and hosts that answered the probe.
TEST_F(DhcpHandling, DiscoverIsNeverOfferedAHostTheLanShowsInUse) {
  // Records the given LAN address as used by the peer whose MAC is client_mac(client). The table
  // is keyed by the IPv4 bytes.
  auto learn = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t client) {
    PeerRecord r;
    r.mac = client_mac(client);
    const uint8_t addr[4] = {a, b, c, d};
    LearnedPeerTable.insert(ipv4_key(addr), r);
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    Bytes options;
    uint8_t offered;
  } cases[] = {
      {"own adapter .2",
       [] {
         // The adapter address is given as text. Only an address inside the served network removes
         // a host.
         LocalAdapterAddress.set({{0x02, 0, 0, 0, 0, 0xEE}, "10.20.30.2"});
       },
       {},
       3},
      {"own adapter on another network",
       [] {
         LocalAdapterAddress.set({{}, "10.20.31.2"});
       },
       {},
       2},
      {"learned peer .2", [&] { learn(10, 20, 30, 2, 9); }, {}, 3},
      {"learned peer at the requested .7", [&] { learn(10, 20, 30, 7, 9); }, opt50(10, 20, 30, 7), 2},
      {"the client itself learned at .7", [&] { learn(10, 20, 30, 7, 1); }, opt50(10, 20, 30, 7), 7},
      {"learned peer on another network", [&] { learn(10, 20, 31, 2, 9); }, {}, 2},
  };
  // Each case starts from an empty lease table, no adapter address and no learned peers, so only
  // its own setup affects the offer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DhcpLeaseTable.clear();
    LocalAdapterAddress.set({});
    LearnedPeerTable.clear();
    c.setup();
    ASSERT_EQ(handle(client_message(DHCP_DISCOVER, 1, c.options)), DhcpOutcome::Offered);
    EXPECT_EQ(last_host(), c.offered);
  }
}

TEST_F(DhcpHandling, HostsThatAnswerTheProbeAreSkippedAndRemembered) {
  std::set<uint8_t> answering = {2, 3};
  bool all_answer = false;
  std::vector<uint8_t> probed;
  // Probes each candidate host and records it. The hosts in answering, or every host once
  // all_answer is set, reply as if in use.
  probe_ = [&](uint8_t h) {
    probed.push_back(h);
    return all_answer || answering.count(h) > 0;
  };
  ASSERT_EQ(handle(client_message(DHCP_DISCOVER, 1), 1000), DhcpOutcome::Offered);
  EXPECT_EQ(last_host(), 4);
  // .2 and .3 answer and are skipped, and .4 is offered, all in a single DISCOVER.
  EXPECT_EQ(probed, (std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(lease(2).state, kLeaseFree) << "a host found taken is not left reserved";
  EXPECT_NE(log_text().find("DHCP 10.20.30.2 is in use on the LAN: not offered"), std::string::npos);

  // The same client asking again for its host is not probed: it would answer for itself.
  probed.clear();
  ASSERT_EQ(handle(client_message(DHCP_DISCOVER, 1, opt50(10, 20, 30, 4)), 2000), DhcpOutcome::Offered);
  EXPECT_EQ(last_host(), 4);
  EXPECT_TRUE(probed.empty());
  // Another client: the hosts found taken are skipped without a new probe.
  ASSERT_EQ(handle(client_message(DHCP_DISCOVER, 2, opt50(10, 20, 30, 3)), 3000), DhcpOutcome::Offered);
  EXPECT_EQ(last_host(), 5);
  EXPECT_EQ(probed, (std::vector<uint8_t>{5}));
  // Ten minutes later they are asked again.
  answering.clear();
  probed.clear();
  // One millisecond past kDhcpConflictHoldMs since the conflicts were found, they are forgotten.
  // .2 is probed again, is silent now, and is offered.
  ASSERT_EQ(handle(client_message(DHCP_DISCOVER, 3), 1000 + kDhcpConflictHoldMs + 1), DhcpOutcome::Offered);
  EXPECT_EQ(last_host(), 2);
  EXPECT_EQ(probed, (std::vector<uint8_t>{2}));

  // A LAN where every probe answers: a few probes per DISCOVER, no offer, nothing reserved.
  all_answer = true;
  probed.clear();
  sent_.clear();
  // With every host answering, probing stops after kDhcpProbesPerDiscover candidates. The outcome
  // is NoAddress and no candidate keeps a reservation.
  EXPECT_EQ(handle(client_message(DHCP_DISCOVER, 4), 700000), DhcpOutcome::NoAddress);
  EXPECT_EQ(probed.size(), size_t(kDhcpProbesPerDiscover));
  EXPECT_TRUE(sent_.empty());
  for (uint8_t h : probed) EXPECT_EQ(lease(h).state, kLeaseFree) << int(h);
  EXPECT_EQ(log_text().find("DHCP No more IPs!!"), std::string::npos) << "the pool is not exhausted";
}

// The cases run in order against one table. Only the last two come from client 1 and name .2. The
// second of them finds .2 already bound and is acknowledged again.
TEST_F(DhcpHandling, RequestIsAcknowledgedOnlyForTheHostOfferedToThatClient) {
  handle(client_message(DHCP_DISCOVER, 1));  // .2 offered to client 1
  struct Case {
    const char* name;
    uint8_t client;
    Bytes options;
    DhcpOutcome outcome;
  } cases[] = {
      {"another client's offer", 9, opt50(10, 20, 30, 2), DhcpOutcome::Nacked},
      {"a free host", 1, opt50(10, 20, 30, 3), DhcpOutcome::Nacked},
      {"outside the network", 1, opt50(10, 21, 30, 2), DhcpOutcome::Nacked},
      {"renewal with only ciaddr", 1, {}, DhcpOutcome::Nacked},
      {"short option", 1, {DHCP_OPT_REQUESTED_IP, 3, 10, 20, 30}, DhcpOutcome::Nacked},
      {"long option", 1, {DHCP_OPT_REQUESTED_IP, 5, 10, 20, 30, 2, 0}, DhcpOutcome::Nacked},
      {"broadcast host", 1, opt50(10, 20, 30, 255), DhcpOutcome::Nacked},
      {"its own offer", 1, opt50(10, 20, 30, 2), DhcpOutcome::Acked},
      {"its own lease again", 1, opt50(10, 20, 30, 2), DhcpOutcome::Acked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    ASSERT_EQ(handle(client_message(DHCP_REQUEST, c.client, c.options)), c.outcome);
    ASSERT_EQ(sent_.size(), 1u);
    // Options start at byte 240 with 53, 1, type, so byte 242 is the reply's message type.
    EXPECT_EQ(sent_[0][242], c.outcome == DhcpOutcome::Acked ? DHCP_ACK : DHCP_NAK);
    EXPECT_EQ(last_host(), c.outcome == DhcpOutcome::Acked ? 2 : 0);
    EXPECT_TRUE(PeerListEvent.wait(0)) << "every REQUEST reply asks the edge for fresh peer lists";
  }
  EXPECT_EQ(lease(2).state, kLeaseBound);
  // A bound lease keeps stamp 0. For bound entries the lease check uses the stamp as a count of
  // silent passes.
  EXPECT_EQ(lease(2).stamp, 0u);
  EXPECT_NE(log_text().find("DHCP New ACK: 2"), std::string::npos);

  // The bound lease names the peer's LAN address in the peer records.
  PeerList peers;
  PeerInfo p;
  p.mac = client_mac(1);
  peers.push_front(p);
  std::vector<PeerRecord> records;
  collect_peer_records(records, peers);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].lan_address, "10.20.30.2");
}

TEST_F(DhcpHandling, RenewalByCiaddrKeepsTheLeaseOfItsHolderOnly) {
  handle(client_message(DHCP_DISCOVER, 1));
  handle(client_message(DHCP_REQUEST, 1, opt50(10, 20, 30, 2)));
  struct Case {
    uint8_t client, ciaddr_host;
    DhcpOutcome outcome;
  } cases[] = {{1, 2, DhcpOutcome::Acked}, {9, 2, DhcpOutcome::Nacked}, {1, 3, DhcpOutcome::Nacked}};
  for (const Case& c : cases) {
    Bytes renew = client_message(DHCP_REQUEST, c.client);
    // Renewal by ciaddr: there is no option 50, so the address comes from bytes 12 to 15. Only the
    // client that holds that bound host is acknowledged.
    renew[12] = 10, renew[13] = 20, renew[14] = 30, renew[15] = c.ciaddr_host;
    sent_.clear();
    EXPECT_EQ(handle(renew), c.outcome) << int(c.client) << " " << int(c.ciaddr_host);
    ASSERT_EQ(sent_.size(), 1u);
  }
  // Neither refused renewal frees the holder's lease.
  EXPECT_EQ(lease(2).state, kLeaseBound);
}

TEST_F(DhcpHandling, TheTypeComesFromOption53WhereverItStands) {
  // dhcpcd sends its REQUEST with the requested address first and the type after it.
  handle(client_message(DHCP_DISCOVER, 1));
  Bytes request = client_message(DHCP_REQUEST, 1);
  // These bytes overwrite 240 to 249, so option 50 comes first and option 53 after it.
  const Bytes options = {50, 4, 10, 20, 30, 2, 53, 1, DHCP_REQUEST, 255};
  std::copy(options.begin(), options.end(), request.begin() + 240);
  EXPECT_EQ(handle(request), DhcpOutcome::Acked);

  // Types 7 and 8 (RELEASE and INFORM) get no reply and leave the lease bound.
  Bytes release = client_message(7, 1);
  Bytes inform = client_message(8, 1);
  Bytes short_discover = client_message(DHCP_DISCOVER, 1);
  short_discover.resize(242);  // the type's value was not received
  Bytes no_type = client_message(DHCP_DISCOVER, 1);
  no_type[240] = 61;  // a client id where the type would be: byte 242 (1) is no type
  Bytes long_type = client_message(DHCP_DISCOVER, 1, {});
  // An option 53 whose length is not 1 is not taken as a type.
  long_type[241] = 2;  // option 53 with a two-byte value
  sent_.clear();
  PeerListEvent.reset();
  // Ignored messages send nothing and do not set the peer-list event.
  for (const Bytes& m : {release, inform, short_discover, no_type, long_type, Bytes{0x01}})
    EXPECT_EQ(handle(m), DhcpOutcome::Ignored);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(lease(2).state, kLeaseBound);
  EXPECT_FALSE(PeerListEvent.wait(0));
}

TEST(DhcpOptions, ParsingStopsAtTheReceivedBytes) {
  struct Case {
    const char* name;
    Bytes options;  // from byte 240
    uint8_t code;
    std::optional<std::pair<uint16_t, uint8_t>> found;  // offset and length
  } cases[] = {
      {"plain", {53, 1, 1, 50, 4, 1, 2, 3, 4, 255}, 50, std::pair<uint16_t, uint8_t>{245, 4}},
      {"first occurrence wins", {50, 1, 9, 50, 4, 1, 2, 3, 4}, 50, std::pair<uint16_t, uint8_t>{242, 1}},
      {"value runs past the end", {53, 1, 1, 50, 4, 1, 2, 3}, 50, std::nullopt},
      {"length byte missing", {53, 1, 1, 50}, 50, std::nullopt},
      {"code 0 stops", {53, 1, 1, 0, 50, 4, 1, 2, 3, 4}, 50, std::nullopt},
      {"value up to the last byte", {53, 1, 1, 50, 4, 1, 2, 3, 4}, 50, std::pair<uint16_t, uint8_t>{245, 4}},
      {"zero length", {61, 0, 50, 4, 1, 2, 3, 4}, 61, std::pair<uint16_t, uint8_t>{242, 0}},
      {"nothing past the header", {}, 53, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the message's bytes, nothing after: a read beyond them would be out of bounds.
    Bytes msg(240, 0);
    msg.insert(msg.end(), c.options.begin(), c.options.end());
    DhcpOptions opts;
    dhcp_parse_options(msg.data(), msg.size(), opts);
    EXPECT_EQ(opts[c.code].present, c.found.has_value());
    if (c.found) {
      EXPECT_EQ(opts[c.code].offset, c.found->first);
      EXPECT_EQ(opts[c.code].length, c.found->second);
    }
  }
  DhcpOptions opts;
  // With a length under 240 the pointer is never read, so nullptr is allowed.
  dhcp_parse_options(nullptr, 100, opts);  // shorter than the fixed header: nothing to read
  EXPECT_FALSE(opts[53].present);
}

class DhcpLeaseCheck : public ::testing::Test {
 protected:
  void SetUp() override { DhcpLeaseTable.clear(); }
  void TearDown() override { DhcpLeaseTable.clear(); }
  void set(unsigned host, uint32_t state, uint32_t stamp, uint8_t client) {
    DhcpLeaseTable.update([&](DhcpLeases::Table& t) {
      t[host] = DhcpLease{};
      t[host].state = state;
      t[host].stamp = stamp;
      t[host].chaddr[5] = client;
    });
  }
  DhcpLease lease(unsigned host) const { return DhcpLeaseTable.snapshot()[host]; }
  // One pass where the hosts in alive answer; returns the hosts pinged.
  std::vector<uint8_t> pass(uint32_t now, std::vector<uint8_t> alive = {}) {
    std::vector<uint8_t> pinged;
    dhcp_check_leases(now, [&](uint8_t h) {
      pinged.push_back(h);
      return std::find(alive.begin(), alive.end(), h) != alive.end();
    });
    return pinged;
  }
};

// Offers are never pinged. They are freed once now − stamp, taken as an unsigned 32-bit
// difference, exceeds 60000 ms, and the same rule covers a tick that wrapped. Host .252 is outside
// the checked range and stays.
TEST_F(DhcpLeaseCheck, OffersExpireAfterAMinuteOnTheWrappingTick) {
  set(2, kLeaseOffered, 1000, 1);
  set(252, kLeaseOffered, 0, 3);  // beyond the checked range
  EXPECT_TRUE(pass(61000).empty());
  EXPECT_EQ(lease(2).state, kLeaseOffered);  // exactly 60 s: kept
  EXPECT_TRUE(pass(61001).empty());
  EXPECT_EQ(lease(2).state, kLeaseFree);

  set(3, kLeaseOffered, 0xFFFFF000u, 2);  // offered just before the tick wrapped
  pass(0x100);
  // 0x100 − 0xFFFFF000 wraps to 0x1100 = 4352 ms, which is well under a minute.
  EXPECT_EQ(lease(3).state, kLeaseOffered);  // 4.4 s by unsigned difference
  pass(0xFFFFF000u + 60001u);
  EXPECT_EQ(lease(3).state, kLeaseFree);
  EXPECT_EQ(lease(252).state, kLeaseOffered);
}

// Bound hosts 2 to 249 are pinged on every pass. Each silent pass adds one to the stamp, an answer
// resets it to 0, and the third silence in a row frees the entry.
TEST_F(DhcpLeaseCheck, BoundLeasesAreFreedAfterThreeSilentPassesInARow) {
  set(2, kLeaseBound, 0, 1);
  set(5, kLeaseBound, 0, 2);
  set(250, kLeaseBound, 0, 3);  // never pinged, never freed
  EXPECT_EQ(pass(1, {}), (std::vector<uint8_t>{2, 5}));
  EXPECT_EQ(pass(2, {}), (std::vector<uint8_t>{2, 5}));
  EXPECT_EQ(lease(2).stamp, 2u);
  // Host 5 is silent a third time and is freed. Host 2 answers and starts over.
  pass(3, {2});  // host 2 answers in time: its count starts over
  EXPECT_EQ(lease(2).stamp, 0u);
  EXPECT_EQ(lease(2).state, kLeaseBound);
  EXPECT_EQ(lease(5).state, kLeaseFree);
  pass(4, {});
  pass(5, {});
  EXPECT_EQ(lease(2).state, kLeaseBound);
  pass(6, {});
  EXPECT_EQ(lease(2).state, kLeaseFree);
  EXPECT_EQ(lease(250).state, kLeaseBound);
}

TEST_F(DhcpLeaseCheck, AnEntryThatChangedHandsDuringItsPingIsLeftAlone) {
  set(2, kLeaseBound, 2, 1);
  // The probe changes the entry while its ping is running. The pass must check the entry again
  // before writing, or it would raise the silence count of another client's offer.
  dhcp_check_leases(10, [&](uint8_t) {
    set(2, kLeaseOffered, 7, 9);  // freed and offered to another client meanwhile
    return false;
  });
  EXPECT_EQ(lease(2).state, kLeaseOffered);
  EXPECT_EQ(lease(2).stamp, 7u);
}

TEST_F(DhcpLeaseCheck, AStopEndsThePassWithoutCountingTheInterruptedPing) {
  set(2, kLeaseBound, 2, 1);
  set(3, kLeaseBound, 2, 2);
  platform::Event stop{platform::Event::Reset::Manual};
  int pings = 0;
  // Stop is set during the first ping. The pass ends before counting that silence, which would
  // have made host 2's stamp 3 and freed it, and host 3 is never pinged.
  dhcp_check_leases(
      10,
      [&](uint8_t) {
        ++pings;
        stop.set();
        return false;
      },
      &stop);
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(lease(2).state, kLeaseBound);
  EXPECT_EQ(lease(3).stamp, 2u);
}

TEST(DhcpServer, DoesNotStartWithoutAnAdapter) {
  test::TempDir dir;
  ASSERT_TRUE(trace_open(dir.file("dhcp.log"), true));
  // No adapter names, so the server has no interface to serve on.
  set_adapter_names("", "");
  // It returns true even without an adapter, so the missing adapter is not treated as a failure.
  // It only logs a warning and opens no socket and no lease checker.
  EXPECT_TRUE(StartDhcpServer());
  StopDhcpServer();
  EXPECT_FALSE(DhcpServerActive());
  EXPECT_EQ(DhcpSocket.load(), 0u);
  EXPECT_EQ(dhcp_lease_checkers_running(), 0);
  trace_flush();
  std::string log = test::read_file(dir.file("dhcp.log"));
  EXPECT_NE(log.find("WARNING: DHCP not started: no virtual adapter in use"), std::string::npos) << log;
  EXPECT_EQ(log.find("DHCP Started"), std::string::npos);
  trace_close();
}

}  // namespace
}  // namespace cvpn
