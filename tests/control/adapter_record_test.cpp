// The adapter record: its two copies of every text, what it hands the device layer, and the
// settings file between processes.
#include "control/adapter_record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "control/driver_commands.h"
#include "control/run_mode.h"
#include "control/wide_text.h"
#include "engine/device.h"
#include "tests/support/temp_dir.h"

namespace cvpn::control {
namespace {

// Every test shares the process-wide AdapterInUse record, so SetUp points CVPN_ROOT at a fresh
// temp folder. An unset CVPN_ROOT and an empty one are both restored as unset.
class AdapterRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old_root = std::getenv("CVPN_ROOT");
    if (old_root) old_root_ = old_root;
    ::setenv("CVPN_ROOT", dir_.path().c_str(), 1);
  }
  // Clearing with false empties the shared record without deleting its file. Together with the
  // run-mode and file-name resets, this keeps one test's state out of the next.
  void TearDown() override {
    SetRunMode(0);
    ClearAdapterRecord(AdapterInUse(), false);
    AdapterInUse().settings_name = kDefaultSettingsFileName;
    if (old_root_.empty())
      ::unsetenv("CVPN_ROOT");
    else
      ::setenv("CVPN_ROOT", old_root_.c_str(), 1);
  }

  // The bytes are written raw, in binary, to the shared record's current settings path, so
  // malformed content reaches the loader exactly as given.
  void write_settings(const std::string& bytes) {
    std::filesystem::create_directories(dir_.path() / "settings");
    std::ofstream(SettingsFilePath(AdapterInUse()), std::ios::binary) << bytes;
  }

  test::TempDir dir_;
  std::string old_root_;
};

TEST_F(AdapterRecordTest, WideAndUtf8CopiesHoldTheSameText) {
  AdapterRecord rec;
  // The four-byte UTF-8 sequence becomes the single code point U+1F600 in the wide copy.
  rec.SetUtf8(AdapterField::connection_name, "LAN-Verbindung \xC3\xA4\xF0\x9F\x98\x80");
  EXPECT_EQ(rec.Wide(AdapterField::connection_name), L"LAN-Verbindung \u00E4\U0001F600");
  rec.Set(AdapterField::friendly_name, L"Netz \u00DF");
  EXPECT_EQ(rec.Utf8(AdapterField::friendly_name), "Netz \xC3\x9F");
  // Malformed UTF-8 is repaired once, in both copies alike.
  rec.SetUtf8(AdapterField::adapter_guid, "a\xFF\xC3z");
  // The stray 0xFF and the truncated 0xC3 lead byte each become one U+FFFD, giving a, FFFD, FFFD,
  // z.
  EXPECT_EQ(rec.Wide(AdapterField::adapter_guid), L"a\uFFFD\uFFFDz");
  // The UTF-8 copy matches a re-encoding of the wide copy, so the repaired text is what both
  // copies hold.
  EXPECT_EQ(rec.Utf8(AdapterField::adapter_guid), WideToUtf8(rec.Wide(AdapterField::adapter_guid)));
}

TEST_F(AdapterRecordTest, OnlyTheProcessWideRecordFeedsTheDeviceLayer) {
  AdapterRecord own;
  own.Set(AdapterField::adapter_guid, L"{OWN}");
  own.Set(AdapterField::connection_name, L"own0");
  // A record that is not the process-wide one changes nothing the device layer reads.
  EXPECT_EQ(adapter_guid_text(), "");

  AdapterInUse() = own;
  EXPECT_EQ(adapter_guid_text(), "{OWN}");
  EXPECT_EQ(connection_name_text(), "own0");
  AdapterInUse().Set(AdapterField::connection_name, L"renamed0");
  EXPECT_EQ(connection_name_text(), "renamed0");
  // Assigning AdapterInUse to a local makes an independent copy; editing the copy leaves the
  // device layer's text as it was.
  AdapterRecord copy = AdapterInUse();
  copy.Set(AdapterField::connection_name, L"copy0");
  EXPECT_EQ(connection_name_text(), "renamed0") << "a copy is private";
  ClearAdapterRecord(AdapterInUse(), false);
  EXPECT_EQ(adapter_guid_text(), "");
  EXPECT_EQ(connection_name_text(), "");
}

