#include "engine/edge.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>

#include "engine/edge_batch.h"
#include "engine/engine_control.h"
#include "engine/peer_records.h"
#include "engine/trace.h"
#include "tests/support/adapter_gone.h"
#include "tests/support/memory_device.h"
#include "tests/support/overlay.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_peer.h"

namespace cvpn {
namespace {

using Bytes = std::vector<uint8_t>;
using test::UdpPeer;

PeerSock loopback(uint16_t port) { return test::loopback_sock(port); }

MacAddress mac(uint8_t id) { return {2, 0, 0, 0, 0, id}; }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using test::header;

class EdgeCore : public ::testing::Test {
 protected:
  void SetUp() override {
    set_adapter_device_factory([d = dev] { return std::make_unique<test::MemoryDevice>(d); });
    trace_open(log, true);
    edge_init(eee);
    eee.community_name = make_community("lan");
    ASSERT_EQ(open_adapter_device(eee.device, "static", "10.5.0.1", "255.255.255.0"), 0);
    std::copy(eee.device.mac, eee.device.mac + 6, own.begin());
    eee.udp_sock = open_udp_socket(0, 0x7F000001);
    eee.supernode = loopback(sn.port());
  }
  void TearDown() override {
    close_adapter_device(eee.device);
    platform::close_socket(eee.udp_sock);
    edge_term(eee);
    set_adapter_device_factory({});
    trace_close();
    LearnedPeerTable.clear();
  }
  void deliver(const Bytes& d, uint16_t from, int64_t now = 1000) {
    process_datagram(eee, d.data(), d.size(), loopback(from), now);
  }
  template <class Msg, class Enc>
  Bytes message(Enc enc, const CommonHeader& h, const Msg& m) {
    uint8_t buf[kMaxHeaderBytes];
    return Bytes(buf, buf + enc(buf, 0, h, m));
  }
  Bytes reg(const MacAddress& src, const MacAddress& dst) {
    MsgRegister r;
    r.cookie = {0x07, 0x5B, 0xCD, 0x15};
    r.src_mac = src;
    r.dst_mac = dst;
    return message(encode_REGISTER, header(MSG_TYPE_REGISTER), r);
  }
  Bytes reg_ack(const MacAddress& src, const Cookie& cookie = {}) {
    MsgRegisterAck a;
    a.cookie = cookie;
    a.src_mac = src;
    a.dst_mac = own;
    return message(encode_REGISTER_ACK, header(MSG_TYPE_REGISTER_ACK), a);
  }
  Bytes super_ack(uint16_t lifetime, Cookie cookie) {
    MsgRegisterSuperAck a;
    a.cookie = cookie;
    a.edge_mac = own;
    a.lifetime = lifetime;
    a.sock = loopback(4242);
    return message(encode_REGISTER_SUPER_ACK, header(MSG_TYPE_REGISTER_SUPER_ACK, "lan", 0x60), a);
  }
  std::string log_text() {
    trace_flush();
    return test::read_file(log);
  }

  std::shared_ptr<test::MemoryDevice::Shared> dev = std::make_shared<test::MemoryDevice::Shared>();
  test::TempDir dir;
  std::string log = dir.file("edge.log");
  EdgeState eee;
  MacAddress own{};
  UdpPeer sn;
};

TEST_F(EdgeCore, RegistrationRetriesRotatesAndAcceptsOnlyItsCookie) {
  update_supernode_reg(eee, 1000, false);
  auto first = sn.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 34u);
  EXPECT_EQ(eee.sup_attempts, 2u);
  for (uint8_t b : eee.last_cookie) EXPECT_LT(b, 255);

  update_supernode_reg(eee, 1006, false);  // not past lifetime/10 yet (60/10 = 6)
  EXPECT_FALSE(sn.receive(50));
  update_supernode_reg(eee, 1007, false);
  update_supernode_reg(eee, 1014, false);
  EXPECT_EQ(eee.sup_attempts, 0u);
  update_supernode_reg(eee, 1021, false);
  EXPECT_EQ(eee.sup_attempts, 3u);
  EXPECT_NE(log_text().find("Supernode not responding - moving to 0 of 0"), std::string::npos);
  EXPECT_EQ(sn.drain(100).size(), 3u);

