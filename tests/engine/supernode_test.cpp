#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "engine/sn.h"
#include "engine/trace.h"
#include "tests/support/overlay.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_peer.h"

namespace cvpn {
namespace {

using test::UdpPeer;
using Bytes = std::vector<uint8_t>;

MacAddress mac(uint8_t id) { return {2, 0, 0, 0, 0, id}; }

using test::loopback_sock;
PeerSock loopback(uint16_t port) { return loopback_sock(port); }

using test::header;

Bytes register_super(uint8_t id, const char* community) {
  return test::register_super_datagram(mac(id), community, {9, 8, 7, id});
}

Bytes packet(const MacAddress& src, const MacAddress& dst, const char* community, uint16_t flags = 0,
             uint8_t ttl = 2, const Bytes& payload = {0xDE, 0xAD, 0xBE, 0xEF, 0x01}) {
  MsgPacket p;
  p.src_mac = src;
  p.dst_mac = dst;
  p.transform = 2;
  p.sock = loopback(1111);
  uint8_t buf[kMaxHeaderBytes];
  size_t n = encode_PACKET(buf, 0, header(MSG_TYPE_PACKET, community, flags, ttl), p);
  Bytes out(buf, buf + n);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Drives process_udp directly, with a real main socket and real peers on loopback.
class SupernodeRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code err;
    sss.sock = platform::udp_open(0, 0x7F000001, err);
    ASSERT_NE(sss.sock, kInvalidSocket);
  }
  void TearDown() override { platform::close_socket(sss.sock); }
  // As the main socket sees a datagram from p (at whatever loopback address p is bound to).
  void from(UdpPeer& p, const Bytes& d, int64_t t = 1000) {
    PeerSock s = loopback(p.port());
    const uint32_t a = p.address_host();
    for (int i = 0; i < 4; ++i) s.addr[i] = static_cast<uint8_t>(a >> (24 - 8 * i));
    process_udp(sss, s, d.data(), d.size(), t);
  }
  void registered(UdpPeer& p, uint8_t id, const char* community, int64_t t = 1000) {
    from(p, register_super(id, community), t);
    p.drain(50);
  }
  SupernodeState sss;
};

TEST_F(SupernodeRelay, RegisterSuperGetsAckAndPeerListOfItsCommunityOnly) {
  UdpPeer a, b, c;
  registered(b, 2, "net");
  registered(c, 3, "other");
  from(a, register_super(1, "net"));
  auto got = a.drain();
  ASSERT_EQ(got.size(), 2u);
  const Bytes& ack = got[0];
  ASSERT_EQ(ack.size(), 41u);
  EXPECT_EQ(ack[3], 0x60 | MSG_TYPE_REGISTER_SUPER_ACK);
  EXPECT_EQ(Bytes(ack.begin() + 20, ack.begin() + 24), (Bytes{9, 8, 7, 1}));
  EXPECT_EQ(Bytes(ack.begin() + 36, ack.begin() + 40), (Bytes{127, 0, 0, 1}));
  EXPECT_EQ(ack[32 + 2] << 8 | ack[32 + 3], a.port());

  const Bytes& list = got[1];
  EXPECT_EQ(list[3], MSG_TYPE_PEER_LIST);
  ASSERT_EQ(list.size(), 20u + 2 * 38);  // a and b; not c of another community
  Reader r{list.data() + 20, list.size() - 20};
  PeerListEntry e;
  ASSERT_TRUE(decode_peer_list_entry(e, r));
  EXPECT_EQ(e.mac, mac(1));      // newest first
  EXPECT_EQ(e.lan_ip[0], 0xFF);  // unknown LAN address
  EXPECT_EQ(e.remote_ip[0], 127);
  ASSERT_TRUE(decode_peer_list_entry(e, r));
  EXPECT_EQ(e.mac, mac(2));
  EXPECT_EQ(sss.stats.reg_super, 3u);
}

// Lists go out in batches of 14 within a byte budget per destination address, whatever its
// ports; a list cut short resumes at the edge's next registration.
TEST_F(SupernodeRelay, PeerListBatchesFourteenEntriesWithinAByteBudgetPerAddress) {
  std::vector<std::unique_ptr<UdpPeer>> edges;
  for (uint8_t i = 1; i <= 14; ++i) {
    edges.push_back(std::make_unique<UdpPeer>());
    registered(*edges.back(), i, "big");
  }
  sss.list_budget.configure(600, 60, 16);  // one full batch, then 60 bytes a second
  UdpPeer last(0x7F000003), same_address(0x7F000003);
  from(last, register_super(15, "big"), 2000);
  auto got = last.drain();
  ASSERT_EQ(got.size(), 2u);  // the ACK and 14 entries; the 15th does not fit
  EXPECT_EQ(got[1].size(), 552u);
  from(last, register_super(15, "big"), 2001);
  got = last.drain();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[1].size(), 58u);  // the rest, from where the last reply stopped
  Reader r{got[1].data() + 20, 38};
  PeerListEntry e;
  ASSERT_TRUE(decode_peer_list_entry(e, r));
  EXPECT_EQ(e.mac, mac(1));                             // the oldest comes last
  from(same_address, register_super(16, "big"), 2001);  // another port of the same address
  EXPECT_EQ(same_address.drain().size(), 1u);           // the ACK only
}