TEST_F(AdapterRecordTest, SettingsFileWrittenByOneProcessIsOpenedByAnother) {
  AdapterRecord& rec = AdapterInUse();
  ASSERT_TRUE(SetSettingsFileName(rec, L"\\handover.xml"));
  // The forked child has its own copy of the process-wide record; it fills it in, saves it, and
  // reports the save result as its exit status.
  pid_t pid = ::fork();
  if (pid == 0) {
    AdapterRecord& mine = AdapterInUse();
    mine.SetUtf8(AdapterField::friendly_name, "Corvane VPN TAP Adapter");
    mine.SetUtf8(AdapterField::class_guid, "{4D36E972-E325-11CE-BFC1-08002BE10318}");
    mine.SetUtf8(AdapterField::connection_name, "LAN \xC3\xA4 <&\">");
    mine.SetUtf8(AdapterField::adapter_guid, "{11111111-2222-4333-8444-555555555555}");
    mine.SetUtf8(AdapterField::instance_id, "TAP\\{11111111-2222-4333-8444-555555555555}");
    ::_exit(SaveAdapterRecord(mine) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string path = (dir_.path() / "settings" / "handover.xml").string();
  ASSERT_EQ(SettingsFilePath(rec), path);
  std::string bytes = test::read_file(path);
  EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF", 0), 0u) << "written with a byte-order mark";
  // The child saved flag 0. This contrasts with keep_on_stop becoming 1 after the parent opens the
  // file.
  EXPECT_NE(bytes.find("o=\"0\""), std::string::npos) << bytes;

  rec.settings_name = kDefaultSettingsFileName;
  // A name containing ".." is refused, and the record stays unused.
  OpenDriver("settings/../handover.xml");
  EXPECT_FALSE(rec.InUse()) << "a refused file name adopts nothing";
  OpenDriver("/handover.xml");
  // XML-special characters and non-ASCII text in the connection name survive the round trip
  // through the file.
  EXPECT_EQ(rec.Wide(AdapterField::connection_name), L"LAN \u00E4 <&\">");
  EXPECT_EQ(rec.Utf8(AdapterField::instance_id), "TAP\\{11111111-2222-4333-8444-555555555555}");
  EXPECT_EQ(rec.Utf8(AdapterField::friendly_name), "Corvane VPN TAP Adapter");
  EXPECT_EQ(rec.Utf8(AdapterField::class_guid), "{4D36E972-E325-11CE-BFC1-08002BE10318}");
  EXPECT_EQ(rec.keep_on_stop, 1) << "an opened adapter is never removed by a stop";
  EXPECT_EQ(adapter_guid_text(), "{11111111-2222-4333-8444-555555555555}");
  EXPECT_EQ(connection_name_text(), "LAN \xC3\xA4 <&\">");

  // While an adapter is in use, a second OpenDriver leaves the settings file name unchanged.
  OpenDriver("/other.xml");
  EXPECT_EQ(SettingsFilePath(rec), path) << "ignored while an adapter is in use";
  StopDriver();
  EXPECT_FALSE(rec.InUse());
  EXPECT_TRUE(std::filesystem::exists(path)) << "kept: the adapter was opened, not installed";
  // Passing true deletes the settings file as well as emptying the record.
  ClearAdapterRecord(rec, true);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(AdapterRecordTest, OnlyRunModeZeroWritesTheFileButEveryModeReadsIt) {
  AdapterRecord rec;
  rec.SetUtf8(AdapterField::instance_id, "TAP\\{A}");
  // The run mode is 0 here (TearDown resets it), so this save succeeds and writes instance id A to
  // the file.
  ASSERT_TRUE(SaveAdapterRecord(rec));
  rec.SetUtf8(AdapterField::instance_id, "TAP\\{B}");
  // For run modes 1 to 4, saving record B fails, yet loading still returns the A written in mode
  // 0.
  for (int mode = 1; mode <= 4; ++mode) {
    SCOPED_TRACE(mode);
    SetRunMode(mode);
    EXPECT_FALSE(SaveAdapterRecord(rec));
    AdapterRecord loaded;
    EXPECT_TRUE(LoadAdapterRecord(loaded));
    EXPECT_EQ(loaded.Utf8(AdapterField::instance_id), "TAP\\{A}");
  }
}

TEST_F(AdapterRecordTest, MissingOrMalformedFilesLoadAsEmpty) {
  struct Case {
    const char* what;
    std::string bytes;
    bool exists;
    const char* connection;
    const char* instance_id;
    int flag;
  } cases[] = {
      {"missing", "", false, "", "", 0},
      {"empty", "", true, "", "", 0},
      {"binary", std::string("\x00\x01\xFE\xFF<<", 6), true, "", "", 0},
      {"cut short", "<e c=\"C\" i=\"I\" o=\"1\"", true, "", "", 0},
      {"unclosed root", "<e c=\"C\" i=\"I\" o=\"1\"><x/>", true, "", "", 0},
      {"no attributes", "<e/>", true, "", "", 0},
      {"flag not a number", "<e i=\"I\" o=\"yes\"/>", true, "", "I", 0},
      {"flag in hexadecimal", "<e i=\"I\" o=\"0x1\"/>", true, "", "I", 1},
      {"whole", "<e n=\"N\" g=\"G\" c=\"C\" h=\"H\" i=\"I\" o=\"1\"/>", true, "C", "I", 1},
  };
  // Each case starts from no file, writing one only when exists is set, so a previous case's file
  // cannot leak in.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(SettingsFilePath(AdapterInUse()));
    if (c.exists) write_settings(c.bytes);
    AdapterRecord rec;
    // Stale values show whether loading clears fields: every case expects the stale connection
    // name and flag to be gone.
    rec.SetUtf8(AdapterField::connection_name, "stale");
    rec.keep_on_stop = 7;
    LoadAdapterRecord(rec);
    EXPECT_EQ(rec.Utf8(AdapterField::connection_name), c.connection);
    EXPECT_EQ(rec.Utf8(AdapterField::instance_id), c.instance_id);
    EXPECT_EQ(rec.keep_on_stop, c.flag);
  }
}

TEST_F(AdapterRecordTest, SettingsFileNameStaysInsideTheSettingsFolder) {
  struct Case {
    std::wstring name;
    const char* file;  // nullptr: refused
  } cases[] = {
      {L"\\a.xml", "a.xml"}, {L"/b.xml", "b.xml"},   {L"c.xml", "c.xml"}, {L"", nullptr},
      {L"/", nullptr},       {L"..", nullptr},       {L"\\..", nullptr},  {L"/x/../../etc/passwd", nullptr},
      {L"d/e.xml", nullptr}, {L"d\\e.xml", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name));
    AdapterRecord rec;
    // A refused name must leave the earlier before.xml in place, which the path check below
    // confirms.
    rec.settings_name = L"/before.xml";
    EXPECT_EQ(SetSettingsFileName(rec, c.name), c.file != nullptr);
    // One leading slash or backslash is stripped. Empty names, a bare separator, ".." and any name
    // with an inner separator are refused.
    EXPECT_EQ(SettingsFilePath(rec), (dir_.path() / "settings" / (c.file ? c.file : "before.xml")).string());
  }
}

}  // namespace
}  // namespace cvpn::control
