/*
 * Writes and parses the control and data messages. Each encode_ function writes its fields at
 * buf[idx], multi-byte integers big-endian, and returns the index just past them, so buf must
 * already have room. Each decode_ function first resets its output, then reads fields from a
 * Reader in the same order. A message body follows the common header, whose flags tell the decoder
 * whether an optional socket is present.
 */
#include "engine/wire.h"

namespace cvpn {

size_t encode_u8(uint8_t* buf, size_t idx, uint8_t v) {
  buf[idx] = v;
  return idx + 1;
}

size_t encode_u16(uint8_t* buf, size_t idx, uint16_t v) {
  buf[idx] = static_cast<uint8_t>(v >> 8);
  buf[idx + 1] = static_cast<uint8_t>(v);
  return idx + 2;
}

size_t encode_bytes(uint8_t* buf, size_t idx, const void* src, size_t n) {
  std::memcpy(buf + idx, src, n);
  return idx + n;
}

// The XOR merge takes the bits under kTypeMask from pc and every other bit from flags; with a
// 5-bit type mask, flags 0x40 and pc 3 give (0x43 & 0x1F) ^ 0x40 = 0x43.
size_t encode_common(uint8_t* buf, size_t idx, const CommonHeader& hdr) {
  // Low 5 bits carry the type, the upper 11 the flags.
  uint16_t word = static_cast<uint16_t>(((hdr.flags ^ hdr.pc) & kTypeMask) ^ hdr.flags);
  idx = encode_u8(buf, idx, kProtocolVersion);
  idx = encode_u8(buf, idx, hdr.ttl);
  idx = encode_u16(buf, idx, word);
  return encode_bytes(buf, idx, hdr.community.data(), hdr.community.size());
}

int decode_common(CommonHeader& hdr, Reader& r) {
  hdr = CommonHeader{};
  uint8_t version = 0;
  // Only a missing or different version byte yields -1; the results of the reads after it are not
  // consulted.
  if (!r.read_u8(version) || version != kProtocolVersion) return -1;
  uint16_t word = 0;
  r.read_u8(hdr.ttl);
  r.read_u16(word);
  hdr.pc = word & kTypeMask;
  hdr.flags = word & kFlagsMask;
  r.read(hdr.community.data(), hdr.community.size());
  return 0;
}

// Writes 8 bytes for IPv4 or 20 for IPv6: a family word (0x0000 or 0x8000), the port, then the
// address; any other family writes nothing and returns idx unchanged.
size_t encode_sock(uint8_t* buf, size_t idx, const PeerSock& sock) {
  if (sock.family == kAfInet) {
    idx = encode_u16(buf, idx, 0x0000);
    idx = encode_u16(buf, idx, sock.port);
    return encode_bytes(buf, idx, sock.addr, 4);
  }
  if (sock.family == kAfInet6) {
    idx = encode_u16(buf, idx, 0x8000);
    idx = encode_u16(buf, idx, sock.port);
    return encode_bytes(buf, idx, sock.addr, 16);
  }
  return idx;
}

void decode_sock(PeerSock& sock, Reader& r) {
  uint16_t word = 0;
  r.read_u16(word);
  // Zeroing first leaves the 12 bytes past an IPv4 address at zero.
  std::memset(sock.addr, 0, sizeof sock.addr);
  // Only the top bit of the family word is tested; every other value is read as IPv4.
  if (word & 0x8000) {
    sock.family = kAfInet6;
    r.read_u16(sock.port);
    r.read(sock.addr, 16);
  } else {
    sock.family = kAfInet;
    r.read_u16(sock.port);
    r.read(sock.addr, 4);
  }
}

size_t encode_REGISTER(uint8_t* buf, size_t idx, const CommonHeader& hdr, const MsgRegister& reg) {
  idx = encode_common(buf, idx, hdr);
  idx = encode_bytes(buf, idx, reg.cookie.data(), 4);
  idx = encode_bytes(buf, idx, reg.src_mac.data(), 6);
  idx = encode_bytes(buf, idx, reg.dst_mac.data(), 6);
  // The socket goes out when its family is set, but decoding looks at FLAG_SOCKET, so the caller
  // must set that flag to match.
  if (reg.sock.family != 0) idx = encode_sock(buf, idx, reg.sock);
  return idx;
}

void decode_REGISTER(MsgRegister& reg, const CommonHeader& hdr, Reader& r) {
  reg = MsgRegister{};
  r.read(reg.cookie.data(), 4);
  r.read(reg.src_mac.data(), 6);
  r.read(reg.dst_mac.data(), 6);
  if (hdr.flags & FLAG_SOCKET) decode_sock(reg.sock, r);
}

size_t encode_REGISTER_ACK(uint8_t* buf, size_t idx, const CommonHeader& hdr, const MsgRegisterAck& ack) {
  idx = encode_common(buf, idx, hdr);
  idx = encode_bytes(buf, idx, ack.cookie.data(), 4);
  // Unlike REGISTER, the destination MAC comes before the source MAC.
  idx = encode_bytes(buf, idx, ack.dst_mac.data(), 6);
  idx = encode_bytes(buf, idx, ack.src_mac.data(), 6);
  if (ack.sock.family != 0) idx = encode_sock(buf, idx, ack.sock);
  return idx;
}

void decode_REGISTER_ACK(MsgRegisterAck& ack, const CommonHeader& hdr, Reader& r) {
  ack = MsgRegisterAck{};
  r.read(ack.cookie.data(), 4);
  r.read(ack.dst_mac.data(), 6);
  r.read(ack.src_mac.data(), 6);
  if (hdr.flags & FLAG_SOCKET) decode_sock(ack.sock, r);
}

size_t encode_PACKET(uint8_t* buf, size_t idx, const CommonHeader& hdr, const MsgPacket& pkt) {
  idx = encode_common(buf, idx, hdr);
  idx = encode_bytes(buf, idx, pkt.src_mac.data(), 6);
  idx = encode_bytes(buf, idx, pkt.dst_mac.data(), 6);
  if (hdr.flags & FLAG_SOCKET) idx = encode_sock(buf, idx, pkt.sock);
  return encode_u16(buf, idx, pkt.transform);
}

void decode_PACKET(MsgPacket& pkt, const CommonHeader& hdr, Reader& r) {
  pkt = MsgPacket{};
  r.read(pkt.src_mac.data(), 6);
  r.read(pkt.dst_mac.data(), 6);
  if (hdr.flags & FLAG_SOCKET) decode_sock(pkt.sock, r);
  r.read_u16(pkt.transform);
}

size_t encode_REGISTER_SUPER(uint8_t* buf, size_t idx, const CommonHeader& hdr, const MsgRegisterSuper& reg) {
  idx = encode_common(buf, idx, hdr);
  idx = encode_bytes(buf, idx, reg.cookie.data(), 4);
  idx = encode_bytes(buf, idx, reg.edge_mac.data(), 6);
  idx = encode_u16(buf, idx, reg.auth_scheme);
  // Clamped to the field: a declared size of 40 with a 32-byte field sends a length of 32 and 32
  // token bytes.
  uint16_t size = reg.auth_token_size > sizeof reg.auth_token ? sizeof reg.auth_token : reg.auth_token_size;
  idx = encode_u16(buf, idx, size);
  return encode_bytes(buf, idx, reg.auth_token, size);
}

void decode_REGISTER_SUPER(MsgRegisterSuper& reg, const CommonHeader&, Reader& r) {
  reg = MsgRegisterSuper{};
  r.read(reg.cookie.data(), 4);
  r.read(reg.edge_mac.data(), 6);
  r.read_u16(reg.auth_scheme);
  r.read_u16(reg.auth_token_size);
  // A token longer than the field is cut to 32 bytes; one longer than the datagram is not read.
  size_t size = reg.auth_token_size;
  if (size > r.remaining) return;
  // For a declared size of 40, 32 bytes are kept and the other 8 skipped, so the Reader ends up
  // past the whole token.
  size_t keep = size > sizeof reg.auth_token ? sizeof reg.auth_token : size;
  r.read(reg.auth_token, keep);
  r.skip(size - keep);
}

size_t encode_REGISTER_SUPER_ACK(uint8_t* buf, size_t idx, const CommonHeader& hdr,
                                 const MsgRegisterSuperAck& ack) {
  idx = encode_common(buf, idx, hdr);
  idx = encode_bytes(buf, idx, ack.cookie.data(), 4);
  idx = encode_bytes(buf, idx, ack.edge_mac.data(), 6);
  idx = encode_u16(buf, idx, ack.lifetime);
  idx = encode_sock(buf, idx, ack.sock);
  idx = encode_u8(buf, idx, ack.num_sn);
  // A single backup socket is written whenever num_sn is nonzero, whatever its count.
  if (ack.num_sn > 0) idx = encode_sock(buf, idx, ack.sn_bak);
  return idx;
}

void decode_REGISTER_SUPER_ACK(MsgRegisterSuperAck& ack, const CommonHeader&, Reader& r) {
  ack = MsgRegisterSuperAck{};
  r.read(ack.cookie.data(), 4);
  r.read(ack.edge_mac.data(), 6);
  r.read_u16(ack.lifetime);
  decode_sock(ack.sock, r);
  r.read_u8(ack.num_sn);
  if (ack.num_sn > 0) decode_sock(ack.sn_bak, r);
}

// Writes 38 bytes (6 + 16 + 8 + 4 + 4); last_seen alone is little-endian, unlike the big-endian
// u16 fields.
size_t encode_peer_list_entry(uint8_t* buf, size_t idx, const PeerListEntry& e) {
  idx = encode_bytes(buf, idx, e.mac.data(), 6);
  idx = encode_bytes(buf, idx, e.name.data(), 16);
  for (int i = 0; i < 8; ++i) buf[idx + i] = static_cast<uint8_t>(e.last_seen >> (8 * i));  // little-endian
  idx += 8;
  idx = encode_bytes(buf, idx, e.remote_ip, 4);
  return encode_bytes(buf, idx, e.lan_ip, 4);
}

bool decode_peer_list_entry(PeerListEntry& e, Reader& r) {
  // On a short input this returns false before e is touched.
  if (!r.has(kPeerListEntryBytes)) return false;
  e = PeerListEntry{};
  r.read(e.mac.data(), 6);
  r.read(e.name.data(), 16);
  uint8_t ls[8];
  r.read(ls, 8);
  // Walking from byte 7 down to byte 0 rebuilds the little-endian value that
  // encode_peer_list_entry wrote.
  for (int i = 7; i >= 0; --i) e.last_seen = e.last_seen << 8 | ls[i];
  r.read(e.remote_ip, 4);
  r.read(e.lan_ip, 4);
  return true;
}

bool is_broadcast(const MacAddress& mac) {
  for (uint8_t b : mac)
    if (b != 0xFF) return false;
  return true;
}

bool is_multi_broadcast(const MacAddress& mac) {
  if (is_broadcast(mac)) return true;
  // 01:00:5E starts IPv4 multicast MACs and 33:33 IPv6 multicast MACs.
  if (mac[0] == 0x01 && mac[1] == 0x00 && mac[2] == 0x5E) return true;
  return mac[0] == 0x33 && mac[1] == 0x33;
}

CommunityName make_community(const char* text) {
  CommunityName c{};
  // Copies until a NUL, a null text or a full array; the bytes left over stay zero, and a name
  // that fills the array has no terminator.
  for (size_t i = 0; i < c.size() && text && text[i]; ++i) c[i] = static_cast<uint8_t>(text[i]);
  return c;
}

}  // namespace cvpn
