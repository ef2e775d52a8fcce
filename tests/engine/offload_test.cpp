/*
 * Checks the frame offload code against frames built by hand with every checksum complete. It
 * covers the fast checksum against a word-by-word sum, completing a partial transport checksum,
 * cutting a super-frame back into segments, and joining a flow's segments into one super-frame.
 * Flow builds the expected segments and the super-frame with its FrameOffload. split_all drains a
 * SuperFrameSplitter, which has to be started before next is called, and Coalesced drives a
 * FrameCoalescer through add, pending and take. Most tests compare bytes exactly, so any change to
 * a header field the helpers write breaks them.
 */
#include "engine/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace cvpn {
namespace {

using Bytes = std::vector<uint8_t>;

// The Internet checksum the slow, obvious way: big-endian 16-bit words, an odd byte padded.
uint32_t slow_sum(const uint8_t* p, size_t len) {
  // Accumulates in 64 bits so no carry is lost before folding; for example, bytes 01 02 03 sum as
  // 0x0102 + 0x0300 = 0x0402.
  uint64_t s = 0;
  for (size_t i = 0; i < len; i += 2) s += static_cast<uint32_t>(p[i] << 8 | (i + 1 < len ? p[i + 1] : 0));
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint32_t>(s);
}
// Writes v big-endian into two bytes, the byte order of every header field built here.
void put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Frames as a sender's kernel puts them on the wire: Ethernet, IPv4 or IPv6, TCP with a
// timestamp option or UDP, every checksum complete.
struct Flow {
  // The defaults give an IPv4 TCP flow; seq is the first segment's sequence number and id its IPv4
  // identification, and segments advances both per segment.
  bool v6 = false;
  bool tcp = true;
  uint32_t seq = 1000;
  uint16_t id = 77;

  // Offset of the transport header: 14 bytes of Ethernet plus a 20-byte IPv4 or 40-byte IPv6
  // header, so 34 or 54.
  size_t l4() const { return 14 + (v6 ? 40 : 20); }
  // Offset of the payload: TCP here is 20 bytes plus 12 of options and UDP is 8, so an IPv4 TCP
  // frame has 66 header bytes and an IPv6 UDP one has 62.
  size_t headers() const { return l4() + (tcp ? 32 : 8); }

