// The edge's offload work per frame: cutting a 64 KiB TCP super-frame from the adapter into MTU
// frames (checksums included) and joining received segments back into one; bytes/s counts the
// frames' bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/offload.h"

namespace {

using cvpn::FrameOffload;

constexpr size_t kHeaders = 14 + 20 + 32;  // Ethernet, IPv4, TCP with timestamps
constexpr size_t kMss = 1348;              // an adapter MTU of 1400
constexpr size_t kSegments = 48;

void put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A super-frame as the kernel hands it over: one set of headers, lengths of the whole.
std::vector<uint8_t> super_frame(FrameOffload& off) {
  std::vector<uint8_t> f(kHeaders + kSegments * kMss);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 31);
  put16(&f[12], 0x0800);
  uint8_t* ip = &f[14];
  ip[0] = 0x45;
  put16(ip + 2, f.size() - 14);
  put16(ip + 6, 0x4000);
  ip[9] = 6;
  uint8_t* tcp = &f[34];
  tcp[12] = 8 << 4;
  tcp[13] = 0x10;
  off.segments = FrameOffload::kTcp4;
  off.needs_checksum = true;
  off.header_len = kHeaders;
  off.segment_size = kMss;
  off.checksum_start = 34;
  off.checksum_offset = 16;
  return f;
}

void BM_Split(benchmark::State& state) {
  FrameOffload off;
  auto super = super_frame(off);
  uint8_t out[cvpn::platform::kMaxAdapterFrame];
  cvpn::SuperFrameSplitter sp;
  for (auto _ : state) {
    sp.start(super.data(), super.size(), off);
    while (size_t n = sp.next(out)) benchmark::DoNotOptimize(out[n - 1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * super.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSegments));
}
BENCHMARK(BM_Split);

void BM_Coalesce(benchmark::State& state) {
  FrameOffload off;
  auto super = super_frame(off);
  std::vector<std::vector<uint8_t>> frames;
  cvpn::SuperFrameSplitter sp;
  sp.start(super.data(), super.size(), off);
  uint8_t out[cvpn::platform::kMaxAdapterFrame];
  while (size_t n = sp.next(out)) frames.emplace_back(out, out + n);
  for (auto& f : frames) f[34 + 13] = 0x10;  // no PSH: one run
  for (auto& f : frames) {                   // checksums again after the flag change
    put16(&f[34 + 16], 0);
    FrameOffload partial;
    partial.needs_checksum = true;
    partial.checksum_start = 34;
    partial.checksum_offset = 16;
    uint32_t pseudo = cvpn::checksum_add(0, &f[26], 8) + 6 + static_cast<uint32_t>(f.size() - 34);
    put16(&f[34 + 16], cvpn::checksum_fold(pseudo));
    cvpn::complete_checksum(f.data(), f.size(), partial);
  }
  static cvpn::FrameCoalescer co;
  for (auto _ : state) {
    for (auto& f : frames) co.add(f.data(), f.size());
    size_t len;
    FrameOffload got;
    benchmark::DoNotOptimize(co.take(len, got));
    if (len != super.size()) state.SkipWithError("the segments were not joined");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * super.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSegments));
}
BENCHMARK(BM_Coalesce);

}  // namespace

BENCHMARK_MAIN();
