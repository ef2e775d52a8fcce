#include "engine/offload.h"

#include <algorithm>
#include <cstring>

namespace cvpn {

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
constexpr size_t kEthHeader = 14;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// Where the IP header starts (after one optional VLAN tag); 0 when the frame is too short.
size_t ip_offset(const uint8_t* frame, size_t len) {
  if (len < kEthHeader + 20) return 0;
  return get16(frame + 12) == 0x8100 ? 18 : kEthHeader;
}

// The pseudo-header sum of a transport segment of l4_len bytes.
uint32_t pseudo_header(const uint8_t* ip, bool v6, uint8_t proto, size_t l4_len) {
  uint32_t sum = v6 ? checksum_add(0, ip + 8, 32) : checksum_add(0, ip + 12, 8);
  return sum + proto + static_cast<uint32_t>(l4_len);
}

void set_ipv4_header_checksum(uint8_t* ip) {
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~checksum_fold(checksum_add(0, ip, (ip[0] & 0x0F) * 4u))));
}

// Stores the full transport checksum of the segment at l4 (l4_len bytes); field at l4 + at.
void set_transport_checksum(uint8_t* ip, bool v6, uint8_t proto, uint8_t* l4, size_t l4_len, size_t at) {
  put16(l4 + at, 0);
  uint16_t c =
      static_cast<uint16_t>(~checksum_fold(checksum_add(pseudo_header(ip, v6, proto, l4_len), l4, l4_len)));
  if (proto == kProtoUdp && c == 0) c = 0xFFFF;  // zero means "no checksum" in UDP
  put16(l4 + at, c);
}

}  // namespace