  // pseudo-header sum of the transport segment of frame f
  uint32_t pseudo(const Bytes& f) const {
    size_t n = f.size() - l4();
    // Sums both addresses, 32 bytes from IPv6 offset 8 or 8 bytes from IPv4 offset 12, then adds
    // the protocol number and the segment length, leaving the result unfolded for the caller.
    uint32_t s = v6 ? slow_sum(&f[14 + 8], 32) : slow_sum(&f[14 + 12], 8);
    return s + (tcp ? 6 : 17) + static_cast<uint32_t>(n);
  }
  Bytes frame(size_t payload, uint8_t flags, uint32_t seq_at, uint16_t id_at, uint8_t fill = 0) const {
    // The vector is zero-filled, so every checksum field is still zero when it is summed below.
    Bytes f(headers() + payload);
    const uint8_t dst[6] = {2, 0, 0, 0, 0, 2}, src[6] = {2, 0, 0, 0, 0, 1};
    std::memcpy(&f[0], dst, 6);
    std::memcpy(&f[6], src, 6);
    put16(&f[12], v6 ? 0x86DD : 0x0800);
    uint8_t* ip = &f[14];
    if (v6) {
      ip[0] = 0x60;
      // IPv6 payload length counts everything after the 54 bytes of Ethernet and IPv6 header.
      put16(ip + 4, static_cast<unsigned>(f.size() - 54));
      ip[6] = tcp ? 6 : 17;
      ip[7] = 64;
      ip[8] = ip[24] = 0xFE;
      ip[9] = ip[25] = 0x80;
      ip[23] = 1;
      ip[39] = 2;
    } else {
      ip[0] = 0x45;
      // IPv4 total length excludes only the 14-byte Ethernet header.
      put16(ip + 2, static_cast<unsigned>(f.size() - 14));
      put16(ip + 4, id_at);
      // Sets the don't-fragment flag with a fragment offset of zero.
      put16(ip + 6, 0x4000);
      ip[8] = 64;
      ip[9] = tcp ? 6 : 17;
      const uint8_t a[8] = {10, 5, 0, 1, 10, 5, 0, 2};
      std::memcpy(ip + 12, a, 8);
      // The header checksum field is still zero here, so summing all 20 bytes and complementing
      // gives the final value.
      put16(ip + 10, ~slow_sum(ip, 20) & 0xFFFF);
    }
    uint8_t* t = &f[l4()];
    put16(t, 40000);
    put16(t + 2, 5201);
    if (tcp) {
      t[4] = static_cast<uint8_t>(seq_at >> 24);
      t[5] = static_cast<uint8_t>(seq_at >> 16);
      t[6] = static_cast<uint8_t>(seq_at >> 8);
      t[7] = static_cast<uint8_t>(seq_at);
      t[11] = 9;  // ack
      // A data offset of 8 words covers the 20-byte header plus the 12-byte timestamp option.
      t[12] = 8 << 4;
      t[13] = flags;
      put16(t + 14, 502);
      // Two no-op bytes, then a timestamp option of kind 8 and length 10 carrying the values 5 and
      // 6; one test flips its last byte so that the options differ.
      const uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 6};
      std::memcpy(t + 20, ts, 12);
    } else {
      // UDP length covers the 8-byte header and the payload.
      put16(t + 4, static_cast<unsigned>(f.size() - l4()));
    }
    // Each payload byte depends on its offset, fill and seq_at, so segments at different sequence
    // numbers carry different bytes and a misplaced payload fails a byte comparison.
    for (size_t i = headers(); i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 13 + fill + seq_at);
    size_t at = tcp ? 16 : 6;
    // The transport checksum field is still zero, so this sum over the segment and the
    // pseudo-header is the value the sender complements.
    uint32_t s = slow_sum(t, f.size() - l4()) + pseudo(f);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    unsigned c = ~s & 0xFFFF;
    // UDP reserves a zero checksum to mean none, so a computed zero is sent as 0xFFFF.
    if (!tcp && c == 0) c = 0xFFFF;
    put16(t + at, c);
    return f;
  }
  // The super-frame a kernel with segmentation offload hands over for these segments: headers
  // of the first, lengths of the whole, the transport checksum left to do.
  Bytes super(const std::vector<Bytes>& segs, FrameOffload& off) const {
    // Starts from the first segment whole and appends only the payloads of the rest, so the
    // super-frame carries the first segment's sequence number and IPv4 identification.
    Bytes f = segs[0];
    for (size_t i = 1; i < segs.size(); ++i) f.insert(f.end(), segs[i].begin() + headers(), segs[i].end());
    if (v6)
      put16(&f[18], static_cast<unsigned>(f.size() - 54));
    else {
      // The IPv4 total length grows to cover the whole frame, so the header checksum is zeroed and
      // summed again over the changed header.
      put16(&f[16], static_cast<unsigned>(f.size() - 14));
      put16(&f[24], 0);
      put16(&f[24], ~slow_sum(&f[14], 20) & 0xFFFF);
    }
    // ORs in the last segment's flags, so a PSH there shows in the super-frame; to match, the
    // splitter has to leave PSH on the last cut only.
    if (tcp) f[l4() + 13] = segs.back()[l4() + 13] | f[l4() + 13];
    if (!tcp) put16(&f[l4() + 4], static_cast<unsigned>(f.size() - l4()));
    size_t at = l4() + (tcp ? 16 : 6);
    // Leaves the folded pseudo-header sum, not its complement, in the checksum field, as a partial
    // checksum still to be finished over the segment; its length term is that of the whole
    // super-segment.
    uint32_t p = pseudo(f);
    while (p >> 16) p = (p & 0xFFFF) + (p >> 16);
    put16(&f[at], p);
    off = FrameOffload{};
    off.segments = tcp ? (v6 ? FrameOffload::kTcp6 : FrameOffload::kTcp4) : FrameOffload::kUdp;
    off.needs_checksum = true;
    off.header_len = static_cast<uint16_t>(headers());
    // segment_size is the first segment's payload: with 4 segments of 1348 and a last of 17, the
    // splitter cuts 1348-byte pieces and a 17-byte tail.
    off.segment_size = static_cast<uint16_t>(segs[0].size() - headers());
    off.checksum_start = static_cast<uint16_t>(l4());
    off.checksum_offset = tcp ? 16 : 6;
    return f;
  }
  // count segments of mss bytes, the last `last` bytes long, PSH on the last.
  std::vector<Bytes> segments(size_t count, size_t mss, size_t last) const {
    std::vector<Bytes> out;
    uint32_t s = seq;
    for (size_t i = 0; i < count; ++i) {
      // Only the last segment takes the length last; for example, count 5, mss 1348 and last 17
      // give 4×1348+17 = 5409 payload bytes.
      size_t n = i + 1 == count ? last : mss;
      // Each TCP segment carries ACK (0x10) and the last one ACK plus PSH (0x18); UDP carries no
      // flags.
      out.push_back(frame(n, static_cast<uint8_t>(tcp ? (i + 1 == count ? 0x18 : 0x10) : 0), s,
                          static_cast<uint16_t>(id + i)));
      // Sequence numbers advance by payload length and wrap modulo 2^32 as a uint32_t.
      s += static_cast<uint32_t>(n);
    }
    return out;
  }
};

