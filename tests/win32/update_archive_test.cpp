// The ZIP reader and SHA-1 of the Windows updater. The archive comes from the network: every
// field that gives a count, size, offset, method or checksum is falsified in turn and must be
// refused, never read past the buffer.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/win32/update_fixture.h"
#include "update/sha1.h"
#include "update/zip_archive.h"

namespace cvpn::update::test {
namespace {

// Reads a little-endian field of 1 to 4 bytes at offset at, as ZIP stores numbers: bytes 34 12
// give 0x1234; callers keep at + bytes inside the string.
uint32_t Get(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
// Writes the low bytes of v little-endian at offset at and drops higher bits, so Put(s, 0, 0x1234,
// 2) stores 34 12.
void Put(std::string& s, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(UpdateArchive, Sha1MatchesKnownDigests) {
  EXPECT_EQ(Sha1Hex(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(Sha1Hex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // A million bytes spans many 64-byte blocks, so the digest is carried across block boundaries
  // and not just one padded block.
  EXPECT_EQ(Sha1Hex(std::string(1000000, 'a')), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
  cvpn::test::TempDir dir;
  WriteBytes(dir.file("abc"), "abc");
  EXPECT_EQ(FileSha1Hex(dir.file("abc")), Sha1Hex("abc"));
  // A file that cannot be read gives an empty string, not the digest of empty data.
  EXPECT_EQ(FileSha1Hex(dir.file("none")), "");
}

TEST(UpdateArchive, ReadsWhatItWritesAndWhatAnotherWriterMade) {
  // No members, one member, and an empty member beside a 200000-byte run and 70000 random bytes;
  // the 1 << 20 limit is above every member.
  for (const std::vector<std::string>& contents :
       {std::vector<std::string>{}, {"one"}, {"", std::string(200000, 'x'), RandomText(70000)}}) {
    std::vector<std::pair<std::string, std::string_view>> named;
    for (size_t i = 0; i < contents.size(); ++i) named.emplace_back(std::to_string(i), contents[i]);
    auto back = ReadZipMembers(*WriteZip(named), 1 << 20);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, contents);
  }
  // An archive made by another writer, holding one stored and one deflated member.
  auto foreign =
      ReadZipMembers(ReadBytes(platform::executable_dir() + "\\update_signing\\foreign.zip"), 1 << 20);
  ASSERT_TRUE(foreign);
  std::string deflated;
  for (int i = 0; i < 500; ++i) deflated += "0123456789";
  EXPECT_EQ(*foreign, (std::vector<std::string>{"stored member", deflated}));
}

TEST(UpdateArchive, HostileArchivesAreRefused) {
  const std::string first = RandomText(3000), second(5000, 'b');
  const std::string good = *WriteZip({{"first", first}, {"second", second}});
  // With no comment the end record is the last 22 bytes, and its offset 16 holds where the central
  // directory starts.
  const size_t end = good.size() - 22, cd = Get(good, end + 16, 4);
  // A central record is 46 fixed bytes plus its name, so the second starts 46 + 5 bytes after the
  // first.
  const size_t cd2 = cd + 46 + 5;  // the second member's central record (after "first")
  // The first local header is taken at offset 0 with 30 fixed bytes plus the 5-byte name; offset
  // 42 of a central record holds its local header's offset.
  const size_t data1 = 30 + 5, local2 = Get(good, cd2 + 42, 4);  // first member's data, second's header
  ASSERT_TRUE(ReadZipMembers(good, 1 << 20));
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
  };
  // End record: +4 disk, +8 and +10 the two member counts, +12 directory size, +20 comment length;
  // central record: +8 flags, +10 method, +16 CRC, +20 packed size, +24 real size, +28 name
  // length. The first member is 3000 bytes, so 2999 and 3001 are each one off.
  const Case cases[] = {
      {"empty", [](std::string& z) { z.clear(); }},
      {"cut short", [](std::string& z) { z.pop_back(); }},
      {"cut inside the directory", [&](std::string& z) { z.erase(cd + 10, 20); }},
      {"more members counted than recorded",
       [&](std::string& z) { Put(z, end + 8, 3, 2), Put(z, end + 10, 3, 2); }},
      {"counts that disagree", [&](std::string& z) { Put(z, end + 8, 1, 2); }},
      {"ZIP64 marker", [&](std::string& z) { Put(z, end + 10, 0xFFFF, 2); }},
      {"directory offset past the end", [&](std::string& z) { Put(z, end + 16, 0xFFFFFFF0, 4); }},
      {"directory size too large", [&](std::string& z) { Put(z, end + 12, Get(z, end + 12, 4) + 1, 4); }},
      {"second disk", [&](std::string& z) { Put(z, end + 4, 1, 2); }},
      {"comment length past the end", [&](std::string& z) { Put(z, end + 20, 5, 2); }},
      {"wrong CRC", [&](std::string& z) { Put(z, cd + 16, Get(z, cd + 16, 4) ^ 1, 4); }},
      {"size declared one short", [&](std::string& z) { Put(z, cd + 24, 2999, 4); }},
      {"size declared one long", [&](std::string& z) { Put(z, cd + 24, 3001, 4); }},
      {"packed size past the directory", [&](std::string& z) { Put(z, cd + 20, 0x7FFFFFFF, 4); }},
      {"name length past the directory", [&](std::string& z) { Put(z, cd + 28, 0xFFFF, 2); }},
      {"local header past the directory",
       [&](std::string& z) { Put(z, cd + 42, static_cast<uint32_t>(cd), 4); }},
      {"local header offset huge", [&](std::string& z) { Put(z, cd + 42, 0xFFFFFFF0, 4); }},
      {"members sharing bytes", [&](std::string& z) { Put(z, cd2 + 42, 0, 4); }},
      {"no local header there", [&](std::string& z) { Put(z, local2, 0, 4); }},
      {"encrypted", [&](std::string& z) { Put(z, cd + 8, Get(z, cd + 8, 2) | 1, 2); }},
      {"unknown method", [&](std::string& z) { Put(z, cd + 10, 12, 2); }},
      {"stored with sizes that differ", [&](std::string& z) { Put(z, cd + 10, 0, 2); }},
      {"corrupt deflate data", [&](std::string& z) { z[data1 + 10] ^= 0x55, z[data1 + 11] ^= 0x55; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh copy of the good archive, so no edit carries into the next case.
    std::string zip = good;
    c.edit(zip);
    EXPECT_FALSE(ReadZipMembers(zip, 1 << 20));
  }
  // The limit holds per member: the largest is 5000 bytes, so 4999 refuses the archive and 5000
  // accepts it.
  EXPECT_FALSE(ReadZipMembers(good, 4999)) << "a member over the limit";
  EXPECT_TRUE(ReadZipMembers(good, 5000));
}

}  // namespace
}  // namespace cvpn::update::test
