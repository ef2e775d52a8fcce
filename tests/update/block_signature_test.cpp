// The block matcher: the new file rebuilt from the blocks found locally and the ranges reported
// missing must be the new file, whatever the edit; malformed signatures are refused.
#include "update/block_signature.h"

#include <gtest/gtest.h>

#include "tests/update/update_fixture.h"

namespace cvpn::update::test {
namespace {

// The new file from local blocks and the missing ranges taken from the new file itself.
std::string Rebuild(const BlockSignature& sig, const std::vector<int64_t>& located, const std::string& local,
                    const std::string& fresh, uint64_t& fetched) {
  // Every byte starts as '?', so a byte covered by neither a missing range nor a located block
  // makes the comparison below fail.
  std::string out(sig.file_size, '?');
  fetched = 0;
  // Missing ranges are copied from the new file and their sizes summed, which is what each case's
  // fetch bound limits.
  for (const ByteRange& r : MissingRanges(sig, located)) {
    out.replace(r.from, r.size, fresh, r.from, r.size);
    fetched += r.size;
  }
  for (size_t b = 0; b < located.size(); ++b) {
    // A negative entry marks a block of the new file not found locally; its bytes must then come
    // from a missing range.
    if (located[b] < 0) continue;
    // Block b starts at b*block_size, computed in 64 bits, and the last block is shorter: a
    // 5000-byte file in 1024-byte blocks ends with 904 bytes from 4096. located[b] is where the
    // same bytes start in the local file.
    uint64_t from = b * uint64_t{sig.block_size},
             size = std::min<uint64_t>(sig.block_size, sig.file_size - from);
    out.replace(from, size, local, static_cast<size_t>(located[b]), size);
  }
  return out;
}

TEST(BlockSignature, RebuildsTheNewFileFetchingOnlyWhatChanged) {
  const std::string base = RandomBytes(200000, 7);
  const std::string zeros(50000, '\0');
  // max_fetched bounds the bytes taken from the new file. It is about one block per changed spot,
  // the whole file when nothing matches, and nothing when the files are the same or the new one is
  // empty.
  struct Case {
    const char* name;
    std::string local, fresh;
    uint64_t max_fetched;
  } cases[] = {
      {"same file", base, base, 0},
      {"ten scattered edits", base,
       Edited(base, {1000, 21000, 41000, 61000, 81000, 101000, 121000, 141000, 161000, 181000}, 20),
       20 * 1024},
      {"bytes inserted at the front", base, "inserted" + base, 2 * 1024},
      {"bytes removed in the middle", base, base.substr(0, 100000) + base.substr(100123), 2 * 1024},
      {"appended tail", base, base + "tail", 1024},
      {"repeated blocks", zeros + base, base + zeros + zeros, 2 * 1024},
      {"unrelated", base, RandomBytes(120000, 8), 120000},
      {"no local file", "", base, 200000},
      {"empty new file", base, "", 0},
  };
  for (const Case& c : cases) {
    // The 1 << 30 size limit is far above every case's size, so only the matching is under test
    // here.
    std::optional<BlockSignature> sig = ParseBlockSignature(MakeBlockSignature(c.fresh, 1024), 1 << 30);
    ASSERT_TRUE(sig) << c.name;
    std::vector<int64_t> located = FindLocalBlocks(*sig, c.local);
    uint64_t fetched = 0;
    EXPECT_EQ(Rebuild(*sig, located, c.local, c.fresh, fetched), c.fresh) << c.name;
    EXPECT_LE(fetched, c.max_fetched) << c.name;
  }
}

TEST(BlockSignature, RefusesMalformedSignatures) {
  const std::string good = MakeBlockSignature(RandomBytes(5000, 3), 1024);  // 5 blocks
  // Overwrites four bytes at offset at with v, least significant byte first. The cases use offset
  // 8 for the block size and 12 for the file size.
  auto with_u32 = [&](size_t at, uint32_t v) {
    std::string s = good;
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // Each block entry takes 24 bytes, so dropping or repeating the last 24 bytes changes the entry
  // count by one, and dropping 3 leaves a partial entry.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"wrong magic", "XVPNBLK1" + good.substr(8)},
      {"block size too small", with_u32(8, 16)},
      {"block size too large", with_u32(8, kMaxBlockSize + 1)},
      {"file size beyond the limit", with_u32(12, 1 << 20)},
      {"one entry missing", good.substr(0, good.size() - 24)},
      {"one entry too many", good + good.substr(good.size() - 24)},
      {"cut inside an entry", good.substr(0, good.size() - 3)},
  };
  // The good signature passes under the same 100000-byte limit, so each refusal comes from its one
  // change. A file size of 1 << 20 exceeds that limit.
  EXPECT_TRUE(ParseBlockSignature(good, 100000).has_value());
  for (const Case& c : cases) EXPECT_FALSE(ParseBlockSignature(c.text, 100000).has_value()) << c.name;
}

}  // namespace
}  // namespace cvpn::update::test