std::vector<Bytes> split_all(const Bytes& super, const FrameOffload& off) {
  SuperFrameSplitter sp;
  // Every super-frame passed here is expected to be accepted.
  EXPECT_TRUE(sp.start(super.data(), super.size(), off));
  std::vector<Bytes> out;
  // Each cut frame is written into a buffer the size of the largest adapter frame; next returns
  // its length, or 0 once no segments remain.
  uint8_t buf[platform::kMaxAdapterFrame];
  while (size_t n = sp.next(buf)) out.emplace_back(buf, buf + n);
  // The number of frames drawn must equal the count the splitter reports.
  EXPECT_EQ(out.size(), sp.count());
  return out;
}

TEST(Checksum, FastSumEqualsTheWordByWordSumAtEveryLengthAndAlignment) {
  uint8_t data[300];
  // A varying byte pattern, so swapped or misaligned words change the sum.
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
  // Start offsets 1 and 3 put the data at odd addresses, and each length from 0 upwards also
  // covers odd tails.
  for (size_t start : {0, 1, 3})
    for (size_t len = 0; len + start <= sizeof data; ++len)
      ASSERT_EQ(checksum_fold(checksum_add(0, data + start, len)), slow_sum(data + start, len))
          << start << "+" << len;
  uint8_t ones[64];
  std::memset(ones, 0xFF, sizeof ones);
  // 33 words of 0xFFFF, the initial value plus 32 from the buffer, must fold back to 0xFFFF, which
  // shows that carries are folded in and not lost.
  EXPECT_EQ(checksum_fold(checksum_add(0xFFFF, ones, sizeof ones)), 0xFFFF);
}

TEST(Checksum, CompletesAPartialChecksumAsTheSenderWould) {
  for (bool tcp : {true, false}) {
    Flow f;
    f.tcp = tcp;
    Bytes want = f.frame(333, 0x18, 5, 6), got = want;
    size_t at = f.l4() + (tcp ? 16 : 6);
    // Turns the complete frame into what an offloading sender hands over: the checksum field holds
    // only the folded pseudo-header sum.
    uint32_t p = f.pseudo(got);
    while (p >> 16) p = (p & 0xFFFF) + (p >> 16);
    put16(&got[at], p);
    FrameOffload off;
    off.needs_checksum = true;
    off.checksum_start = static_cast<uint16_t>(f.l4());
    off.checksum_offset = static_cast<uint16_t>(at - f.l4());
    ASSERT_TRUE(complete_checksum(got.data(), got.size(), off));
    EXPECT_EQ(got, want) << (tcp ? "tcp" : "udp");
    // A start one byte before the end leaves no room for a two-byte field at the offset, so
    // completion must be refused.
    off.checksum_start = static_cast<uint16_t>(got.size() - 1);
    EXPECT_FALSE(complete_checksum(got.data(), got.size(), off));
  }
}

// Cutting the kernel's super-frame gives exactly the frames the kernel would have sent itself.
TEST(SuperFrameSplitter, CutsIntoTheSegmentsTheSenderWouldHaveSent) {
  // Each full segment makes a 1414-byte frame: 66+1348 for IPv4 TCP, 86+1328 for IPv6 TCP, 42+1372
  // for IPv4 UDP and 62+1352 for IPv6 UDP; the 48-segment case holds 47×1348+1000 = 64356 payload
  // bytes.
  struct Case {
    bool v6, tcp;
    size_t count, mss, last;
  } cases[] = {
      {false, true, 3, 1348, 1348},  // whole segments
      {false, true, 5, 1348, 17},    // a short last one
      {true, true, 4, 1328, 900},   {false, false, 3, 1372, 1372},
      {true, false, 2, 1352, 1},    {false, true, 48, 1348, 1000},  // a full 64 KiB burst
  };
  for (const auto& c : cases) {
    Flow f;
    f.v6 = c.v6;
    f.tcp = c.tcp;
    // This is 4096 below the wrap, so only bursts of more than 4096 payload bytes cross it, such
    // as the five-segment case with 5409 bytes.
    f.seq = 0xFFFFF000;  // the sequence number wraps inside the burst
    auto want = f.segments(c.count, c.mss, c.last);
    FrameOffload off;
    Bytes super = f.super(want, off);
    // A byte-for-byte match means the splitter restores each segment's lengths, sequence number,
    // IPv4 identification, flags and complete checksums.
    auto got = split_all(super, off);
    ASSERT_EQ(got.size(), want.size()) << c.v6 << c.tcp << c.count;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "segment " << i << " v6 " << c.v6;
  }
}

