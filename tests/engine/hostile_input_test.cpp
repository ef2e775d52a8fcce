// Hostile datagrams against a running edge and supernode on loopback. Each case floods or
// forges, then checks that the bound held and that the established peer B kept its entries and
// its traffic both ways. Attackers use other loopback addresses than the honest peers, so the
// per-address budgets of one do not touch the others.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/edge.h"
#include "engine/engine_control.h"
#include "engine/peer_records.h"
#include "engine/sn.h"
#include "engine/transform.h"
#include "tests/support/forked.h"
#include "tests/support/memory_device.h"
#include "tests/support/overlay.h"
#include "tests/support/udp_peer.h"

namespace cvpn {
namespace {

using Bytes = std::vector<uint8_t>;
using test::UdpPeer;

constexpr uint32_t kHonestAddress = 0x7F000002;    // 127.0.0.2: peer B
constexpr uint32_t kAttackerAddress = 0x7F000004;  // 127.0.0.4
constexpr uint32_t kVictimAddress = 0x7F000005;    // 127.0.0.5: what forgers claim to be
const MacAddress kMacB{2, 0, 0, 0, 0, 0xB};

using test::header;

template <class Msg, class Enc>
Bytes message(Enc enc, const CommonHeader& h, const Msg& m) {
  uint8_t buf[kMaxHeaderBytes];
  return Bytes(buf, buf + enc(buf, 0, h, m));
}

Bytes reg(const MacAddress& src, const MacAddress& dst, const char* community = "lan") {
  MsgRegister r;
  r.src_mac = src;
  r.dst_mac = dst;
  return message(encode_REGISTER, header(MSG_TYPE_REGISTER, community), r);
}

Bytes reg_ack(const MacAddress& src, const MacAddress& dst, const Cookie& cookie) {
  MsgRegisterAck a;
  a.cookie = cookie;
  a.src_mac = src;
  a.dst_mac = dst;
  return message(encode_REGISTER_ACK, header(MSG_TYPE_REGISTER_ACK), a);
}

// A PACKET carrying payload; with origin, it claims to come from there.
Bytes packet(const MacAddress& src, const MacAddress& dst, uint16_t transform, const Bytes& payload,
             const PeerSock* origin = nullptr, const char* community = "lan") {
  MsgPacket p;
  p.src_mac = src;
  p.dst_mac = dst;
  p.transform = transform;
  if (origin) p.sock = *origin;
  Bytes out = message(encode_PACKET, header(MSG_TYPE_PACKET, community, origin ? FLAG_SOCKET : 0), p);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

PeerSock sock_at(uint32_t address_host, uint16_t port) {
  PeerSock s;
  s.family = kAfInet;
  s.port = port;
  uint32_t n = htonl(address_host);
  std::memcpy(s.addr, &n, 4);
  return s;
}

size_t count_type(const std::vector<Bytes>& got, uint8_t type) {
  size_t n = 0;
  for (auto& d : got) n += d.size() > 3 && (d[3] & 0x1F) == type;
  return n;
}

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    set_adapter_device_factory([d = dev] { return std::make_unique<test::MemoryDevice>(d); });
    std::memcpy(mac_e.data(), dev->mac, 6);
    sn_stop.reset();
    sn = std::thread([this] { sn_main(0, 0, sn_stop); });
    for (int i = 0; i < 500 && !snapshot_running_supernode(); ++i) sleep_ms(10);
    auto snap = snapshot_running_supernode();
    ASSERT_TRUE(snap);
    sn_port = snap->port;

    ClientRunState = kClientRun;
    edge =
        std::thread([this] { RunEdge("127.0.0.1", sn_port, "10.5.0.1", "pw", "lan", "255.255.255.0", "e"); });
    for (int i = 0; i < 500 && !edge_port; ++i) {
      sleep_ms(10);
      if (auto s = snapshot_running_supernode())
        for (auto& p : s->edges.peers)
          if (p.mac == mac_e) edge_port = p.sock.port;
    }
    ASSERT_NE(edge_port, 0);

    setup_twofish_transform(&tf);
    init_twofish_transform(&tf, reinterpret_cast<const uint8_t*>("pw"), 2);
    b.send_to(sn_port, test::register_super_datagram(kMacB, "lan"));
    b.drain(100);
    // B and the edge become peers: B's REGISTER, the edge's REGISTER with its cookie, B's ACK.
    b.send_to(edge_port, reg(kMacB, mac_e));
    Cookie cookie{};
    for (auto& d : b.drain(300))
      if ((d[3] & 0x1F) == MSG_TYPE_REGISTER) std::memcpy(cookie.data(), &d[20], 4);
    b.send_to(edge_port, reg_ack(kMacB, mac_e, cookie));
    for (int i = 0; i < 200 && !b_known(); ++i) sleep_ms(10);
    ASSERT_TRUE(b_known());
  }

