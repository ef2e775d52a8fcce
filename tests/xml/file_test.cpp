// Loading and saving files: byte-order marks, UTF-16 and file errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "xml/xml.h"

namespace {

using XML3::XML;
using XML3::XML_ERROR;

// Each test gets its own folder under the binary directory, named after the test. It is cleared
// first, so files from an earlier run cannot change what Load finds.
class XmlFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(CVPN_BINARY_DIR) / "xml_file_test" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  void Write(const std::string& path, const std::string& bytes) const {
    // The temporary stream is flushed and closed at the end of the statement. Binary mode stops
    // newline translation from altering the bytes.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path dir_;
};

// Holds multibyte UTF-8, including one four-byte sequence, so the conversion has to handle a
// surrogate pair.
constexpr const char* kSettings = "<a n=\"TAP adapter \xC3\xA9 \xF0\x9F\x98\x80\" o=\"1\"><b/></a>";

TEST_F(XmlFile, ByteOrderMarkIsSkippedAndUtf16IsConverted) {
  Write(Path("plain.xml"), kSettings);
  Write(Path("bom.xml"), std::string("\xEF\xBB\xBF") + kSettings);
  // The same text in UTF-16 LE with its mark, including a character outside the BMP.
  const std::u16string wide = u"<a n=\"TAP adapter \u00e9 \U0001F600\" o=\"1\"><b/></a>";
  // After the FF FE mark, each UTF-16 unit is written low byte first. The character outside the
  // BMP becomes two units, so four bytes.
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : wide) utf16 += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  Write(Path("utf16.xml"), utf16);

  XML plain, bom, u16;
  ASSERT_EQ(plain.Load(Path("plain.xml").c_str()), XML_ERROR::OK);
  ASSERT_EQ(bom.Load(Path("bom.xml").c_str()), XML_ERROR::OK);
  ASSERT_EQ(u16.Load(Path("utf16.xml").c_str()), XML_ERROR::OK);
  // The byte-order mark is not part of the tree, so both files give the same output.
  EXPECT_EQ(bom.Serialize(), plain.Serialize());
  EXPECT_EQ(u16.Serialize(), plain.Serialize());
  // Text loaded from UTF-16 is held as UTF-8.
  EXPECT_EQ(u16.GetRootElement()->vv("n").GetValue(), "TAP adapter \xC3\xA9 \xF0\x9F\x98\x80");
}

TEST_F(XmlFile, SaveWritesTheMarkAndTheLayoutAndReloads) {
  XML doc;
  ASSERT_EQ(doc.Parse(kSettings), XML_ERROR::OK);
  const std::string path = Path("settings.xml");
  ASSERT_EQ(doc.Save(path.c_str()), XML_ERROR::OK);
  // Save writes the UTF-8 mark followed by exactly the bytes Serialize returns.
  EXPECT_EQ(Read(path), "\xEF\xBB\xBF" + doc.Serialize());

  XML loaded;
  ASSERT_EQ(loaded.Load(path.c_str()), XML_ERROR::OK);
  EXPECT_EQ(loaded.GetFileName(), path);
  loaded.GetRootElement()->vv("o").SetValueInt(0);
  // With no name given, Save reuses the name recorded by Load, as GetFileName showed.
  ASSERT_EQ(loaded.Save(), XML_ERROR::OK);  // to the loaded file's name
  XML again;
  // Load also takes a wide-character path.
  ASSERT_EQ(again.Load(std::filesystem::path(path).wstring().c_str()), XML_ERROR::OK);
  EXPECT_EQ(again.GetRootElement()->vv("o").GetValue(), "0");
}

TEST_F(XmlFile, Utf16DeclarationSavesUtf16) {
  XML doc;
  ASSERT_EQ(doc.Parse("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a v=\"\xF0\x9F\x98\x80\"/>"),
            XML_ERROR::OK);
  const std::string path = Path("u16.xml");
  ASSERT_EQ(doc.Save(path.c_str()), XML_ERROR::OK);
  const std::string bytes = Read(path);
  ASSERT_GE(bytes.size(), 4u);
  // The UTF-16 LE mark comes first, then '<' as the unit 3C 00.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  XML back;
  ASSERT_EQ(back.Load(path.c_str()), XML_ERROR::OK);
  EXPECT_EQ(back.Serialize(), doc.Serialize());
}

TEST_F(XmlFile, FileFailuresGiveMinusThree) {
  XML doc;
  EXPECT_EQ(doc.Load(Path("missing.xml").c_str()), XML_ERROR::FILE);
  EXPECT_EQ(doc.Load(dir_.c_str()), XML_ERROR::FILE);  // a folder cannot be read
  EXPECT_EQ(doc.Save(Path("no/such/dir.xml").c_str()), XML_ERROR::FILE);
  // A fresh document was never loaded, so it has no file name to save to.
  EXPECT_EQ(XML().Save(), XML_ERROR::FILE);  // no name to save to
  EXPECT_EQ(doc.Save(""), XML_ERROR::FILE);
  // Writing to /dev/full fails for lack of space, so this checks that an incomplete write is
  // reported. It runs only where that device exists.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(doc.Save("/dev/full"), XML_ERROR::FILE);  // short write
  }
}

}  // namespace