  deliver(super_ack(5, {9, 9, 9, 9}), sn.port());  // old cookie: nothing changes
  EXPECT_EQ(eee.sn_wait, 1);
  EXPECT_NE(log_text().find("Rx REGISTER_SUPER_ACK with wrong or old cookie."), std::string::npos);
  deliver(super_ack(5, eee.last_cookie), sn.port());
  EXPECT_EQ(eee.sn_wait, 0);
  EXPECT_EQ(eee.register_lifetime, 20u);
  deliver(super_ack(7200, eee.last_cookie), sn.port());  // nothing outstanding: ignored
  EXPECT_EQ(eee.register_lifetime, 20u);
  EXPECT_NE(log_text().find("Rx REGISTER_SUPER_ACK with no outstanding REGISTER_SUPER."), std::string::npos);
  update_supernode_reg(eee, 1022, true);  // forced, as by the peer-list event
  ASSERT_TRUE(sn.receive());
  deliver(super_ack(7200, eee.last_cookie), sn.port());
  EXPECT_EQ(eee.register_lifetime, 3600u);

  // Answered with the supernode's usual 120 s, the edge still registers again after 30 s, so a
  // restarted supernode learns it again soon.
  update_supernode_reg(eee, 1030, true);
  ASSERT_TRUE(sn.receive());
  deliver(super_ack(120, eee.last_cookie), sn.port());
  update_supernode_reg(eee, 1059, false);
  EXPECT_FALSE(sn.receive(50));
  update_supernode_reg(eee, 1060, false);
  EXPECT_TRUE(sn.receive());
}

// The cookie of a REGISTER the edge sent.
Cookie cookie_of(const Bytes& reg) { return {reg[20], reg[21], reg[22], reg[23]}; }

TEST_F(EdgeCore, RegisterExchangeMovesPeersFromPendingToKnown) {
  UdpPeer peer;
  deliver(reg(mac(7), own), peer.port());
  auto got = peer.drain(100);
  ASSERT_EQ(got.size(), 2u);  // our REGISTER to it, then the REGISTER_ACK
  EXPECT_EQ(got[0][3], MSG_TYPE_REGISTER);
  EXPECT_EQ(got[1][3], MSG_TYPE_REGISTER_ACK);
  Cookie cookie = cookie_of(got[0]);
  EXPECT_EQ(eee.pending_peers.size(), 1u);
  deliver(reg(mac(7), own), peer.port());
  EXPECT_EQ(peer.drain(100).size(), 1u);  // only the ACK: already pending
  // Still pending a few seconds later (the REGISTER or its answer was lost): asked again.
  deliver(reg(mac(7), own), peer.port(), 1000 + kPendingRetargetSeconds);
  got = peer.drain(100);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][3], MSG_TYPE_REGISTER);
  cookie = cookie_of(got[0]);

  deliver(reg_ack(mac(8), cookie), peer.port());  // not pending: nothing
  Cookie wrong = cookie;
  wrong[0] ^= 1;
  deliver(reg_ack(mac(7), wrong), peer.port());  // not our cookie: nothing
  EXPECT_EQ(eee.known_peers.count, 0u);
  deliver(reg_ack(mac(7), cookie), peer.port());
  EXPECT_EQ(eee.known_peers.count, 1u);
  EXPECT_EQ(eee.pending_peers.size(), 0u);
  PeerSock dest;
  EXPECT_EQ(find_peer_address(eee, *eee.tx_view.load(), mac(7), dest), 1);
  EXPECT_TRUE(dest == loopback(peer.port()));

  // A new address, heard through the supernode (a peer that restarted on another port sends
  // there until it knows us) or directly, is asked with a REGISTER; the peer keeps its address
  // until the new one answers with that REGISTER's cookie.
  UdpPeer moved;
  update_peer_address(eee, true, mac(7), loopback(moved.port()), 1001);
  auto asked = moved.drain(100);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0][3], MSG_TYPE_REGISTER);
  update_peer_address(eee, false, mac(7), loopback(moved.port()), 1002);
  EXPECT_TRUE(moved.drain(100).empty());  // already asked there
  EXPECT_EQ(eee.known_peers.count, 1u);
  EXPECT_EQ(find_peer_address(eee, *eee.tx_view.load(), mac(7), dest), 1);
  EXPECT_TRUE(dest == loopback(peer.port()));
  deliver(reg_ack(mac(7), cookie), moved.port(), 1003);  // the old cookie does not do
  EXPECT_TRUE(eee.known_peers.peers.front().sock == loopback(peer.port()));
  deliver(reg_ack(mac(7), cookie_of(asked[0])), moved.port(), 1003);
  EXPECT_EQ(eee.known_peers.count, 1u);
  EXPECT_TRUE(eee.known_peers.peers.front().sock == loopback(moved.port()));
  EXPECT_NE(log_text().find("Peer changed"), std::string::npos);
  EXPECT_EQ(find_peer_address(eee, *eee.tx_view.load(), mac(7), dest), 1);
  EXPECT_TRUE(dest == loopback(moved.port()));

  // A REGISTER for somebody else is answered and changes no table.
  UdpPeer other;
  deliver(reg(mac(9), mac(10)), other.port());
  EXPECT_EQ(other.drain(100).size(), 1u);
  EXPECT_EQ(eee.pending_peers.size(), 0u);
}

