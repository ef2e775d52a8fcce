// Block signatures for the differential download. The server publishes, next to each release,
// the signature of the new file: its size, a block size and, per block, a rolling checksum
// (cheap to slide over a file one byte at a time) and a SHA-1 (to confirm a candidate). The
// client slides the checksum over its own file to find which new blocks it already holds and
// where, and asks the server only for the rest.
//
// File form (little-endian): "CVPNBLK1", block size (4 bytes), file size (8 bytes), then per
// block the rolling checksum (4 bytes) and the SHA-1 (20 bytes). The last block may be short.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvpn::update {

inline constexpr char kBlockSignatureMagic[] = "CVPNBLK1";
inline constexpr uint32_t kMinBlockSize = 256;
inline constexpr uint32_t kMaxBlockSize = 1 << 20;

struct BlockSignature {
  struct Block {
    uint32_t weak = 0;
    std::array<uint8_t, 20> strong{};
  };
  uint32_t block_size = 0;
  uint64_t file_size = 0;
  std::vector<Block> blocks;
};

// The block size for a file of size bytes: about its square root, between 1 KiB and 64 KiB.
uint32_t ChooseBlockSize(uint64_t size);
// The rolling checksum of data (the rsync form: two 16-bit sums).
uint32_t RollingChecksum(std::string_view data);

std::string MakeBlockSignature(std::string_view file, uint32_t block_size);
// Nothing for a malformed signature: a wrong magic, a block size outside the bounds, a file
// size above max_file_bytes, or a block count that does not match the sizes.
std::optional<BlockSignature> ParseBlockSignature(std::string_view text, uint64_t max_file_bytes);

// Where each block of the new file lies in local: its offset there, or -1 when local lacks it.
std::vector<int64_t> FindLocalBlocks(const BlockSignature& sig, std::string_view local);

struct ByteRange {
  uint64_t from = 0, size = 0;
};
// The byte ranges of the new file that the located blocks leave missing, adjacent blocks merged.
std::vector<ByteRange> MissingRanges(const BlockSignature& sig, const std::vector<int64_t>& located);

}  // namespace cvpn::update