  void TearDown() override {
    ClientRunState = kClientStop;
    ClientStopEvent.set();
    if (edge.joinable()) edge.join();
    stop_supernode();
    release_transform(&tf);
    set_adapter_device_factory({});
    LearnedPeerTable.clear();
  }

  static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  void stop_supernode() {
    sn_stop.set();
    if (sn.joinable()) sn.join();
  }

  bool b_known() {
    auto snap = snapshot_running_edge();
    if (!snap) return false;
    for (auto& p : snap->known_peers.peers)
      if (p.mac == kMacB) return p.sock == sock_at(kHonestAddress, b.port());
    return false;
  }

  // Everything sent to the edge before this has been handled once the edge answers B.
  void sync_edge() {
    b.send_to(edge_port, reg(kMacB, mac_e));
    for (int i = 0; i < 20; ++i) {
      auto d = b.receive(2000);
      ASSERT_TRUE(d);
      if (((*d)[3] & 0x1F) == MSG_TYPE_REGISTER_ACK) return;
    }
  }

  Bytes encrypted(const Bytes& frame) {
    Bytes out(kPacketBufferBytes);
    int n = tf.fwd(&tf, out.data(), out.size(), frame.data(), frame.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  size_t frames_written() {
    std::lock_guard lock(dev->mu);
    return dev->written.size();
  }

  // B is still the edge's known peer at its own address, frames go between them directly both
  // ways, and the supernode still relays to both.
  void expect_established() {
    sync_edge();
    EXPECT_TRUE(b_known());
    Bytes frame(60, 0x42);
    std::memcpy(frame.data(), kMacB.data(), 6);
    std::memcpy(frame.data() + 6, mac_e.data(), 6);
    b.drain(50);
    {
      std::lock_guard lock(dev->mu);
      dev->to_read.push_back(frame);
      dev->cv.notify_all();
    }
    auto got = b.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[3] & 0x1F, MSG_TYPE_PACKET);
    EXPECT_EQ((*got)[3] & FLAG_FROM_SUPERNODE, 0) << "the edge sends to B through the supernode";

    size_t before = frames_written();
    std::memcpy(frame.data(), mac_e.data(), 6);
    std::memcpy(frame.data() + 6, kMacB.data(), 6);
    b.send_to(edge_port, packet(kMacB, mac_e, TRANSFORM_ID_TWOFISH, encrypted(frame)));  // direct
    b.send_to(sn_port, packet(kMacB, mac_e, TRANSFORM_ID_TWOFISH, encrypted(frame)));    // relayed
    for (int i = 0; i < 200 && frames_written() < before + 2; ++i) sleep_ms(10);
    EXPECT_EQ(frames_written(), before + 2);
  }

  std::shared_ptr<test::MemoryDevice::Shared> dev = std::make_shared<test::MemoryDevice::Shared>();
  MacAddress mac_e{};
  platform::Event sn_stop;
  std::thread sn, edge;
  uint16_t sn_port = 0, edge_port = 0;
  UdpPeer b{kHonestAddress};
  TransformOps tf{};
};

// A flood of PACKETs from made-up MACs, each claiming to come from the victim: the edge sends
// the victim no more than its REGISTER budget; in the clear (the edge has a password) nothing.
TEST_F(HostileInput, UnknownMacFloodAtTheEdge) {
  UdpPeer attacker(kAttackerAddress), victim(kVictimAddress), victim2(kVictimAddress + 1);
  PeerSock origin = sock_at(kVictimAddress, victim.port());
  PeerSock origin2 = sock_at(kVictimAddress + 1, victim2.port());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1500; ++i) {
    MacAddress m{4, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)};
    attacker.send_to(edge_port, packet(m, mac_e, TRANSFORM_ID_TWOFISH, Bytes(64, 0x11), &origin));
    attacker.send_to(edge_port, packet(m, mac_e, TRANSFORM_ID_NULL, Bytes(64, 0x11), &origin2));
    if (i % 100 == 0) sleep_ms(2);
  }
  sync_edge();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t registers = count_type(victim.drain(200), MSG_TYPE_REGISTER);
  EXPECT_LE(registers, kRegisterBurst + kRegistersPerSecond * (static_cast<size_t>(seconds) + 1));
  EXPECT_EQ(count_type(victim2.drain(100), MSG_TYPE_REGISTER), 0u);
  expect_established();
}

