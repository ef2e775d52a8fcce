// Unicast PACKET relay on loopback: the supernode's relay loop (datagrams taken and sent in
// batches) against a naive forwarder over the same edge table and checks that makes one system
// call per datagram each way, with 10, 1,000 and 10,000 registered edges and 4 senders at once,
// each sending 1400-byte frames to its own receiving edge. Reports datagrams relayed per second
// and per CPU second of the relay thread (the fairer figure on a shared machine), then the
// ratios: batched against naive, and 10,000 edges against 10.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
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
constexpr int kSenders = 4;
constexpr size_t kFrameBytes = 1400;
constexpr size_t kSendBatch = 32;

platform::SocketHandle open_loopback() {
  std::error_code err;
  platform::SocketHandle s = platform::udp_open(0, 0x7F000001, err);
  platform::set_buffer_sizes(s, 4 << 20);
  return s;
}

platform::NetAddress loopback(uint16_t port) {
  platform::NetAddress a;
  a.port = port;
  a.addr[0] = 127;
  a.addr[3] = 1;
  return a;
}

MacAddress sender_mac(int i) { return {2, 0, 0, 0, 1, static_cast<uint8_t>(i)}; }
MacAddress receiver_mac(int i) { return {2, 0, 0, 0, 2, static_cast<uint8_t>(i)}; }

std::vector<uint8_t> make_packet(const MacAddress& src, const MacAddress& dst) {
  CommonHeader h;
  h.ttl = 2;
  h.pc = MSG_TYPE_PACKET;
  h.community = make_community("bench");
  MsgPacket p;
  p.src_mac = src;
  p.dst_mac = dst;
  p.transform = 1;
  std::vector<uint8_t> out(kMaxHeaderBytes + kFrameBytes, 0x5A);
  out.resize(encode_PACKET(out.data(), 0, h, p) + kFrameBytes);
  return out;
}