// A record forged to point at the supernode (its port under any local address) never makes it
// send to itself, and its own socket cannot register.
TEST_F(SupernodeRelay, NeverSendsToItsOwnSockets) {
  sss.lport = platform::local_port(sss.sock);
  UdpPeer a;
  registered(a, 1, "net");
  PeerSock own[] = {loopback(sss.lport), loopback(sss.lport), loopback(sss.lport)};
  own[1].addr[3] = 9;  // 127.0.0.9
  std::memset(own[2].addr, 0, 4);
  for (const PeerSock& forged : own) {
    Bytes rs = register_super(2, "net");
    process_udp(sss, forged, rs.data(), rs.size(), 1000);
  }
  EXPECT_FALSE(find_peer_by_mac(sss.edges, mac(2)));
  for (const PeerSock& forged : own) {
    update_edge(sss, mac(2), make_community("net"), forged, 1000);
    from(a, packet(mac(1), mac(2), "net"));
    from(a, packet(mac(1), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "net"));
    uint8_t buf[2048];
    platform::NetAddress src;
    std::error_code err;
    EXPECT_LT(platform::udp_recv_from(sss.sock, buf, sizeof buf, src, err), 0) << "sent to itself";
  }
  EXPECT_EQ(sss.stats.fwd, 0u);
}

// With a send queue (as the relay loop runs), sends wait for a flush or a full queue and then
// leave in order, lengths mixed; the own-socket rule still holds before anything is queued.
TEST_F(SupernodeRelay, QueuedSendsLeaveInOrderOnFlushOrFullQueue) {
  auto queue = std::make_unique<RelaySendQueue>();
  sss.send_queue = queue.get();
  sss.lport = platform::local_port(sss.sock);
  UdpPeer a, b;
  from(a, register_super(1, "net"));
  flush_sends(sss, 1000);
  a.drain(50);
  from(b, register_super(2, "net"));
  flush_sends(sss, 1000);
  b.drain(50);
  const size_t n = kRelayBatch + 8;
  for (size_t i = 0; i < n; ++i)
    from(a, packet(mac(1), mac(2), "net", 0, 2, Bytes(1 + i * 37, static_cast<uint8_t>(i))));
  auto early = b.drain(100);
  EXPECT_EQ(early.size(), kRelayBatch) << "a full queue leaves at once, the rest waits";
  flush_sends(sss, 1000);
  auto late = b.drain(100);
  early.insert(early.end(), late.begin(), late.end());
  ASSERT_EQ(early.size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(early[i].size(), 42 + 1 + i * 37) << i;
    EXPECT_EQ(early[i].back(), static_cast<uint8_t>(i)) << i;
  }
  EXPECT_EQ(sss.stats.fwd, n);

  update_edge(sss, mac(3), make_community("net"), loopback(sss.lport), 1000);
  from(a, packet(mac(1), mac(3), "net"));
  EXPECT_EQ(queue->count, 0u);
  sss.send_queue = nullptr;
}

