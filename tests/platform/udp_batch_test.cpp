// Batch sends and receives on loopback: what goes out in one call (runs of equal-sized datagrams
// to one peer segmented, others one by one) arrives as the same datagrams, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace cvpn::platform {
namespace {

using Bytes = std::vector<uint8_t>;

struct Socket {
  SocketHandle s = kInvalidSocket;
  Socket() {
    std::error_code err;
    s = udp_open(0, 0x7F000001, err);
    EXPECT_NE(s, kInvalidSocket) << err.message();
    set_buffer_sizes(s, 4 << 20);
  }
  ~Socket() { close_socket(s); }
  NetAddress address() const {
    NetAddress a;
    a.port = local_port(s);
    a.addr[0] = 127;
    a.addr[3] = 1;
    return a;
  }
};

// Everything that arrives within a short while, datagram by datagram, with its sender's port.
std::vector<std::pair<Bytes, uint16_t>> receive_all(const Socket& sock, size_t want, size_t slot_bytes,
                                                    size_t slots) {
  std::vector<uint8_t> buf(slot_bytes * slots);
  std::vector<UdpMessage> out(slots * kMaxSegmentsPerBuffer);
  std::vector<std::pair<Bytes, uint16_t>> got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    std::error_code err;
    long n = udp_recv_batch(sock.s, buf.data(), slot_bytes, slots, out.data(), out.size(), err);
    if (n < 0) {
      EXPECT_EQ(err, std::errc::operation_would_block);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    for (long i = 0; i < n; ++i)
      got.push_back({Bytes(out[i].data, out[i].data + out[i].len), out[i].peer.port});
  }
  return got;
}

TEST(UdpBatch, DatagramsArriveIntactAndInOrderWhateverWayTheyWereSent) {
  Socket a, b, c;
  // Back to back in one buffer: 30 of 1200 bytes and a short last one to b (one segmented run),
  // then three to c, then two more to b of other sizes.
  std::vector<Bytes> payloads;
  std::vector<NetAddress> to;
  for (int i = 0; i < 31; ++i) {
    payloads.push_back(Bytes(i == 30 ? 77 : 1200, static_cast<uint8_t>(i)));
    to.push_back(b.address());
  }
  for (int i = 0; i < 3; ++i) {
    payloads.push_back(Bytes(500, static_cast<uint8_t>(100 + i)));
    to.push_back(c.address());
  }
  payloads.push_back(Bytes(1, 200));
  payloads.push_back(Bytes(1472, 201));
  to.push_back(b.address());
  to.push_back(b.address());
  Bytes arena;
  for (auto& p : payloads) arena.insert(arena.end(), p.begin(), p.end());
  std::vector<UdpMessage> msgs;
  size_t at = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    msgs.push_back({arena.data() + at, payloads[i].size(), to[i]});
    at += payloads[i].size();
  }
  std::error_code err;
  ASSERT_EQ(udp_send_batch(a.s, msgs.data(), msgs.size(), err), static_cast<long>(msgs.size()))
      << err.message();

  // b reads with small slots, c with slots that take coalesced bursts when the system joins them.
  udp_enable_receive_coalescing(c.s);
  auto at_b = receive_all(b, 33, 2048, 8);
  auto at_c = receive_all(c, 3, kCoalescedSlotBytes, 2);
  ASSERT_EQ(at_b.size(), 33u);
  ASSERT_EQ(at_c.size(), 3u);
  for (size_t i = 0; i < 31; ++i) EXPECT_EQ(at_b[i].first, payloads[i]) << i;
  EXPECT_EQ(at_b[31].first, payloads[34]);
  EXPECT_EQ(at_b[32].first, payloads[35]);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(at_c[i].first, payloads[31 + i]) << i;
  for (auto& [d, port] : at_b) EXPECT_EQ(port, local_port(a.s));
}

TEST(UdpBatch, AnEmptySocketSaysWouldBlockAndAFailedDatagramIsSkipped) {
  Socket a, b;
  uint8_t buf[2048];
  UdpMessage out[1];
  std::error_code err;
  EXPECT_EQ(udp_recv_batch(a.s, buf, sizeof buf, 1, out, 1, err), -1);
  EXPECT_EQ(err, std::errc::operation_would_block);
  // A datagram larger than UDP allows fails; the one after it still goes.
  Bytes big(70000, 1), small(10, 2);
  UdpMessage msgs[2] = {{big.data(), big.size(), b.address()}, {small.data(), small.size(), b.address()}};
  EXPECT_EQ(udp_send_batch(a.s, msgs, 2, err), 1);
  EXPECT_TRUE(err);
  auto got = receive_all(b, 1, 2048, 4);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, small);
}

}  // namespace
}  // namespace cvpn::platform