uint32_t checksum_add(uint32_t sum, const uint8_t* data, size_t len) {
  // Summed as native 32-bit words into 64 bits, folded, then turned to network order: the
  // ones' complement sum does not depend on the byte order until the end.
  uint64_t acc = 0;
  // Four independent sums keep the adder busy; each 64-bit lane takes 2^32 words before it
  // could overflow, far beyond any frame.
  uint64_t a[4] = {};
  while (len >= 32) {
    for (int i = 0; i < 4; ++i) {
      uint64_t w;
      std::memcpy(&w, data + 8 * i, 8);
      a[i] += (w & 0xFFFFFFFFu) + (w >> 32);
    }
    data += 32;
    len -= 32;
  }
  acc = (a[0] + a[1]) + (a[2] + a[3]);
  while (len >= 8) {
    uint64_t w;
    std::memcpy(&w, data, 8);
    acc += (w & 0xFFFFFFFFu) + (w >> 32);
    data += 8;
    len -= 8;
  }
  if (len >= 4) {
    uint32_t w;
    std::memcpy(&w, data, 4);
    acc += w;
    data += 4;
    len -= 4;
  }
  if (len >= 2) {
    uint16_t w;
    std::memcpy(&w, data, 2);
    acc += w;
    data += 2;
    len -= 2;
  }
  if (len) {
    uint8_t last[2] = {data[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  uint16_t native = static_cast<uint16_t>(acc);
  uint8_t bytes[2];
  std::memcpy(bytes, &native, 2);
  return sum + get16(bytes);
}

uint16_t checksum_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool complete_checksum(uint8_t* frame, size_t len, const FrameOffload& off) {
  size_t start = off.checksum_start, field = start + off.checksum_offset;
  if (start >= len || field + 2 > len) return false;
  uint16_t c = static_cast<uint16_t>(~checksum_fold(checksum_add(0, frame + start, len - start)));
  // As the kernel does for a partial checksum: a zero result is sent as its other form.
  put16(frame + field, c == 0 ? 0xFFFF : c);
  return true;
}

bool SuperFrameSplitter::start(const uint8_t* frame, size_t len, const FrameOffload& off) {
  frame_ = frame;
  segments_ = index_ = 0;
  l3_ = ip_offset(frame, len);
  if (l3_ == 0 || off.segments == FrameOffload::kNone || off.segment_size == 0) return false;
  const uint8_t* ip = frame + l3_;
  v6_ = (ip[0] >> 4) == 6;
  if ((!v6_ && (ip[0] >> 4) != 4) || (off.segments == FrameOffload::kTcp4 && v6_) ||
      (off.segments == FrameOffload::kTcp6 && !v6_))
    return false;
  tcp_ = off.segments != FrameOffload::kUdp;
  if (v6_) {
    // Extension headers are allowed when the checksum start says where the transport begins.
    l4_ = off.needs_checksum ? off.checksum_start : l3_ + 40;
    if (l4_ < l3_ + 40 || (l4_ == l3_ + 40 && ip[6] != (tcp_ ? kProtoTcp : kProtoUdp))) return false;
  } else {
    l4_ = l3_ + (ip[0] & 0x0F) * 4u;
    if ((ip[0] & 0x0F) < 5 || ip[9] != (tcp_ ? kProtoTcp : kProtoUdp)) return false;
  }
  if (l4_ + 20 > len) return false;
  headers_ = l4_ + (tcp_ ? (frame[l4_ + 12] >> 4) * 4u : 8u);
  if ((tcp_ && headers_ < l4_ + 20) || headers_ > len) return false;
  mss_ = off.segment_size;
  if (headers_ + mss_ > platform::kMaxAdapterFrame) return false;
  payload_ = len - headers_;
  segments_ = payload_ == 0 ? 1 : (payload_ + mss_ - 1) / mss_;
  return true;
}

size_t SuperFrameSplitter::next(uint8_t* out) {
  if (index_ >= segments_) return 0;
  size_t offset = index_ * mss_, chunk = std::min(mss_, payload_ - offset);
  std::memcpy(out, frame_, headers_);
  std::memcpy(out + headers_, frame_ + headers_ + offset, chunk);
  size_t total = headers_ + chunk;
  uint8_t* ip = out + l3_;
  uint8_t* l4 = out + l4_;
  if (v6_) {
    put16(ip + 4, static_cast<uint16_t>(total - l3_ - 40));
  } else {
    put16(ip + 2, static_cast<uint16_t>(total - l3_));
    put16(ip + 4, static_cast<uint16_t>(get16(ip + 4) + index_));
    set_ipv4_header_checksum(ip);
  }
  if (tcp_) {
    put32(l4 + 4, get32(l4 + 4) + static_cast<uint32_t>(offset));
    if (index_ + 1 < segments_) l4[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (index_ > 0) l4[13] &= static_cast<uint8_t>(~kTcpCwr);
    set_transport_checksum(ip, v6_, kProtoTcp, l4, total - l4_, 16);
  } else {
    put16(l4 + 4, static_cast<uint16_t>(total - l4_));
    set_transport_checksum(ip, v6_, kProtoUdp, l4, total - l4_, 6);
  }
  ++index_;
  return total;
}

FrameCoalescer::Result FrameCoalescer::add(const uint8_t* frame, size_t len) {
  // Plain Ethernet II only; IPv4 without options or fragments, IPv6 without extensions.
  if (len < kEthHeader + 40) return Result::not_coalescable;
  uint16_t type = get16(frame + 12);
  bool v6 = type == 0x86DD;
  if (!v6 && type != 0x0800) return Result::not_coalescable;
  const uint8_t* ip = frame + kEthHeader;
  uint8_t proto = v6 ? ip[6] : ip[9];
  if (proto != kProtoTcp && proto != kProtoUdp) return Result::not_coalescable;
  size_t l4;
  if (v6) {
    if ((ip[0] >> 4) != 6 || get16(ip + 4) != len - kEthHeader - 40) return Result::not_coalescable;
    l4 = kEthHeader + 40;
  } else {
    if (ip[0] != 0x45 || (get16(ip + 6) & 0x3FFF) != 0 || get16(ip + 2) != len - kEthHeader ||
        checksum_fold(checksum_add(0, ip, 20)) != 0xFFFF)
      return Result::not_coalescable;
    l4 = kEthHeader + 20;
  }
  const uint8_t* seg = frame + l4;
  bool udp = proto == kProtoUdp;
  size_t hl = udp ? 8 : (seg[12] >> 4) * 4u;
  if (hl < 8 || l4 + hl >= len) return Result::not_coalescable;
  uint8_t flags = udp ? 0 : seg[13];
  if (udp ? (get16(seg + 4) != len - l4 || get16(seg + 6) == 0)
          : (!(flags & kTcpAck) || (flags & ~(kTcpAck | kTcpPsh))))
    return Result::not_coalescable;
  // The peer's checksum is checked here, since the super-frame goes up with the checksum
  // marked as still to be done and the kernel would not look at it again.
  if (checksum_fold(checksum_add(pseudo_header(ip, v6, proto, len - l4), seg, len - l4)) != 0xFFFF)
    return Result::not_coalescable;
  size_t payload = len - l4 - hl;
  uint32_t seq = udp ? 0 : get32(seg + 4);

  if (len_ == 0) {
    std::memcpy(buf_, frame, len);
    len_ = len;
    l3_ = kEthHeader;
    l4_ = l4;
    headers_ = l4 + hl;
    mss_ = payload;
    segments_ = 1;
    v6_ = v6;
    udp_ = udp;
    closed_ = flags & kTcpPsh;
    next_seq_ = seq + static_cast<uint32_t>(payload);
    next_id_ = static_cast<uint16_t>(get16(ip + 4) + 1);
    return Result::added;
  }
  const uint8_t* head = buf_ + l3_;
  const uint8_t* first = buf_ + l4_;
  // Datagrams join on addresses and ports; TCP segments also on the next sequence number,
  // acknowledgement, window and options.
  bool same = !closed_ && v6 == v6_ && udp == udp_ && l4 + hl == headers_ && payload <= mss_ &&
              segments_ < kMaxSegments && len_ - l3_ + payload <= 65535 &&
              std::memcmp(frame, buf_, kEthHeader) == 0 && std::memcmp(seg, first, 4) == 0;
  if (same && !udp)
    same = seq == next_seq_ && std::memcmp(seg + 8, first + 8, 4) == 0 &&
           std::memcmp(seg + 14, first + 14, 2) == 0 && std::memcmp(seg + 20, first + 20, hl - 20) == 0;
  if (same && v6)
    same = std::memcmp(ip, head, 4) == 0 && ip[7] == head[7] && std::memcmp(ip + 8, head + 8, 32) == 0;
  else if (same)
    same = ip[1] == head[1] && get16(ip + 4) == next_id_ && (ip[6] & 0x40) == (head[6] & 0x40) &&
           ip[8] == head[8] && std::memcmp(ip + 12, head + 12, 8) == 0;
  if (!same) return Result::flush_first;
  std::memcpy(buf_ + len_, seg + hl, payload);
  len_ += payload;
  ++segments_;
  next_seq_ += static_cast<uint32_t>(payload);
  ++next_id_;
  if (payload < mss_ || (flags & kTcpPsh)) closed_ = true;
  if (!udp) buf_[l4_ + 13] |= flags & kTcpPsh;
  return Result::added;
}

const uint8_t* FrameCoalescer::take(size_t& len, FrameOffload& off) {
  len = len_;
  off = FrameOffload{};
  len_ = 0;
  if (segments_ == 1) {
    off.checksum_valid = true;
    return buf_;
  }
  uint8_t* ip = buf_ + l3_;
  if (v6_) {
    put16(ip + 4, static_cast<uint16_t>(len - l3_ - 40));
  } else {
    put16(ip + 2, static_cast<uint16_t>(len - l3_));
    set_ipv4_header_checksum(ip);
  }
  // The field holds the pseudo-header sum over the whole segment; the device completes it.
  size_t field = udp_ ? 6 : 16;
  if (udp_) put16(buf_ + l4_ + 4, static_cast<uint16_t>(len - l4_));
  put16(buf_ + l4_ + field, checksum_fold(pseudo_header(ip, v6_, udp_ ? kProtoUdp : kProtoTcp, len - l4_)));
  off.segments = udp_ ? FrameOffload::kUdp : v6_ ? FrameOffload::kTcp6 : FrameOffload::kTcp4;
  off.needs_checksum = true;
  off.header_len = static_cast<uint16_t>(headers_);
  off.segment_size = static_cast<uint16_t>(mss_);
  off.checksum_start = static_cast<uint16_t>(l4_);
  off.checksum_offset = static_cast<uint16_t>(field);
  return buf_;
}

}  // namespace cvpn
