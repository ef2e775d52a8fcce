// Overlay protocol version 2: value types, the common header and every message body.
//
// Encoders append at a running index into a caller buffer that has room for the message
// (kMaxHeaderBytes covers every header). Decoders read through a Reader that never reads past
// the datagram: a field is read only when the remaining bytes cover it, otherwise it keeps the
// zero value the record started from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cvpn {

using MacAddress = std::array<uint8_t, 6>;
using CommunityName = std::array<uint8_t, 16>;  // NUL-padded, compared as 16 raw bytes
using Cookie = std::array<uint8_t, 4>;

inline constexpr uint8_t kProtocolVersion = 2;
inline constexpr uint8_t kDefaultTtl = 2;
inline constexpr uint8_t kAfInet = 2;  // socket families as carried in memory
inline constexpr uint8_t kAfInet6 = 23;
inline constexpr size_t kCommonHeaderBytes = 20;
inline constexpr size_t kMaxHeaderBytes = 96;
inline constexpr size_t kPacketBufferBytes = 2048;

enum MsgType : uint16_t {
  MSG_TYPE_REGISTER = 1,
  MSG_TYPE_DEREGISTER = 2,
  MSG_TYPE_PACKET = 3,
  MSG_TYPE_REGISTER_ACK = 4,
  MSG_TYPE_REGISTER_SUPER = 5,
  MSG_TYPE_REGISTER_SUPER_ACK = 6,
  MSG_TYPE_REGISTER_SUPER_NAK = 7,
  MSG_TYPE_FEDERATION = 8,
  MSG_TYPE_PEER_LIST = 9,
};

inline constexpr uint16_t FLAG_FROM_SUPERNODE = 0x0020;
inline constexpr uint16_t FLAG_SOCKET = 0x0040;
inline constexpr uint16_t kFlagsMask = 0xFFE0;
inline constexpr uint16_t kTypeMask = 0x001F;

// A peer's UDP endpoint. IPv4 keeps its 4 address bytes first and zeros the other 12, so two
// sockets compare equal byte for byte. Family 0: no socket.
struct PeerSock {
  uint8_t family = 0;
  uint16_t port = 0;  // host order
  uint8_t addr[16] = {};
  bool operator==(const PeerSock& o) const {
    return family == o.family && port == o.port && std::memcmp(addr, o.addr, 16) == 0;
  }
};

struct CommonHeader {
  uint8_t ttl = 0;
  uint16_t pc = 0;
  uint16_t flags = 0;
  CommunityName community{};
};

struct MsgRegister {  // REGISTER and REGISTER_ACK
  Cookie cookie{};
  MacAddress src_mac{};
  MacAddress dst_mac{};
  PeerSock sock;
};
using MsgRegisterAck = MsgRegister;

struct MsgPacket {
  MacAddress src_mac{};
  MacAddress dst_mac{};
  PeerSock sock;
  uint16_t transform = 0;
};

struct MsgRegisterSuper {
  Cookie cookie{};
  MacAddress edge_mac{};
  uint16_t auth_scheme = 0;
  uint16_t auth_token_size = 0;
  uint8_t auth_token[32] = {};
};

struct MsgRegisterSuperAck {
  Cookie cookie{};
  MacAddress edge_mac{};
  uint16_t lifetime = 0;
  PeerSock sock;
  uint8_t num_sn = 0;
  PeerSock sn_bak;
};

// One 38-byte entry of a MSG_TYPE_PEER_LIST message.
struct PeerListEntry {
  MacAddress mac{};
  CommunityName name{};
  uint64_t last_seen = 0;
  uint8_t remote_ip[4] = {};  // network order
  uint8_t lan_ip[4] = {};     // network order; all-ones when unknown
};
inline constexpr size_t kPeerListEntryBytes = 38;
inline constexpr size_t kPeerListBatchBytes = 500;  // a message is sent once its entries reach this

// Bounded reading of a received datagram.
struct Reader {
  const uint8_t* data;
  size_t remaining;
  size_t index = 0;

  bool has(size_t n) const { return remaining >= n; }
  void skip(size_t n) {
    index += n;
    remaining -= n;
  }
  bool read(void* out, size_t n) {
    if (!has(n)) return false;
    std::memcpy(out, data + index, n);
    skip(n);
    return true;
  }
  bool read_u8(uint8_t& v) { return read(&v, 1); }
  bool read_u16(uint16_t& v) {
    if (!has(2)) return false;
    v = static_cast<uint16_t>(data[index] << 8 | data[index + 1]);
    skip(2);
    return true;
  }
};

size_t encode_u8(uint8_t* buf, size_t idx, uint8_t v);
size_t encode_u16(uint8_t* buf, size_t idx, uint16_t v);
size_t encode_bytes(uint8_t* buf, size_t idx, const void* src, size_t n);

size_t encode_common(uint8_t* buf, size_t idx, const CommonHeader& hdr);
// Fails (-1) on an empty datagram or a version other than 2; 0 otherwise.
int decode_common(CommonHeader& hdr, Reader& r);

size_t encode_sock(uint8_t* buf, size_t idx, const PeerSock& sock);
void decode_sock(PeerSock& sock, Reader& r);

size_t encode_REGISTER(uint8_t* buf, size_t idx, const CommonHeader& hdr, const MsgRegister& reg);
void decode_REGISTER(MsgRegister& reg, const CommonHeader& hdr, Reader& r);
size_t encode_REGISTER_ACK(uint8_t* buf, size_t idx, const CommonHeader& hdr, const MsgRegisterAck& ack);
void decode_REGISTER_ACK(MsgRegisterAck& ack, const CommonHeader& hdr, Reader& r);
size_t encode_PACKET(uint8_t* buf, size_t idx, const CommonHeader& hdr, const MsgPacket& pkt);
void decode_PACKET(MsgPacket& pkt, const CommonHeader& hdr, Reader& r);
size_t encode_REGISTER_SUPER(uint8_t* buf, size_t idx, const CommonHeader& hdr, const MsgRegisterSuper& reg);
void decode_REGISTER_SUPER(MsgRegisterSuper& reg, const CommonHeader& hdr, Reader& r);
size_t encode_REGISTER_SUPER_ACK(uint8_t* buf, size_t idx, const CommonHeader& hdr,
                                 const MsgRegisterSuperAck& ack);
void decode_REGISTER_SUPER_ACK(MsgRegisterSuperAck& ack, const CommonHeader& hdr, Reader& r);

size_t encode_peer_list_entry(uint8_t* buf, size_t idx, const PeerListEntry& e);
// Needs kPeerListEntryBytes remaining; false (nothing read) otherwise.
bool decode_peer_list_entry(PeerListEntry& e, Reader& r);

// Broadcast, IPv4 multicast (01:00:5E) or IPv6 multicast (33:33).
bool is_multi_broadcast(const MacAddress& mac);
bool is_broadcast(const MacAddress& mac);

// Community from a text: its first 16 bytes, NUL-padded.
CommunityName make_community(const char* text);

}  // namespace cvpn
