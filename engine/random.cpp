#include "engine/random.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "engine/trace.h"
#include "engine/twofish.h"
#include "platform/random.h"

namespace cvpn {

namespace {

// Twofish in counter mode under a random key and a random starting counter.
class Generator {
 public:
  Generator() {
    uint8_t seed[kTwoFishKeySize + 16];
    std::error_code err = platform::system_random(seed, sizeof seed);
    if (err) {
      // Not expected on any supported system; carry on with weaker seeding rather than none.
      traceEvent(TRACE_ERROR, "system random source failed (%s): seeding from the clock",
                 err.message().c_str());
      std::random_device rd;
      auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<uint8_t>(rd() ^ (now >> (8 * (i % 8))));
    }
    twofish_set_key(&ctx_, seed, kTwoFishKeySize);
    std::memcpy(counter_, seed + kTwoFishKeySize, sizeof counter_);
    volatile uint8_t* wipe = seed;
    for (size_t i = 0; i < sizeof seed; ++i) wipe[i] = 0;
  }

  // Fills one 64-byte chunk.
  void next_chunk(uint8_t* out) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < kChunk; i += kTwoFishBlockSize) {
      if (++counter_[0] == 0) ++counter_[1];
      twofish_encrypt_block(&ctx_, reinterpret_cast<const uint8_t*>(counter_), out + i);
    }
  }

  static constexpr size_t kChunk = 64;

 private:
  std::mutex mu_;
  TwoFishContext ctx_;
  uint64_t counter_[2];
};

Generator& generator() {
  static Generator g;
  return g;
}

// Each thread takes a chunk at a time, so the lock is taken once per 64 bytes.
struct ThreadBuffer {
  uint8_t bytes[Generator::kChunk];
  size_t used = sizeof bytes;
};

thread_local ThreadBuffer buffer;

uint8_t next_byte() {
  if (buffer.used == sizeof buffer.bytes) {
    generator().next_chunk(buffer.bytes);
    buffer.used = 0;
  }
  uint8_t b = buffer.bytes[buffer.used];
  buffer.bytes[buffer.used++] = 0;  // a value handed out is not kept
  return b;
}

}  // namespace

void random_bytes(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; ++i) p[i] = next_byte();
}

uint8_t random_cookie_byte() {
  uint8_t b;
  do b = next_byte();  // rejecting 255 keeps 0..254 uniform
  while (b == 255);
  return b;
}

uint32_t random_prefix() {
  uint32_t v = next_byte();
  v |= uint32_t{next_byte()} << 8;
  return v & 0x7FFF;
}

}  // namespace cvpn