// Unknown MACs from anywhere: the pending table stays within its bound, the oldest give way,
// REGISTERs to one claimed origin address stay within its budget whatever the port, and the
// known peers stay.
TEST_F(EdgeCore, PendingPeersAreBoundedAndRegistersToAnOriginRateLimited) {
  eee.max_pending = 8;
  UdpPeer peer;
  deliver(reg(mac(7), own), peer.port());
  deliver(reg_ack(mac(7), cookie_of(peer.drain(100)[0])), peer.port());
  ASSERT_EQ(eee.known_peers.count, 1u);

  UdpPeer victim;
  MsgRegister r;
  r.dst_mac = own;
  r.sock = loopback(victim.port());
  for (int i = 0; i < 200; ++i) {
    r.src_mac = {4, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)};
    r.sock.port = static_cast<uint16_t>(victim.port() + (i % 2));  // ports rotate, the address does not
    deliver(message(encode_REGISTER, header(MSG_TYPE_REGISTER, "lan", FLAG_SOCKET), r), peer.port());
  }
  size_t registers = 0;
  for (auto& d : victim.drain(100)) registers += d[3] == MSG_TYPE_REGISTER;
  EXPECT_LE(registers, size_t(kRegisterBurst));
  for (int i = 0; i < 200; ++i) {  // from as many addresses: the pending bound holds
    r.src_mac = {5, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)};
    r.sock.addr[3] = static_cast<uint8_t>(10 + i);
    deliver(message(encode_REGISTER, header(MSG_TYPE_REGISTER, "lan", FLAG_SOCKET), r), peer.port(), 1001);
  }
  EXPECT_EQ(eee.pending_peers.size(), 8u);
  EXPECT_TRUE(eee.pending_peers.find({5, 0, 0, 0, 0, 199}));  // the newest stay
  EXPECT_FALSE(eee.pending_peers.find({5, 0, 0, 0, 0, 0}));
  EXPECT_EQ(eee.known_peers.count, 1u);
  std::string text = log_text();
  EXPECT_EQ(count_of(text, "Pending peers list full"), 1u);  // once, not per datagram
}

