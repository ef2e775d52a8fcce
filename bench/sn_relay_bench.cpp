// Unicast PACKET relay through a running supernode on loopback, with 10 and 10,000 registered
// edges, against a minimal UDP forwarder under the same load. Reports datagrams relayed per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/sn.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "tests/support/overlay.h"

namespace {

using namespace cvpn;
using clock_type = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::milliseconds(1500);

platform::SocketHandle open_loopback() {
  std::error_code err;
  return platform::udp_open(0, 0x7F000001, err);
}

platform::NetAddress loopback(uint16_t port) {
  platform::NetAddress a;
  a.port = port;
  a.addr[0] = 127;
  a.addr[3] = 1;
  return a;
}

std::vector<uint8_t> make_packet(size_t payload) {
  CommonHeader h;
  h.ttl = 2;
  h.pc = MSG_TYPE_PACKET;
  h.community = make_community("bench");
  MsgPacket p;
  p.src_mac = {2, 0, 0, 0, 0, 1};
  p.dst_mac = {2, 0, 0, 0, 0, 2};
  p.transform = 1;
  std::vector<uint8_t> out(kMaxHeaderBytes + payload, 0x5A);
  out.resize(encode_PACKET(out.data(), 0, h, p) + payload);
  return out;
}

void drain(platform::SocketHandle s) {
  uint8_t buf[4096];
  platform::NetAddress from;
  std::error_code err;
  while (platform::udp_recv_from(s, buf, sizeof buf, from, err) >= 0) {
  }
}

// Blasts packets at `to` from `tx` for kRun and counts what arrives at `rx`.
double measure(platform::SocketHandle tx, uint16_t to, platform::SocketHandle rx) {
  auto pkt = make_packet(100);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> received{0};
  std::thread counter([&] {
    uint8_t buf[4096];
    platform::NetAddress from;
    std::error_code err;
    platform::Waitable w = platform::Waitable::socket(rx);
    while (!done.load(std::memory_order_relaxed)) {
      if (platform::wait_any(std::span(&w, 1), 50) != 0) continue;
      while (platform::udp_recv_from(rx, buf, sizeof buf, from, err) >= 0) received.fetch_add(1);
    }
  });
  std::error_code err;
  auto dest = loopback(to);
  auto start = clock_type::now();
  uint64_t before = received.load();
  while (clock_type::now() - start < kRun)
    for (int i = 0; i < 64; ++i) platform::udp_send_to(tx, pkt.data(), pkt.size(), dest, err);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  done = true;
  counter.join();
  return static_cast<double>(received.load() - before) / secs;
}

void BM_SupernodeRelay(benchmark::State& state) {
  const int edges = static_cast<int>(state.range(0));
  platform::Event stop;
  std::thread sn([&] { sn_main(0, 0, stop); });
  std::optional<SupernodeSnapshot> snap;
  while (!(snap = snapshot_running_supernode())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  uint16_t port = snap->port;

  auto a = open_loopback(), b = open_loopback();
  std::error_code err;
  auto reg_a = test::register_super_datagram({2, 0, 0, 0, 0, 1}, "bench");
  auto reg_b = test::register_super_datagram({2, 0, 0, 0, 0, 2}, "bench");
  platform::udp_send_to(a, reg_a.data(), reg_a.size(), loopback(port), err);
  platform::udp_send_to(b, reg_b.data(), reg_b.size(), loopback(port), err);
  // Other edges live in communities of their own, so each registration answers a short list.
  // The supernode keeps a few edges per source socket: each filler socket registers that many.
  platform::SocketHandle filler = platform::kInvalidSocket;
  for (int i = 0; i < edges - 2; ++i) {
    if (i % kEdgesPerSocket == 0) {
      platform::close_socket(filler);
      filler = open_loopback();
    }
    char community[16];
    std::snprintf(community, sizeof community, "c%d", i);
    auto reg =
        test::register_super_datagram({4, 0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}, community);
    platform::udp_send_to(filler, reg.data(), reg.size(), loopback(port), err);
    if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform::close_socket(filler);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  drain(a);
  drain(b);
  snap = snapshot_running_supernode();
  state.counters["registered"] = static_cast<double>(snap ? snap->edges.count : 0);

  double pps = 0;
  for (auto _ : state) pps = measure(a, port, b);
  state.counters["relayed_pps"] = pps;
  stop.set();
  sn.join();
  platform::close_socket(a);
  platform::close_socket(b);
}
BENCHMARK(BM_SupernodeRelay)
    ->Arg(10)
    ->Arg(10000)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The baseline: receive a datagram, send it on to one fixed destination.
void BM_MinimalForwarder(benchmark::State& state) {
  auto in = open_loopback(), a = open_loopback(), b = open_loopback();
  uint16_t in_port = platform::local_port(in), b_port = platform::local_port(b);
  platform::Event stop;
  std::thread fwd([&] {
    uint8_t buf[2048];
    platform::NetAddress from;
    std::error_code err;
    auto dest = loopback(b_port);
    platform::Waitable w[2] = {platform::Waitable::socket(in), platform::Waitable::of(stop)};
    while (platform::wait_any(w) == 0) {
      long n = platform::udp_recv_from(in, buf, sizeof buf, from, err);
      if (n > 0) platform::udp_send_to(in, buf, static_cast<size_t>(n), dest, err);
    }
  });
  double pps = 0;
  for (auto _ : state) pps = measure(a, in_port, b);
  state.counters["relayed_pps"] = pps;
  stop.set();
  fwd.join();
  platform::close_socket(in);
  platform::close_socket(a);
  platform::close_socket(b);
}
BENCHMARK(BM_MinimalForwarder)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