// A blind forger names B's MAC from an address it does not hold: the edge asks there, nobody
// answers with the cookie, and B keeps its address and its direct traffic.
TEST_F(HostileInput, ForgedOriginForAKnownPeerMovesNothing) {
  UdpPeer attacker(kAttackerAddress), victim(kVictimAddress);
  PeerSock origin = sock_at(kVictimAddress, victim.port());
  for (int i = 0; i < 20; ++i) {
    attacker.send_to(edge_port, packet(kMacB, mac_e, TRANSFORM_ID_TWOFISH, Bytes(64, 0x22), &origin));
    MsgRegister r;
    r.src_mac = kMacB;
    r.dst_mac = mac_e;
    r.sock = origin;
    attacker.send_to(edge_port, message(encode_REGISTER, header(MSG_TYPE_REGISTER, "lan", FLAG_SOCKET), r));
    // Guessed cookies, from an address that is not the one asked.
    attacker.send_to(edge_port, reg_ack(kMacB, mac_e, {0x07, 0x5B, 0xCD, 0x15}));
    attacker.send_to(edge_port, reg_ack(kMacB, mac_e, {uint8_t(i), 0, 0, 0}));
  }
  sync_edge();
  EXPECT_TRUE(b_known());
  expect_established();
}

// Peer lists and REGISTER_SUPER_ACKs from an address that is not the supernode are ignored.
TEST_F(HostileInput, ForgedPeerListFromAStrangerIsIgnored) {
  stop_supernode();  // a supernode in this process would empty the learned table itself
  LearnedPeerTable.clear();
  UdpPeer attacker(kAttackerAddress);
  CommonHeader h = header(MSG_TYPE_PEER_LIST);
  for (int n = 0; n < 50; ++n) {
    uint8_t buf[kPacketBufferBytes];
    size_t idx = encode_common(buf, 0, h);
    for (int k = 0; k < 14; ++k) {
      PeerListEntry e;
      e.mac = {6, 0, 0, 0, uint8_t(n), uint8_t(k)};
      e.name = make_community("lan");
      uint8_t lan[4] = {10, 9, uint8_t(n), uint8_t(k + 1)};
      std::memcpy(e.lan_ip, lan, 4);
      idx = encode_peer_list_entry(buf, idx, e);
    }
    attacker.send_to(edge_port, buf, idx);
  }
  sync_edge();
  EXPECT_EQ(LearnedPeerTable.size(), 0u);
  EXPECT_TRUE(b_known());
}