TEST_F(EdgeCore, DatagramsAreCheckedAndPacketsReachTheAdapter) {
  UdpPeer peer;
  Bytes bad_version = reg(mac(7), own);
  bad_version[0] = 3;
  for (int i = 0; i < 50; ++i) deliver(bad_version, peer.port());
  Bytes other = reg(mac(7), own);
  other[4] = 'X';
  deliver(other, peer.port());
  EXPECT_EQ(eee.pending_peers.size(), 0u);
  std::string text = log_text();
  EXPECT_EQ(count_of(text, "Failed to decode common section in overlay UDP"), 1u);  // not per datagram
  EXPECT_NE(text.find("Received packet with invalid community"), std::string::npos);

  MsgPacket p;
  p.src_mac = mac(7);
  p.dst_mac = own;
  for (uint16_t transform : {uint16_t(7), uint16_t(TRANSFORM_ID_NULL)}) {
    p.transform = transform;
    Bytes d = message(encode_PACKET, header(MSG_TYPE_PACKET), p);
    Bytes frame(60, 0xAB);
    d.insert(d.end(), frame.begin(), frame.end());
    eee.null_transop = 1;
    deliver(d, peer.port());
  }
  EXPECT_NE(log_text().find("handle_PACKET dropped unknown transform enum 7"), std::string::npos);
  ASSERT_EQ(dev->written.size(), 1u);
  EXPECT_EQ(dev->written[0], Bytes(60, 0xAB));

  // With a password, frames in the clear are refused before any table takes note of them.
  eee.null_transop = 0;
  p.transform = TRANSFORM_ID_NULL;
  p.src_mac = mac(8);
  Bytes d = message(encode_PACKET, header(MSG_TYPE_PACKET), p);
  d.resize(d.size() + 60, 0xCD);
  size_t pending = eee.pending_peers.size();
  deliver(d, peer.port());
  EXPECT_EQ(dev->written.size(), 1u);
  EXPECT_EQ(eee.pending_peers.size(), pending);
  EXPECT_FALSE(eee.pending_peers.find(mac(8)));
}

TEST_F(EdgeCore, MulticastFilterAndDestinations) {
  eee.null_transop = 1;
  ClientRunState = kClientRun;
  struct Case {
    Bytes frame;
    bool sent;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 8, 6}, true},
      {{0x01, 0x00, 0x5E, 0x01, 0x02, 0x03, 2, 0, 0, 0, 0, 1, 8, 0}, false},
      {{0x01, 0x00, 0x5E, 0x81, 0x02, 0x03, 2, 0, 0, 0, 0, 1, 8, 0}, true},
      {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01, 2, 0, 0, 0, 0, 1, 0x86, 0xDD}, false},
      {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01, 2, 0, 0, 0, 0, 1}, true},  // shorter than 14 bytes
  };
  uint8_t buf[kAdapterFrameMax];
  for (auto& c : cases) {
    dev->to_read.push_back(c.frame);
    read_frame_from_adapter(eee, buf);
  }
  ClientRunState = kClientStop;
  auto got = sn.drain(100);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Bytes(got[0].begin() + 26, got[0].begin() + 32),
            Bytes(6, 0xFF));  // frame's destination in the header
  EXPECT_EQ(got[0][33], TRANSFORM_ID_NULL);
}

TEST_F(EdgeCore, PeerListFeedsTheLearnedTableOnlyFromTheSupernode) {
  PeerListEntry e;
  e.mac = mac(3);
  e.name = make_community("lan");
  uint8_t lan[4] = {10, 5, 0, 3}, none[4] = {255, 255, 255, 255};
  std::memcpy(e.lan_ip, lan, 4);
  uint8_t hdr_buf[kMaxHeaderBytes];
  Bytes list(hdr_buf, hdr_buf + encode_common(hdr_buf, 0, header(MSG_TYPE_PEER_LIST)));
  Bytes body(39);
  encode_peer_list_entry(body.data(), 0, e);
  list.insert(list.end(), body.begin(), body.end());
  UdpPeer stranger;
  deliver(list, stranger.port());  // not the supernode: ignored
  EXPECT_EQ(LearnedPeerTable.size(), 0u);
  deliver(list, sn.port());
  std::memcpy(e.lan_ip, none, 4);
  encode_peer_list_entry(body.data(), 0, e);
  store_peer_list(body.data(), body.size(), 1000);
  auto learned = LearnedPeerTable.snapshot();
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].second.lan_address, "10.5.0.3");
  EXPECT_EQ(learned[0].second.community, "lan");

  // Bounded: a full table keeps what it has; entries the supernode no longer lists age out.
  LearnedPeerTable.set_max_entries(4);
  for (uint8_t i = 10; i < 20; ++i) {
    lan[3] = i;
    std::memcpy(e.lan_ip, lan, 4);
    encode_peer_list_entry(body.data(), 0, e);
    store_peer_list(body.data(), body.size(), 1000 + i);
  }
  EXPECT_EQ(LearnedPeerTable.size(), 4u);
  EXPECT_EQ(LearnedPeerTable.snapshot()[0].second.lan_address, "10.5.0.3");
  purge_edge_peers(eee, 1000 + kRegistrationTimeoutSeconds + 100);
  EXPECT_EQ(LearnedPeerTable.size(), 0u);
  LearnedPeerTable.set_max_entries(LearnedPeers::kDefaultMaxEntries);
}