void drain(platform::SocketHandle s) {
  uint8_t buf[4096];
  platform::NetAddress from;
  std::error_code err;
  while (platform::udp_recv_from(s, buf, sizeof buf, from, err) >= 0) {
  }
}

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One relay under test, running on its own thread: the supernode's loop, or the naive one.
class Relay {
 public:
  explicit Relay(bool batched) {
    if (batched) {
      thread_ = std::thread([this] { sn_main(0, 0, stop_); });
      std::optional<SupernodeSnapshot> snap;
      while (!(snap = snapshot_running_supernode()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      port_ = snap->port;
    } else {
      std::error_code err;
      sss_ = std::make_unique<SupernodeState>();
      sss_->sock = open_udp_socket(0, 0, &err);
      sss_->lport = port_ = platform::local_port(sss_->sock);
      thread_ = std::thread([this] { naive_loop(); });
    }
    pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_);
  }
  ~Relay() {
    stop_.set();
    thread_.join();
    if (sss_) platform::close_socket(sss_->sock);
  }
  uint16_t port() const { return port_; }
  double cpu_seconds() const { return thread_cpu_seconds(cpu_clock_); }

 private:
  // The loop as it was before batching: one receive and one send call per datagram.
  void naive_loop() {
    SupernodeState& sss = *sss_;
    read_own_addresses(sss, std::time(nullptr));
    platform::Waitable w[2] = {platform::Waitable::socket(sss.sock), platform::Waitable::of(stop_)};
    uint8_t buf[kPacketBufferBytes];
    while (platform::wait_any(w) == 0) {
      platform::NetAddress from;
      std::error_code err;
      long n = platform::udp_recv_from(sss.sock, buf, sizeof buf, from, err);
      int64_t now = std::time(nullptr);
      if (n > 0) process_udp(sss, to_peer_sock(from), buf, static_cast<size_t>(n), now);
      purge_edges(sss, now);
    }
  }

  platform::Event stop_;
  std::thread thread_;
  std::unique_ptr<SupernodeState> sss_;
  uint16_t port_ = 0;
  clockid_t cpu_clock_{};
};

// Registers the senders, the receivers and filler edges up to `edges` in all. Fillers live in
// communities of their own (so each registration answers a short list), four to a socket: the
// most a supernode keeps per source socket.
void register_edges(uint16_t port, const std::vector<platform::SocketHandle>& tx,
                    const std::vector<platform::SocketHandle>& rx, int edges) {
  std::error_code err;
  for (int i = 0; i < kSenders; ++i) {
    auto a = test::register_super_datagram(sender_mac(i), "bench");
    auto b = test::register_super_datagram(receiver_mac(i), "bench");
    platform::udp_send_to(tx[i], a.data(), a.size(), loopback(port), err);
    platform::udp_send_to(rx[i], b.data(), b.size(), loopback(port), err);
  }
  platform::SocketHandle filler = platform::kInvalidSocket;
  for (int i = 0; i < edges - 2 * kSenders; ++i) {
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
  for (auto s : tx) drain(s);
  for (auto s : rx) drain(s);
}

struct Result {
  double pps = 0, per_cpu_s = 0;
};

// The 4 senders blast batches at the relay for kRun; one thread counts what the receivers get.
Result measure(const Relay& relay, const std::vector<platform::SocketHandle>& tx,
               const std::vector<platform::SocketHandle>& rx) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> received{0};
  std::thread counter([&] {
    std::vector<uint8_t> buf(kSendBatch * 2048);
    platform::UdpMessage got[kSendBatch];
    std::vector<platform::Waitable> w;
    for (auto s : rx) w.push_back(platform::Waitable::socket(s));
    while (!done.load(std::memory_order_relaxed)) {
      if (platform::wait_any(std::span(w), 50) < 0) continue;
      for (auto s : rx) {
        std::error_code err;
        long n;
        while ((n = platform::udp_recv_batch(s, buf.data(), 2048, kSendBatch, got, kSendBatch, err)) > 0)
          received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      }
    }
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      auto pkt = make_packet(sender_mac(i), receiver_mac(i));
      // Each datagram in its own 2 KB slot: never one segmented send.
      std::vector<uint8_t> slots(kSendBatch * 2048);
      platform::UdpMessage msgs[kSendBatch];
      for (size_t k = 0; k < kSendBatch; ++k) {
        std::copy(pkt.begin(), pkt.end(), slots.begin() + static_cast<long>(k * 2048));
        msgs[k].data = slots.data() + k * 2048;
        msgs[k].len = pkt.size();
        msgs[k].peer = loopback(relay.port());
      }
      std::error_code err;
      // A short pause per batch keeps the offered load (up to about 150,000 datagrams per second
      // per sender) above what a relay passes, without starving it of the two cores.
      while (!done.load(std::memory_order_relaxed)) {
        platform::udp_send_batch(tx[i], msgs, kSendBatch, err);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  const auto start = clock_type::now();
  const uint64_t before = received.load();
  const double cpu_before = relay.cpu_seconds();
  std::this_thread::sleep_for(kRun);
  const uint64_t got = received.load() - before;
  const double cpu = relay.cpu_seconds() - cpu_before;
  const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  done = true;
  for (auto& t : senders) t.join();
  counter.join();
  return Result{static_cast<double>(got) / secs, cpu > 0 ? static_cast<double>(got) / cpu : 0};
}

std::map<std::pair<bool, int>, std::vector<Result>> g_results;

void relay_bench(benchmark::State& state, bool batched) {
  const int edges = static_cast<int>(state.range(0));
  Relay relay(batched);
  std::vector<platform::SocketHandle> tx, rx;
  for (int i = 0; i < kSenders; ++i) {
    tx.push_back(open_loopback());
    rx.push_back(open_loopback());
  }
  register_edges(relay.port(), tx, rx, edges);
  Result r;
  for (auto _ : state) r = measure(relay, tx, rx);
  state.counters["relayed_pps"] = r.pps;
  state.counters["relayed_per_cpu_s"] = r.per_cpu_s;
  g_results[{batched, edges}].push_back(r);
  for (auto s : tx) platform::close_socket(s);
  for (auto s : rx) platform::close_socket(s);
}

void BM_BatchedRelay(benchmark::State& state) { relay_bench(state, true); }
void BM_NaiveForwarder(benchmark::State& state) { relay_bench(state, false); }

#define CVPN_RELAY(b)              \
  BENCHMARK(b)                     \
      ->Arg(10)                    \
      ->Arg(1000)                  \
      ->Arg(10000)                 \
      ->Iterations(1)              \
      ->Repetitions(3)             \
      ->ReportAggregatesOnly(true) \
      ->Unit(benchmark::kMillisecond)
CVPN_RELAY(BM_BatchedRelay);
CVPN_RELAY(BM_NaiveForwarder);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double median_of(bool batched, int edges, bool per_cpu) {
  std::vector<double> v;
  for (const Result& r : g_results[{batched, edges}]) v.push_back(per_cpu ? r.per_cpu_s : r.pps);
  return median(v);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_results.empty()) return 0;
  std::printf("\nMedians (datagrams relayed per second | per CPU second of the relay thread):\n");
  std::printf("%8s %24s %24s %16s\n", "edges", "batched", "naive", "batched/naive");
  for (int edges : {10, 1000, 10000}) {
    double b = median_of(true, edges, false), n = median_of(false, edges, false);
    double bc = median_of(true, edges, true), nc = median_of(false, edges, true);
    if (b == 0 && n == 0) continue;
    std::printf("%8d %11.0f | %10.0f %11.0f | %10.0f %6.2fx | %5.2fx\n", edges, b, bc, n, nc, n ? b / n : 0,
                nc ? bc / nc : 0);
  }
  for (bool batched : {true, false}) {
    double small = median_of(batched, 10, false), large = median_of(batched, 10000, false);
    double small_c = median_of(batched, 10, true), large_c = median_of(batched, 10000, true);
    if (small > 0 && large > 0)
      std::printf("%s: 10,000 edges / 10 edges = %.2fx (per CPU second %.2fx)\n",
                  batched ? "batched" : "naive", large / small, small_c ? large_c / small_c : 0);
  }
  return 0;
}
