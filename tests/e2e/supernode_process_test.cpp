// A supernode process (the real executable) in a namespace of its own, driven from this
// process over that namespace's loopback.
#include <gtest/gtest.h>

#include "engine/wire.h"
#include "tests/support/netns.h"
#include "tests/support/overlay.h"
#include "tests/support/udp_peer.h"

namespace cvpn {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a registration datagram for an edge with MAC 02:00:00:00:00:id in community "e2e". The id
// also ends the four-byte field, so each edge's registration differs.
Bytes register_super(uint8_t id) {
  return test::register_super_datagram({2, 0, 0, 0, 0, id}, "e2e", {1, 2, 3, id});
}

TEST(SupernodeProcess, RegistersRelaysAndAnswersStatistics) {
  CVPN_REQUIRE_ROOT();
  test::NetnsLab lab;
  std::string ns = lab.add_namespace("sn");
  auto sn = lab.start(ns, {CVPN_BINARY_DIR "/app/cvpn", "supernode", "7654", "5645"});

  test::run_in_netns(ns, [&] {
    test::UdpPeer a, b, admin;
    std::optional<Bytes> ack;
    // The supernode is started just above and may not be bound yet. Up to 50 tries with a 100 ms
    // wait each give it about five seconds before the test fails.
    for (int i = 0; i < 50 && !ack; ++i) {  // until the process listens
      a.send_to(7654, register_super(1));
      ack = a.receive(100);
    }
    ASSERT_TRUE(ack) << sn->output();
    EXPECT_EQ(ack->size(), 41u);
    a.drain(100);

    b.send_to(7654, register_super(2));
    // The second edge gets two datagrams: its own acknowledgement first, then the peer list. Going
    // by the expected size, that list is a 20-byte part plus 38 bytes for each registered edge, so
    // 96 bytes.
    auto b_got = b.drain();
    ASSERT_EQ(b_got.size(), 2u);
    EXPECT_EQ(b_got[1].size(), 20u + 2 * 38);  // peer list holds both edges

    CommonHeader h;
    h.ttl = 2;
    h.pc = MSG_TYPE_PACKET;
    h.community = make_community("e2e");
    MsgPacket p;
    p.src_mac = {2, 0, 0, 0, 0, 1};
    p.dst_mac = {2, 0, 0, 0, 0, 2};
    p.transform = 1;
    uint8_t buf[64];
    size_t n = encode_PACKET(buf, 0, h, p);
    // A single payload byte, 0x42, is appended after the encoded header so the relay check can
    // find it as the last byte.
    buf[n++] = 0x42;
    a.send_to(7654, buf, n);
    auto relayed = b.receive();
    ASSERT_TRUE(relayed);
    ASSERT_EQ(relayed->size(), 43u);
    EXPECT_EQ((*relayed)[3], 0x60 | MSG_TYPE_PACKET);
    EXPECT_EQ(relayed->back(), 0x42);

    // A one-byte 's' to the admin port asks for statistics. They must show the two registered
    // edges and the one packet forwarded above.
    admin.send_to(5645, Bytes{'s'});
    auto stats = admin.receive();
    ASSERT_TRUE(stats);
    std::string text(stats->begin(), stats->end());
    EXPECT_NE(text.find("edges     2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("fwd       1\n"), std::string::npos) << text;
  });
  // The process must exit with status 0 when stopped.
  EXPECT_EQ(sn->stop(), 0) << sn->output();
}

}  // namespace
}  // namespace cvpn
