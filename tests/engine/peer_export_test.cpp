/*
 * Checks how export_peers turns listed peers and entries of the learned-peer table into XML peer
 * elements, and how mac_attribute writes a MAC address. The fixture empties LearnedPeerTable after
 * each test because it is shared global state that the tests insert into.
 */
#include "engine/peer_export.h"

#include <gtest/gtest.h>

#include "engine/text.h"

namespace cvpn {
namespace {

class PeerExport : public ::testing::Test {
 protected:
  void TearDown() override { LearnedPeerTable.clear(); }
  static PeerInfo peer(uint8_t id) {
    PeerInfo p;
    p.mac = {0x02, 0x00, 0x5E, 0x10, 0x20, id};
    p.community = make_community("home");
    p.last_seen = 0x100000005LL;  // only the lower 32 bits are shown
    p.sock.family = kAfInet;
    uint8_t ip[4] = {203, 0, 113, id};
    std::memcpy(p.sock.addr, ip, 4);
    return p;
  }
  static void learn(uint8_t id, const char* lan) {
    uint8_t a[4];
    parse_ipv4(lan, a);
    PeerRecord r;
    r.mac = peer(id).mac;
    r.community = "home";
    r.lan_address = lan;
    // Stores the record under the key of the parsed LAN address, with the same MAC as peer(id).
    LearnedPeerTable.insert(ipv4_key(a), r);
  }
};

TEST_F(PeerExport, ListedPeersCarryFiveAttributesLearnedOnlyTwo) {
  PeerList list;
  list.push_front(peer(1));
  learn(1, "10.20.30.9");  // also listed: one element, its LAN address resolved
  learn(2, "10.20.30.8");  // learned only
  XML3::XMLElement peers("peers");
  std::vector<PeerRecord> records;
  export_peers(peers, records, list);
  // Peer 1 is both listed and learned, so it gives one element, and learned-only peer 2 gives the
  // second.
  ASSERT_EQ(peers.GetChildrenNum(), 2u);

  const XML3::XMLElement& a = peers[0];
  ASSERT_EQ(a.GetVariablesNum(), 5u);
  const char* names[] = {"c", "rip", "lip", "mac", "ls"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(a.GetVariableRef(i).GetName(), names[i]);
  EXPECT_EQ(a.GetVariableRef(0).GetValue(), "home");
  EXPECT_EQ(a.GetVariableRef(1).GetValue(), "203.0.113.1");
  EXPECT_EQ(a.GetVariableRef(2).GetValue(), "10.20.30.9");
  EXPECT_EQ(a.GetVariableRef(3).GetValue(), "AgBeECAB\r\n");
  // last_seen is 0x100000005, so its lower 32 bits print as 5.
  EXPECT_EQ(a.GetVariableRef(4).GetValue(), "5");

  const XML3::XMLElement& b = peers[1];
  ASSERT_EQ(b.GetVariablesNum(), 2u);
  EXPECT_EQ(b.GetVariableRef(0).GetName(), "lip");
  EXPECT_EQ(b.GetVariableRef(1).GetValue(), "AgBeECAC\r\n");
  std::string text = b.Serialize();
  // A learned-only element carries lip first and then mac.
  EXPECT_EQ(text.rfind("<peer lip=\"10.20.30.8\" mac=\"", 0), 0u) << text;
  EXPECT_NE(text.find("\"/>"), std::string::npos) << text;  // no space before the closing slash
}

TEST_F(PeerExport, EmptyListAndTableLeaveNoChildren) {
  XML3::XMLElement peers("peers");
  std::vector<PeerRecord> records;
  export_peers(peers, records, PeerList{});
  EXPECT_EQ(peers.GetChildrenNum(), 0u);
}

TEST(MacAttribute, EightBase64CharactersThenCrLf) {
  struct Case {
    MacAddress mac;
    const char* text;
  } cases[] = {{{0, 0, 0, 0, 0, 0}, "AAAAAAAA\r\n"},
               {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "////////\r\n"},
               {{0xFB, 0xEF, 0xBE, 0x01, 0x02, 0x03}, "++++AQID\r\n"}};
  // Six bytes are 48 bits, exactly eight base64 characters with no padding, followed by CRLF.
  for (auto& c : cases) EXPECT_EQ(mac_attribute(c.mac), c.text);
}

}  // namespace
}  // namespace cvpn
