#include "update/block_signature.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/sha1.h"

namespace cvpn::update {
namespace {

void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
}

uint64_t GetLe(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::array<uint8_t, 20> Strong(std::string_view data) { return platform::sha1(data); }

// The two sums of the rolling checksum, kept apart so that one byte can leave and one enter.
struct Rolling {
  uint32_t a = 0, b = 0, len = 0;
  void Start(std::string_view data) {
    a = b = 0;
    len = static_cast<uint32_t>(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      a += static_cast<unsigned char>(data[i]);
      b += (len - static_cast<uint32_t>(i)) * static_cast<unsigned char>(data[i]);
    }
  }
  void Roll(unsigned char out, unsigned char in) {
    a += in - out;
    b += a - len * out;
  }
  uint32_t Value() const { return (a & 0xffff) | (b << 16); }
};

}  // namespace

uint32_t ChooseBlockSize(uint64_t size) {
  auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(size)));
  root = (root + 7) & ~uint64_t{7};
  return static_cast<uint32_t>(std::clamp<uint64_t>(root, 1024, 65536));
}

uint32_t RollingChecksum(std::string_view data) {
  Rolling r;
  r.Start(data);
  return r.Value();
}

std::string MakeBlockSignature(std::string_view file, uint32_t block_size) {
  std::string out(kBlockSignatureMagic, 8);
  PutLe(out, block_size, 4);
  PutLe(out, file.size(), 8);
  for (size_t off = 0; off < file.size(); off += block_size) {
    std::string_view block = file.substr(off, block_size);
    PutLe(out, RollingChecksum(block), 4);
    std::array<uint8_t, 20> strong = Strong(block);
    out.append(reinterpret_cast<const char*>(strong.data()), strong.size());
  }
  return out;
}

std::optional<BlockSignature> ParseBlockSignature(std::string_view text, uint64_t max_file_bytes) {
  constexpr size_t kHeader = 8 + 4 + 8, kEntry = 4 + 20;
  if (text.size() < kHeader || std::memcmp(text.data(), kBlockSignatureMagic, 8) != 0) return std::nullopt;
  BlockSignature sig;
  sig.block_size = static_cast<uint32_t>(GetLe(text.data() + 8, 4));
  sig.file_size = GetLe(text.data() + 12, 8);
  if (sig.block_size < kMinBlockSize || sig.block_size > kMaxBlockSize || sig.file_size > max_file_bytes)
    return std::nullopt;
  uint64_t count = (sig.file_size + sig.block_size - 1) / sig.block_size;
  if ((text.size() - kHeader) % kEntry != 0 || (text.size() - kHeader) / kEntry != count) return std::nullopt;
  sig.blocks.resize(count);
  const char* p = text.data() + kHeader;
  for (BlockSignature::Block& b : sig.blocks) {
    b.weak = static_cast<uint32_t>(GetLe(p, 4));
    std::memcpy(b.strong.data(), p + 4, 20);
    p += kEntry;
  }
  return sig;
}

std::vector<int64_t> FindLocalBlocks(const BlockSignature& sig, std::string_view local) {
  std::vector<int64_t> located(sig.blocks.size(), -1);
  if (sig.blocks.empty()) return located;
  const size_t bs = sig.block_size;
  const size_t full_blocks = sig.file_size / bs;  // the short last block is looked up apart
  // Blocks by content (equal blocks share an entry, found once), screened by checksum: first a
  // bit set, then the exact set, and only then a SHA-1 of the window.
  std::unordered_map<std::string, std::vector<size_t>> by_strong;
  std::unordered_set<uint32_t> weak_set;
  auto seen = std::make_unique<std::bitset<65536>>();
  for (size_t i = 0; i < full_blocks; ++i) {
    const auto& strong = sig.blocks[i].strong;
    by_strong[std::string(strong.begin(), strong.end())].push_back(i);
    weak_set.insert(sig.blocks[i].weak);
    seen->set(sig.blocks[i].weak & 0xffff);
  }
  // A signature whose checksums match the local file everywhere but whose blocks do not would
  // cost a SHA-1 per byte: past this many misses the rest is simply fetched.
  size_t misses_left = 4 * full_blocks + 65536;
  auto match = [&](uint32_t weak, size_t pos) {
    if (!seen->test(weak & 0xffff) || !weak_set.count(weak) || misses_left == 0) return false;
    std::array<uint8_t, 20> strong = Strong(local.substr(pos, bs));
    auto it = by_strong.find(std::string(strong.begin(), strong.end()));
    if (it == by_strong.end()) {
      --misses_left;
      return false;
    }
    for (size_t i : it->second) located[i] = static_cast<int64_t>(pos);
    by_strong.erase(it);
    return true;
  };
  if (full_blocks > 0 && local.size() >= bs) {
    Rolling r;
    size_t pos = 0;
    r.Start(local.substr(0, bs));
    while (!by_strong.empty()) {
      bool hit = match(r.Value(), pos);
      // After a hit the next block of the local file is the likeliest next match.
      size_t next = hit ? pos + bs : pos + 1;
      if (next + bs > local.size()) break;
      if (hit)
        r.Start(local.substr(next, bs));
      else
        r.Roll(static_cast<unsigned char>(local[pos]), static_cast<unsigned char>(local[pos + bs]));
      pos = next;
    }
  }
  size_t tail = sig.file_size % bs;
  if (tail != 0 && local.size() >= tail) {
    // The short last block: at the end of the local file, where an appended tail stays.
    size_t pos = local.size() - tail;
    if (Strong(local.substr(pos, tail)) == sig.blocks.back().strong)
      located.back() = static_cast<int64_t>(pos);
  }
  return located;
}

std::vector<ByteRange> MissingRanges(const BlockSignature& sig, const std::vector<int64_t>& located) {
  std::vector<ByteRange> ranges;
  for (size_t i = 0; i < located.size(); ++i) {
    if (located[i] >= 0) continue;
    uint64_t from = i * uint64_t{sig.block_size};
    uint64_t size = std::min<uint64_t>(sig.block_size, sig.file_size - from);
    if (!ranges.empty() && ranges.back().from + ranges.back().size == from)
      ranges.back().size += size;
    else
      ranges.push_back({from, size});
  }
  return ranges;
}

}  // namespace cvpn::update