// Another community's frames change nothing at the edge; at the supernode its registrations
// from one socket stay within the per-socket bound.
TEST_F(HostileInput, FramesFromAnotherCommunity) {
  UdpPeer attacker(kAttackerAddress), victim(kVictimAddress);
  PeerSock origin = sock_at(kVictimAddress, victim.port());
  size_t edges_before = snapshot_running_supernode()->edges.count;
  for (int i = 0; i < 200; ++i) {
    MacAddress m{7, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)};
    attacker.send_to(edge_port, reg(m, mac_e, "other"));
    attacker.send_to(edge_port, packet(m, mac_e, TRANSFORM_ID_TWOFISH, Bytes(64, 0x33), &origin, "other"));
    attacker.send_to(sn_port, test::register_super_datagram(m, "other"));
    if (i % 50 == 0) sleep_ms(2);
  }
  sync_edge();
  EXPECT_TRUE(victim.drain(100).empty());
  sleep_ms(100);
  EXPECT_LE(snapshot_running_supernode()->edges.count, edges_before + kEdgesPerSocket);
  expect_established();
}

// REGISTER_SUPERs with made-up MACs from a few sockets: the supernode keeps a few records per
// socket, and a forger rotating its ports gets no more peer-list bytes per address than the
// budget allows.
TEST_F(HostileInput, SupernodeFloodAndPeerListAmplification) {
  std::vector<std::unique_ptr<UdpPeer>> sockets;
  for (int s = 0; s < 8; ++s) sockets.push_back(std::make_unique<UdpPeer>(kAttackerAddress));
  for (int i = 0; i < 800; ++i) {
    MacAddress m{8, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)};
    sockets[i % 8]->send_to(sn_port, test::register_super_datagram(m, "lan"));
    if (i % 50 == 0) sleep_ms(2);
  }
  sleep_ms(200);
  EXPECT_LE(snapshot_running_supernode()->edges.count, 2 + 8 * kEdgesPerSocket);

  // A community of 100 edges, then 64 ports of one address ask for its list.
  std::vector<std::unique_ptr<UdpPeer>> members;
  for (int i = 0; i < 100; ++i) {
    if (i % kEdgesPerSocket == 0) members.push_back(std::make_unique<UdpPeer>(kVictimAddress + 2));
    members.back()->send_to(sn_port, test::register_super_datagram({9, 0, 0, 0, 0, uint8_t(i)}, "big"));
    sleep_ms(1);
  }
  sleep_ms(100);
  std::vector<std::unique_ptr<UdpPeer>> rotating;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 64; ++i) {
    rotating.push_back(std::make_unique<UdpPeer>(kVictimAddress));
    rotating.back()->send_to(sn_port, test::register_super_datagram({10, 0, 0, 0, 0, uint8_t(i)}, "big"));
    sleep_ms(1);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t list_bytes = 0;
  for (auto& r : rotating)
    for (auto& d : r->drain(50))
      if ((d[3] & 0x1F) == MSG_TYPE_PEER_LIST) list_bytes += d.size();
  EXPECT_GT(list_bytes, 0u);
  EXPECT_LE(list_bytes, kPeerListBurstBytes + kPeerListBytesPerSecond * (seconds + 1));
  expect_established();
}

// Nobody can bind the supernode's port beside it, however the socket is set up, and a second
// supernode on a port that another process holds does not start.
TEST_F(HostileInput, SecondBindOnABusyPort) {
  auto bind_with_reuse = [](uint16_t port, uint32_t address) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? s : -errno;
  };
  for (uint32_t address : {0u, 0x7F000001u}) {
    test::Forked other(
        [&](test::Forked&) { return bind_with_reuse(sn_port, address) == -EADDRINUSE ? 0 : 1; });
    EXPECT_EQ(other.wait(), 0) << "another process bound the supernode's port";
  }
  platform::Event stop2;
  EXPECT_EQ(sn_main(sn_port, 0, stop2), -2);

  uint16_t held = test::free_udp_port();
  test::Forked holder([&](test::Forked& self) {
    if (bind_with_reuse(held, 0) < 0) return 1;
    self.notify();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(holder.wait_notified());
  EXPECT_EQ(sn_main(held, 0, stop2), -2);
  expect_established();
}

}  // namespace
}  // namespace cvpn