TEST(SuperFrameSplitter, RefusesHeadersThatDoNotHoldTogether) {
  Flow f;
  FrameOffload off;
  // A valid IPv4 TCP super-frame with 3000 payload bytes; each case below breaks one thing about
  // it or its offload.
  Bytes super = f.super(f.segments(3, 1000, 1000), off);
  SuperFrameSplitter sp;
  auto refused = [&](Bytes frame, FrameOffload o) { return !sp.start(frame.data(), frame.size(), o); };
  // six claims IPv6 TCP for an IPv4 frame, none asks for no segmentation, and huge and zero give
  // segment sizes of 4000 and 0.
  FrameOffload six = off, none = off, huge = off, zero = off;
  six.segments = FrameOffload::kTcp6;
  none.segments = FrameOffload::kNone;
  huge.segment_size = 4000;
  zero.segment_size = 0;
  EXPECT_TRUE(refused(super, six));
  EXPECT_TRUE(refused(super, none));
  EXPECT_TRUE(refused(super, huge));
  EXPECT_TRUE(refused(super, zero));
  // 40 bytes is fewer than the 66 header bytes that header_len announces.
  EXPECT_TRUE(refused(Bytes(super.begin(), super.begin() + 40), off));
  Bytes bad_offset = super;
  bad_offset[14 + 20 + 12] = 0xF0;  // a TCP header longer than the frame's headers allow
  // A high nibble of 15 declares a 60-byte TCP header, so the headers would end at byte 94, past
  // the 80 bytes kept and unequal to header_len 66.
  EXPECT_TRUE(refused(Bytes(bad_offset.begin(), bad_offset.begin() + 80), off));
  Bytes udp = super;
  // The IPv4 protocol byte now says UDP while the offload still says kTcp4.
  udp[14 + 9] = 17;
  EXPECT_TRUE(refused(udp, off));
}

// Collects, in order, every frame written with its offload description: either a joined
// super-frame or a frame passed through unchanged with an empty FrameOffload.
struct Coalesced {
  std::vector<std::pair<Bytes, FrameOffload>> written;
  FrameCoalescer c;
  // Feeds frames as the edge does: flush when told, write what cannot join as it is.
  void feed(const std::vector<Bytes>& frames) {
    for (const auto& f : frames) {
      auto r = c.add(f.data(), f.size());
      // flush_first means the frame cannot extend the pending run, so that run is written first
      // and the frame is added again.
      if (r == FrameCoalescer::Result::flush_first) {
        flush();
        r = c.add(f.data(), f.size());
      }
      if (r == FrameCoalescer::Result::added) continue;
      // A frame that is not added goes out alone, after the pending run, so the output keeps the
      // input order.
      flush();
      written.push_back({f, FrameOffload{}});
    }
    // Writes whatever run is still pending at the end of the input.
    flush();
  }
  void flush() {
    if (!c.pending()) return;
    size_t len;
    FrameOffload off;
    // take fills in len and off and returns the joined bytes, which are copied at once into
    // written.
    const uint8_t* p = c.take(len, off);
    written.push_back({Bytes(p, p + len), off});
  }
};

// What the coalescer joins, cut again, is what went in: the kernel's own segmentation of the
// super-frame gives the peer's frames back.
TEST(FrameCoalescer, JoinsAFlowThatSplitsBackIntoTheSameFrames) {
  struct Case {
    bool v6, tcp;
    FrameOffload::Segments kind;
  } cases[] = {{false, true, FrameOffload::kTcp4},
               {true, true, FrameOffload::kTcp6},
               {false, false, FrameOffload::kUdp},
               {true, false, FrameOffload::kUdp}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "v6 " << c.v6 << " tcp " << c.tcp);
    Flow f;
    f.v6 = c.v6;
    f.tcp = c.tcp;
    // 20 segments of 1300 bytes with a last one of 500, 25200 payload bytes in all, expected to
    // come out as a single write.
    auto segs = f.segments(20, 1300, 500);
    Coalesced co;
    co.feed(segs);
    ASSERT_EQ(co.written.size(), 1u);
    auto& [super, off] = co.written[0];
    EXPECT_EQ(off.segments, c.kind);
    EXPECT_TRUE(off.needs_checksum);
    EXPECT_EQ(off.segment_size, 1300);
    EXPECT_EQ(off.header_len, f.headers());
    // Splitting with the coalescer's own offload description must give back the original frames
    // byte for byte.
    auto again = split_all(super, off);
    ASSERT_EQ(again.size(), segs.size());
    for (size_t i = 0; i < segs.size(); ++i) EXPECT_EQ(again[i], segs[i]) << "segment " << i;
  }
  // A datagram without a checksum is written as it is.
  Flow udp;
  udp.tcp = false;
  auto segs = udp.segments(3, 1000, 1000);
  // Zeroes the second datagram's checksum field, which in UDP means no checksum; the three
  // datagrams are then written separately.
  put16(&segs[1][udp.l4() + 6], 0);
  Coalesced co;
  co.feed(segs);
  EXPECT_EQ(co.written.size(), 3u);
}