// An IP frame between two addresses (4 or 16 bytes each) with the given transport ports.
Bytes ip_frame(const Bytes& src, const Bytes& dst, uint8_t proto, uint16_t sport, uint16_t dport) {
  bool v6 = src.size() == 16;
  Bytes f(14, 0);
  f[12] = v6 ? 0x86 : 0x08, f[13] = v6 ? 0xDD : 0x00;
  Bytes ip(v6 ? 40 : 20, 0);
  if (v6) {
    ip[0] = 0x60, ip[6] = proto;
    std::copy(src.begin(), src.end(), ip.begin() + 8);
    std::copy(dst.begin(), dst.end(), ip.begin() + 24);
  } else {
    ip[0] = 0x45, ip[9] = proto;
    std::copy(src.begin(), src.end(), ip.begin() + 12);
    std::copy(dst.begin(), dst.end(), ip.begin() + 16);
  }
  f.insert(f.end(), ip.begin(), ip.end());
  Bytes l4 = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 0, 0, 0};
  f.insert(f.end(), l4.begin(), l4.end());
  return f;
}

// Both directions of a flow go to one adapter queue; flows spread over all queues; what is not
// IP, or too short to tell, stays on queue 0.
TEST(EdgeFlowQueue, BothDirectionsShareAQueueAndFlowsSpread) {
  Bytes a4 = {10, 5, 0, 1}, b4 = {10, 5, 0, 2};
  Bytes a6(16, 0xFD), b6(16, 0xFD);
  a6[15] = 1, b6[15] = 2;
  struct Case {
    Bytes forward, reverse;
  } flows[] = {
      {ip_frame(a4, b4, 6, 40000, 80), ip_frame(b4, a4, 6, 80, 40000)},
      {ip_frame(a4, b4, 17, 5000, 5001), ip_frame(b4, a4, 17, 5001, 5000)},
      {ip_frame(a6, b6, 6, 40001, 443), ip_frame(b6, a6, 6, 443, 40001)},
      {ip_frame(a6, b6, 17, 53, 53000), ip_frame(b6, a6, 17, 53000, 53)},
  };
  for (const Case& c : flows)
    for (unsigned queues : {2u, 3u, 8u})
      EXPECT_EQ(flow_queue(c.forward.data(), c.forward.size(), queues),
                flow_queue(c.reverse.data(), c.reverse.size(), queues))
          << queues;

  Bytes tcp = ip_frame(a4, b4, 6, 40000, 80);
  Bytes arp(42, 0);
  arp[12] = 0x08, arp[13] = 0x06;
  EXPECT_EQ(flow_queue(arp.data(), arp.size(), 4), 0u);
  EXPECT_EQ(flow_queue(tcp.data(), 30, 4), 0u) << "cut inside the IP header";
  EXPECT_EQ(flow_queue(tcp.data(), tcp.size(), 1), 0u);

  std::set<unsigned> used;
  for (uint16_t port = 40000; port < 40064; ++port) {
    Bytes f = ip_frame(a4, b4, 6, port, 80);
    unsigned q = flow_queue(f.data(), f.size(), 4);
    ASSERT_LT(q, 4u);
    used.insert(q);
  }
  EXPECT_EQ(used.size(), 4u);
}