// A few records per source socket, and a full table gives way with its newest unestablished
// records, never with an established edge.
TEST_F(SupernodeRelay, EdgeRecordsAreBoundedPerSocketAndInTotal) {
  sss.max_edges = 16;
  UdpPeer honest;
  registered(honest, 1, "net", 1000);
  registered(honest, 1, "net", 1000 + kEstablishedSeconds);
  std::vector<std::unique_ptr<UdpPeer>> flood;
  for (int s = 0; s < 10; ++s) {
    flood.push_back(std::make_unique<UdpPeer>(0x7F000004));
    for (int i = 0; i < 20; ++i) {
      Bytes d = test::register_super_datagram({4, 0, 0, 0, uint8_t(s), uint8_t(i)}, "net");
      from(*flood.back(), d, 1100);
    }
    if (s == 2) EXPECT_EQ(sss.edges.count, 1u + 3 * kEdgesPerSocket);
  }
  EXPECT_EQ(sss.edges.count, 16u);
  EXPECT_EQ(sss.by_mac.size(), 16u);
  EXPECT_TRUE(find_peer_by_mac(sss.edges, mac(1)));
  EXPECT_TRUE(find_peer_by_mac(sss.edges, {4, 0, 0, 0, 9, 3}));  // the newest are kept
  for (auto& f : flood) f->drain(20);
  UdpPeer b;
  registered(b, 2, "net", 1101);
  from(b, packet(mac(2), mac(1), "net"));
  EXPECT_TRUE(honest.receive());
}

TEST_F(SupernodeRelay, UnicastPacketIsRewrittenWithSenderSocket) {
  UdpPeer a, b;
  registered(a, 1, "net");
  registered(b, 2, "net");
  Bytes in = packet(mac(1), mac(2), "net", 0, 1);
  from(a, in);
  auto out = b.receive();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 42u + 5);
  EXPECT_EQ((*out)[1], 0);  // ttl 1 relayed as 0
  EXPECT_EQ((*out)[3], 0x60 | MSG_TYPE_PACKET);
  Reader r{out->data(), out->size()};
  CommonHeader h;
  ASSERT_EQ(decode_common(h, r), 0);
  MsgPacket p;
  decode_PACKET(p, h, r);
  EXPECT_TRUE(p.sock == loopback(a.port()));
  EXPECT_EQ(p.transform, 2);
  EXPECT_EQ(Bytes(out->begin() + 42, out->end()), (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x01}));
  EXPECT_EQ(sss.stats.fwd, 1u);

  // ttl 0 is dropped; a PACKET already relayed by a supernode goes on byte for byte.
  from(a, packet(mac(1), mac(2), "net", 0, 0));
  EXPECT_FALSE(b.receive(100));
  Bytes relayed = packet(mac(1), mac(2), "net", FLAG_FROM_SUPERNODE | FLAG_SOCKET);
  from(a, relayed);
  EXPECT_EQ(b.receive(), relayed);
  // Unknown destination: dropped.
  from(a, packet(mac(1), mac(9), "net"));
  EXPECT_FALSE(b.receive(100));
}

TEST_F(SupernodeRelay, BroadcastReachesOwnCommunityExceptSender) {
  UdpPeer a, b, c, d;
  registered(a, 1, "net");
  registered(b, 2, "net");
  registered(c, 3, "net");
  registered(d, 4, "other");
  from(a, packet(mac(1), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "net"));
  EXPECT_TRUE(b.receive());
  EXPECT_TRUE(c.receive());
  EXPECT_FALSE(d.receive(100));
  EXPECT_FALSE(a.receive(100));
  EXPECT_EQ(sss.stats.broadcast, 2u);
}

TEST_F(SupernodeRelay, RegisterIsRelayedAndMulticastDestinationDropped) {
  UdpPeer a, b;
  registered(a, 1, "net");
  registered(b, 2, "net");
  MsgRegister reg;
  reg.cookie = {0x07, 0x5B, 0xCD, 0x15};
  reg.src_mac = mac(1);
  reg.dst_mac = mac(2);
  uint8_t buf[kMaxHeaderBytes];
  size_t n = encode_REGISTER(buf, 0, header(MSG_TYPE_REGISTER, "net"), reg);
  from(a, Bytes(buf, buf + n));
  auto out = b.receive();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 44u);
  Reader r{out->data(), out->size()};
  CommonHeader h;
  decode_common(h, r);
  EXPECT_EQ(h.flags, FLAG_SOCKET | FLAG_FROM_SUPERNODE);
  MsgRegister back;
  decode_REGISTER(back, h, r);
  EXPECT_EQ(back.cookie, reg.cookie);
  EXPECT_TRUE(back.sock == loopback(a.port()));

  reg.dst_mac = {0x33, 0x33, 0, 0, 0, 1};
  n = encode_REGISTER(buf, 0, header(MSG_TYPE_REGISTER, "net"), reg);
  from(a, Bytes(buf, buf + n));
  EXPECT_FALSE(b.receive(100));

  // Already relayed by a supernode: to the edge of its destination MAC, unchanged, and to
  // nobody else.
  UdpPeer c;
  registered(c, 3, "net");
  reg.dst_mac = mac(2);
  reg.sock = loopback(4321);
  n = encode_REGISTER(buf, 0, header(MSG_TYPE_REGISTER, "net", FLAG_SOCKET | FLAG_FROM_SUPERNODE), reg);
  Bytes relayed(buf, buf + n);
  from(a, relayed);
  EXPECT_EQ(b.receive(), relayed);
  EXPECT_FALSE(c.receive(100));
  EXPECT_FALSE(a.receive(50));
}