TEST(FrameCoalescer, StopsAtAnythingThatIsNotTheNextSegmentOfTheFlow) {
  Flow f;
  auto recount = [&](Bytes& s) {  // fixes the TCP checksum after an edit
    put16(&s[f.l4() + 16], 0);
    // The field is zeroed first so that the sum does not include the old checksum.
    uint32_t sum = slow_sum(&s[f.l4()], s.size() - f.l4()) + f.pseudo(s);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    put16(&s[f.l4() + 16], ~sum & 0xFFFF);
  };
  // Six full 1000-byte segments; with PSH taken off the last one, the only PSH is one an edit puts
  // in.
  auto segs = f.segments(6, 1000, 1000);
  segs[5][f.l4() + 13] = 0x10;  // no PSH anywhere
  recount(segs[5]);
  // The third segment 10 bytes short; the next ones follow it.
  Bytes short_third = f.frame(990, 0x10, f.seq + 2000, static_cast<uint16_t>(f.id + 2));
  struct Case {
    const char* what;
    std::function<void(std::vector<Bytes>&)> edit;
    std::vector<size_t> runs;  // segments per frame written
  } cases[] = {
      {"in order", [](auto&) {}, {6}},
      {"a gap", [](auto& s) { s.erase(s.begin() + 3); }, {3, 2}},
      {"reordered", [](auto& s) { std::swap(s[2], s[3]); }, {2, 1, 1, 2}},
      {"corrupted payload", [](auto& s) { s[2][100] ^= 1; }, {2, 1, 3}},
      {"SYN",
       [&](auto& s) {
         // SYN with ACK on the fifth segment: it and the sixth after it each go out as runs of
         // one.
         s[4][f.l4() + 13] = 0x12;
         recount(s[4]);
       },
       {4, 1, 1}},
      {"PSH ends a run",
       [&](auto& s) {
         // PSH on the second segment closes a run of two, and the remaining four join.
         s[1][f.l4() + 13] = 0x18;
         recount(s[1]);
       },
       {2, 4}},
      {"short one ends a run", [&](auto& s) { s[2] = short_third; }, {3, 3}},
      {"other options",
       [&](auto& s) {
         // Flips the last byte of the fourth segment's timestamp option, so that segment stands
         // alone between a run of 3 and a run of 2.
         s[3][f.l4() + 31] ^= 1;
         recount(s[3]);
       },
       {3, 1, 2}},
  };
  for (auto& c : cases) {
    auto in = segs;
    c.edit(in);
    // The short third segment shifts every later sequence number by 10, so segments 3 to 5 are
    // rebuilt at seq+2990, +3990 and +4990 to stay contiguous.
    if (in[2] == short_third)
      for (size_t i = 3; i < 6; ++i)
        in[i] = f.frame(1000, 0x10, f.seq + 2990 + static_cast<uint32_t>(i - 3) * 1000,
                        static_cast<uint16_t>(f.id + i));
    Coalesced co;
    co.feed(in);
    std::vector<size_t> runs;
    for (auto& [frame, off] : co.written)
      runs.push_back(off.segments == FrameOffload::kNone
                         ? 1
                         : (frame.size() - f.headers() + off.segment_size - 1) / off.segment_size);
    EXPECT_EQ(runs, c.runs) << c.what;

    size_t bytes = 0;
    // Every payload byte fed in must be written out exactly once, whether it was joined or passed
    // through.
    for (auto& [frame, off] : co.written) bytes += frame.size() - f.headers();
    size_t want = 0;
    for (auto& s : in) want += s.size() - f.headers();
    EXPECT_EQ(bytes, want) << c.what;
  }
}

}  // namespace
}  // namespace cvpn