// The whole edge on its threads: starts, registers, and always stops.
TEST(EdgeRun, StopCompletesAndReaderReportsItsEnd) {
  auto dev = std::make_shared<test::MemoryDevice::Shared>();
  set_adapter_device_factory([dev] { return std::make_unique<test::MemoryDevice>(dev); });
  UdpPeer sn;
  ClientRunState = kClientRun;
  int rc = -1;
  std::thread edge([&] { rc = RunEdge("127.0.0.1", sn.port(), nullptr, "pw", "", "255.255.255.0", "me"); });
  ASSERT_TRUE(sn.receive());  // the first REGISTER_SUPER leaves at once
  for (int i = 0; i < 200 && !snapshot_running_edge(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto snap = snapshot_running_edge();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(dev->dhcp);
  LearnedPeerTable.insert(0x0A050003, PeerRecord{});
  ClientRunState = kClientStop;
  ClientStopEvent.set();
  edge.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ClientRunState.load(), kClientReaderEnded);
  EXPECT_FALSE(snapshot_running_edge());
  EXPECT_EQ(LearnedPeerTable.size(), 0u);  // the stopped edge's peers are not shown any more
  set_adapter_device_factory({});
}

// Reads fail: a few times with a lasting error, then as they do once the interface is deleted.
class FailingDevice : public test::MemoryDevice {
 public:
  FailingDevice(std::shared_ptr<Shared> s, std::atomic<int>& reads)
      : MemoryDevice(std::move(s)), reads_(reads) {}
  long read_frame(void*, size_t, std::error_code& err) override {
    err = ++reads_ <= kTransient ? std::make_error_code(std::errc::io_error) : test::adapter_gone_error();
    return -1;
  }
  static constexpr int kTransient = 8;

 private:
  std::atomic<int>& reads_;
};

TEST(EdgeRun, ReaderBacksOffOnReadErrorsAndEndsTheEdgeWhenTheAdapterIsGone) {
  test::TempDir dir;
  std::string log = dir.file("edge.log");
  trace_open(log, true);
  auto dev = std::make_shared<test::MemoryDevice::Shared>();
  std::atomic<int> reads{0};
  set_adapter_device_factory([&] { return std::make_unique<FailingDevice>(dev, reads); });
  UdpPeer sn;
  ClientRunState = kClientRun;
  std::atomic<bool> ended{false};
  int rc = -1;
  std::thread edge([&] {
    rc = RunEdge("127.0.0.1", sn.port(), "10.5.0.1", nullptr, "lan", "255.255.255.0", "me");
    ended = true;
  });
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool ended_by_itself = ended;
  ClientRunState = kClientStop;
  ClientStopEvent.set();
  edge.join();
  EXPECT_TRUE(ended_by_itself) << "the edge kept reading a deleted adapter";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(reads.load(), FailingDevice::kTransient + 1);
  trace_flush();
  std::string text = test::read_file(log);
  EXPECT_NE(text.find("is gone"), std::string::npos);
  EXPECT_LE(count_of(text, "read()=-1"), 4u);  // after failures 1, 2, 4 and 8, not each
  trace_close();
  set_adapter_device_factory({});
}

TEST(EdgeRun, StartFailsCleanlyWithoutAdapter) {
  auto dev = std::make_shared<test::MemoryDevice::Shared>();
  dev->open = true;  // held by someone else
  set_adapter_device_factory([dev] { return std::make_unique<test::MemoryDevice>(dev); });
  ClientRunState = kClientRun;
  EXPECT_EQ(RunEdge("127.0.0.1", 7654, "10.5.0.1", nullptr, "lan", "255.255.255.0", "me"), -1);
  EXPECT_FALSE(snapshot_running_edge());
  set_adapter_device_factory({});
}

}  // namespace
}  // namespace cvpn