TEST_F(SupernodeRelay, ReRegistrationMovesTheEdgeAndSameMacSharesOneRecord) {
  UdpPeer a, b_old, b_new;
  registered(a, 1, "net");
  registered(b_old, 2, "net");
  registered(b_new, 2, "net");
  from(a, packet(mac(1), mac(2), "net"));
  EXPECT_TRUE(b_new.receive());
  EXPECT_FALSE(b_old.receive(100));

  registered(b_new, 2, "other");  // same MAC, other community: one record, later wins
  EXPECT_EQ(sss.edges.count, 2u);
  EXPECT_EQ(find_peer_by_mac(sss.edges, mac(2))->community, make_community("other"));
}

TEST_F(SupernodeRelay, GarbageIsDroppedAndLoggedOnceNotPerDatagram) {
  test::TempDir dir;
  std::string log = dir.file("sn.log");
  trace_open(log, true);
  UdpPeer a;
  Bytes cases[] = {{0x02},           {0x01, 2, 0, 3}, {0x02, 2, 0, 4}, {0x02, 2, 0, 3, 1}, {0x02, 2, 0, 1, 7},
                   Bytes(2048, 0x02)};
  for (int round = 0; round < 20; ++round)
    for (auto& d : cases) from(a, d);
  EXPECT_FALSE(a.receive(50));
  trace_flush();
  std::string text = test::read_file(log);
  trace_close();
  size_t lines = 0;
  for (const char* what : {"Failed to decode common section", "Expired TTL"})
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u);
}

// The whole thread: sockets, loop, management answer, stop.
class SupernodeThread : public ::testing::Test {
 protected:
  void SetUp() override {
    mgmt = test::free_udp_port();
    stop.reset();
    thread = std::thread([this] { rc = sn_main(0, mgmt, stop); });
    for (int i = 0; i < 500 && !snapshot_running_supernode(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto snap = snapshot_running_supernode();
    ASSERT_TRUE(snap);
    port = snap->port;
  }
  void TearDown() override {
    stop.set();
    if (thread.joinable()) thread.join();
    EXPECT_FALSE(snapshot_running_supernode());
  }
  platform::Event stop;
  std::thread thread;
  uint16_t mgmt = 0, port = 0;
  int rc = -1;
};

TEST_F(SupernodeThread, ManagementAnswersTenLinesAndSurvivesEmptyRequests) {
  UdpPeer e1, e2, admin;
  e1.send_to(port, register_super(1, "a"));
  e2.send_to(port, register_super(2, "b"));
  ASSERT_TRUE(e1.receive());
  ASSERT_TRUE(e2.receive());
  admin.send_to(mgmt, Bytes{});  // must not stop the server
  admin.send_to(mgmt, Bytes{'?'});
  auto reply = admin.receive();
  ASSERT_TRUE(reply);
  std::string text(reply->begin(), reply->end());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  EXPECT_EQ(text.rfind("----------------\nuptime    ", 0), 0u);
  EXPECT_NE(text.find("edges     2\n"), std::string::npos);
  EXPECT_NE(text.find("reg_sup   2\n"), std::string::npos);
  EXPECT_NE(text.find("reg_nak   0\n"), std::string::npos);
  EXPECT_NE(text.find("last reg  0 sec ago\n"), std::string::npos);
  auto snap = snapshot_running_supernode();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->edges.count, 2u);
}

TEST(SupernodeStart, BusyManagementPortLeavesServerStoppedAndProcessAlive) {
  UdpPeer holder;  // holds the management port
  platform::Event stop;
  EXPECT_EQ(sn_main(0, holder.port(), stop), -2);
  EXPECT_FALSE(snapshot_running_supernode());
}

}  // namespace
}  // namespace cvpn
