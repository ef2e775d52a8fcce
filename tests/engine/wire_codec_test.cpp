/*
 * Checks the wire codec on byte layouts and round trips: a 20-byte common header, whose 16-bit
 * word at offset 2 holds both the type and the flags; message bodies, which grow by a socket when
 * FLAG_SOCKET is set; and fixed-size peer list entries. Each test encodes into a buffer, inspects
 * bytes at fixed offsets, then runs a Reader over a chosen span through decode_common and then the
 * body decoder, in that order. The body decoders do not treat short input as an error: fields past
 * the end come back as zero.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/wire.h"

namespace cvpn {
namespace {

// Copies n bytes from b so that a byte range can be compared with EXPECT_EQ as a vector.
std::vector<uint8_t> bytes(const uint8_t* b, size_t n) { return {b, b + n}; }

TEST(WireCodec, HeaderWordKeepsTypeInLowBitsAndFlagsAbove) {
  struct Case {
    uint16_t pc, flags;
    uint8_t b2, b3;
    uint16_t flags_back;
  } cases[] = {
      {3, 0x0060, 0x00, 0x63, 0x0060},
      {9, 0x0000, 0x00, 0x09, 0x0000},
      {5, 0x0067, 0x00, 0x65, 0x0060},  // low flag bits are lost on the wire
      {1, 0xFFE0, 0xFF, 0xE1, 0xFFE0},
  };
  // The word is written big-endian at bytes 2 and 3, with pc ORed into its low bits and flag bits
  // in that range dropped. For pc 5 and flags 0x0067, the 0x0007 bits go, leaving 0x0060 | 5 =
  // 0x0065: bytes 0x00 0x65, decoded back as flags 0x0060.
  for (auto& c : cases) {
    CommonHeader h;
    h.ttl = 2;
    h.pc = c.pc;
    h.flags = c.flags;
    h.community = make_community("net");
    uint8_t buf[kMaxHeaderBytes];
    // The header takes 20 bytes, here with a three-character community.
    ASSERT_EQ(encode_common(buf, 0, h), 20u);
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(buf[2], c.b2);
    EXPECT_EQ(buf[3], c.b3);
    Reader r{buf, 20};
    CommonHeader back;
    ASSERT_EQ(decode_common(back, r), 0);
    EXPECT_EQ(back.pc, c.pc);
    EXPECT_EQ(back.flags, c.flags_back);
    EXPECT_EQ(back.community, h.community);
  }
}

TEST(WireCodec, DecodeCommonRejectsOnlyEmptyAndWrongVersion) {
  CommonHeader h;
  uint8_t one = 2;
  Reader r1{&one, 1};
  EXPECT_EQ(decode_common(h, r1), 0);  // a lone version byte decodes with zero fields
  EXPECT_EQ(h.ttl, 0);
  EXPECT_EQ(h.pc, 0);
  // h keeps the fields from the earlier decode; only the return value is checked for the two
  // rejections.
  Reader r0{&one, 0};
  EXPECT_EQ(decode_common(h, r0), -1);
  uint8_t v3[20] = {3};
  Reader r3{v3, 20};
  EXPECT_EQ(decode_common(h, r3), -1);
}

// Layout as checked: header 0–19, cookie 20–23, edge MAC 24–29, lifetime 30–31 big-endian (0,
// 120), socket 32–39, and one last byte at 40 that decodes as num_sn 0.
TEST(WireCodec, RegisterSuperAckIs41BytesWithPublicSocket) {
  CommonHeader h;
  h.ttl = 2;
  h.pc = MSG_TYPE_REGISTER_SUPER_ACK;
  h.flags = FLAG_SOCKET | FLAG_FROM_SUPERNODE;
  MsgRegisterSuperAck ack;
  ack.cookie = {1, 2, 3, 4};
  ack.edge_mac = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  ack.lifetime = 120;
  ack.sock.family = kAfInet;
  ack.sock.port = 40000;
  uint8_t ip[4] = {198, 51, 100, 7};
  std::memcpy(ack.sock.addr, ip, 4);
  uint8_t buf[kMaxHeaderBytes];
  size_t n = encode_REGISTER_SUPER_ACK(buf, 0, h, ack);
  ASSERT_EQ(n, 41u);
  // The IPv4 socket takes 8 bytes: family 0x0000, port 40000 = 0x9C40 big-endian, then the four
  // address bytes as given.
  std::vector<uint8_t> sock_bytes{0x00, 0x00, 0x9C, 0x40, 0xC6, 0x33, 0x64, 0x07};
  EXPECT_EQ(bytes(buf + 32, 8), sock_bytes);
  EXPECT_EQ(buf[30], 0);
  EXPECT_EQ(buf[31], 120);
  EXPECT_EQ(buf[40], 0);

  Reader r{buf, n};
  CommonHeader hb;
  // decode_common must run first so that r stands at the start of the body.
  ASSERT_EQ(decode_common(hb, r), 0);
  MsgRegisterSuperAck back;
  decode_REGISTER_SUPER_ACK(back, hb, r);
  EXPECT_EQ(back.cookie, ack.cookie);
  EXPECT_EQ(back.edge_mac, ack.edge_mac);
  EXPECT_EQ(back.lifetime, 120);
  EXPECT_TRUE(back.sock == ack.sock);
  EXPECT_EQ(back.num_sn, 0);
}

TEST(WireCodec, ShortBodiesDecodeWithZeroFields) {
  // PACKET with socket-present flag that ends right after the destination MAC.
  CommonHeader h;
  h.ttl = 2;
  h.pc = MSG_TYPE_PACKET;
  h.flags = FLAG_SOCKET;
  MsgPacket p;
  p.src_mac = {1, 2, 3, 4, 5, 6};
  p.dst_mac = {7, 8, 9, 10, 11, 12};
  p.sock.family = kAfInet;
  p.sock.port = 99;
  p.sock.addr[0] = 9;
  p.transform = 2;
  uint8_t buf[kMaxHeaderBytes];
  encode_PACKET(buf, 0, h, p);
  // The Reader stops at 32 = 20 header + 6 + 6 MAC bytes, although the socket flag is set.
  Reader r{buf, 32};
  CommonHeader hb;
  ASSERT_EQ(decode_common(hb, r), 0);
  MsgPacket back;
  decode_PACKET(back, hb, r);
  EXPECT_EQ(back.dst_mac, p.dst_mac);
  // Missing bytes read as zero, and IPv4 is family 0x0000 on the wire, so the family still comes
  // back as kAfInet while the port, address and transform are 0.
  EXPECT_EQ(back.sock.family, kAfInet);
  EXPECT_EQ(back.sock.port, 0);
  EXPECT_EQ(back.sock.addr[0], 0);
  EXPECT_EQ(back.transform, 0);
}

TEST(WireCodec, MessagesRoundTrip) {
  CommonHeader h;
  h.ttl = 2;
  // A 16-character community still gives a 20-byte header.
  h.community = make_community("sixteen-chars-xx");
  uint8_t buf[kMaxHeaderBytes];

  MsgRegister reg;
  reg.cookie = {0x07, 0x5B, 0xCD, 0x15};
  reg.src_mac = {2, 0, 0, 0, 0, 1};
  h.pc = MSG_TYPE_REGISTER;
  // 20 header bytes plus 16 body bytes make 36; FLAG_SOCKET adds the 8-byte IPv4 socket, for 44.
  EXPECT_EQ(encode_REGISTER(buf, 0, h, reg), 36u);  // no socket: 36 bytes
  reg.sock.family = kAfInet;
  reg.sock.port = 7654;
  h.flags = FLAG_SOCKET;
  size_t n = encode_REGISTER(buf, 0, h, reg);
  EXPECT_EQ(n, 44u);
  Reader r{buf, n};
  CommonHeader hb;
  decode_common(hb, r);
  MsgRegister rb;
  decode_REGISTER(rb, hb, r);
  EXPECT_EQ(rb.cookie, reg.cookie);
  EXPECT_EQ(rb.src_mac, reg.src_mac);
  EXPECT_TRUE(rb.sock == reg.sock);
  // remaining 0 shows that the decoder consumed exactly the 44 encoded bytes.
  EXPECT_EQ(r.remaining, 0u);

  // REGISTER_ACK puts the destination MAC first on the wire.
  MsgRegisterAck ack;
  ack.src_mac = {1, 1, 1, 1, 1, 1};
  ack.dst_mac = {2, 2, 2, 2, 2, 2};
  h.pc = MSG_TYPE_REGISTER_ACK;
  h.flags = 0;
  n = encode_REGISTER_ACK(buf, 0, h, ack);
  EXPECT_EQ(n, 36u);
  // Bytes 24 and 30 start the two MACs: the destination (all 2) first, then the source (all 1).
  EXPECT_EQ(buf[24], 2);
  EXPECT_EQ(buf[30], 1);

  // IPv6 sockets take 20 bytes.
  MsgPacket p;
  p.sock.family = kAfInet6;
  p.sock.port = 80;
  p.sock.addr[15] = 1;
  p.transform = 0x0102;
  h.pc = MSG_TYPE_PACKET;
  h.flags = FLAG_SOCKET;
  n = encode_PACKET(buf, 0, h, p);
  // 54 bytes: the header, two MACs, a 20-byte IPv6 socket (2 family, 2 port, 16 address) and a
  // 2-byte transform.
  EXPECT_EQ(n, 20u + 12 + 20 + 2);
  Reader r2{buf, n};
  decode_common(hb, r2);
  MsgPacket pb;
  decode_PACKET(pb, hb, r2);
  EXPECT_TRUE(pb.sock == p.sock);
  EXPECT_EQ(pb.transform, 0x0102);
}

TEST(WireCodec, RegisterSuperTokenLongerThanDatagramIsNotRead) {
  CommonHeader h;
  h.ttl = 2;
  h.pc = MSG_TYPE_REGISTER_SUPER;
  MsgRegisterSuper reg;
  reg.edge_mac = {1, 2, 3, 4, 5, 6};
  uint8_t buf[kMaxHeaderBytes];
  size_t n = encode_REGISTER_SUPER(buf, 0, h, reg);
  ASSERT_EQ(n, 34u);
  // 0x012C is 300 big-endian at bytes 32–33. The decoder records that size but reads no token
  // bytes past the 34 it was given, so auth_token stays zero.
  buf[32] = 0x01;  // token size 300, none present
  buf[33] = 0x2C;
  Reader r{buf, n};
  CommonHeader hb;
  decode_common(hb, r);
  MsgRegisterSuper back;
  decode_REGISTER_SUPER(back, hb, r);
  EXPECT_EQ(back.edge_mac, reg.edge_mac);
  EXPECT_EQ(back.auth_token_size, 300);
  EXPECT_EQ(back.auth_token[0], 0);
}

TEST(WireCodec, PeerListEntryLayout) {
  PeerListEntry e;
  e.mac = {1, 2, 3, 4, 5, 6};
  e.name = make_community("home");
  e.last_seen = 0x0102030405060708ull;
  uint8_t rip[4] = {203, 0, 113, 5}, lip[4] = {10, 20, 30, 7};
  std::memcpy(e.remote_ip, rip, 4);
  std::memcpy(e.lan_ip, lip, 4);
  uint8_t buf[64];
  // The entry is 38 bytes: 6 MAC, 16 name, last_seen as 8 little-endian bytes at 22–29 (unlike the
  // big-endian header fields), remote IPv4 at 30–33 and LAN IPv4 at 34–37. With 37 bytes the
  // decoder returns false.
  ASSERT_EQ(encode_peer_list_entry(buf, 0, e), kPeerListEntryBytes);
  EXPECT_EQ(buf[22], 0x08);  // last seen little-endian
  EXPECT_EQ(buf[29], 0x01);
  EXPECT_EQ(buf[30], 203);
  EXPECT_EQ(buf[34], 10);
  Reader r{buf, 37};
  PeerListEntry back;
  EXPECT_FALSE(decode_peer_list_entry(back, r));
  Reader r2{buf, 38};
  ASSERT_TRUE(decode_peer_list_entry(back, r2));
  EXPECT_EQ(back.last_seen, e.last_seen);
  EXPECT_EQ(back.name, e.name);
}

TEST(WireCodec, MultiBroadcast) {
  struct Case {
    MacAddress mac;
    bool expected;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},  {{0x01, 0x00, 0x5E, 0x7F, 0x00, 0x01}, true},
      {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, true},  {{0x01, 0x00, 0x5F, 0x00, 0x00, 0x00}, false},
      {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, false}, {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, false},
  };
  // 01:00:5F and FF:FF:FF:FF:FF:FE have the group bit set in their first byte yet are false, so
  // that bit alone does not decide; the all-ones address and the 01:00:5E and 33:33 prefixes do.
  for (auto& c : cases) EXPECT_EQ(is_multi_broadcast(c.mac), c.expected);
}

}  // namespace
}  // namespace cvpn
