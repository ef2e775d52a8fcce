// The automation class's registration, read back from the registry. Machine-wide: Wine does not
// show per-user classes through HKEY_CLASSES_ROOT, but both hives are written alike.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/automation_registration.h"
#include "platform/win32/launch_permission.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {
namespace {

using win32_detail::narrow;
using win32_detail::widen;

// A class of each test's own (the tests may run side by side), so that neither the program's
// registration nor another test's is touched.
AutomationClass test_class() {
  // The class id, prog id and path come from the running test's name, so tests that run side by
  // side write separate registry keys.
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  char tail[13];
  // Keeps the low 48 bits of the name's hash and prints them as 12 uppercase hex digits. The
  // 13-byte buffer holds those digits and the terminator; for example a hash of 0x1234ABCDEF012345
  // gives "ABCDEF012345".
  std::snprintf(tail, sizeof tail, "%012llX",
                static_cast<unsigned long long>(std::hash<std::string>{}(name)&0xFFFFFFFFFFFFull));
  // The full tail ends the class id, its first six characters end the prog id, and the executable
  // path contains a blank, which the quoted LocalServer32 check relies on.
  return {"{5E1B3C9A-0D2F-4E67-8A1B-" + std::string(tail) + "}", "CorvaneVPN.Test" + std::string(tail, 6), "",
          "C:\\Program Files\\Corvane Test\\cvpn-" + std::string(tail) + ".exe", "Corvane VPN"};
}

std::string file_name(const AutomationClass& c) {
  // Returns the text after the last backslash. With no backslash, npos + 1 wraps to 0 and the
  // whole string comes back.
  return c.executable.substr(c.executable.find_last_of('\\') + 1);
}

// One registry value as read: its type, its raw bytes, and whether the second read succeeded.
struct Value {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  bool found = false;
  std::string text() const {
    if (data.size() < 2) return {};
    // Reads the bytes as UTF-16 and drops the last character, the terminating null stored with
    // string values. For example 10 bytes give 5 wide characters, of which 4 are kept; fewer than
    // 2 bytes give an empty string.
    return narrow(std::wstring(reinterpret_cast<const wchar_t*>(data.data()), data.size() / 2 - 1));
  }
};

Value read(HKEY root, const std::string& key, const wchar_t* name) {
  Value v;
  DWORD size = 0;
  const std::wstring k = widen(key);
  // The first call passes no buffer and only learns the size. RRF_NOEXPAND keeps REG_EXPAND_SZ
  // text literal so LocalizedString can be compared. On failure found stays false and data stays
  // empty.
  if (::RegGetValueW(root, k.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &v.type, nullptr, &size) !=
      ERROR_SUCCESS)
    return v;
  v.data.resize(size);
  v.found = ::RegGetValueW(root, k.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &v.type, v.data.data(), &size) ==
            ERROR_SUCCESS;
  // The second call sets size to the bytes actually written, which can be less than the first
  // answer.
  v.data.resize(size);
  return v;
}

bool key_exists(HKEY root, const std::string& key) {
  HKEY h = nullptr;
  // Existence is tested by opening the key for reading, so a key that denies read access counts as
  // missing.
  if (::RegOpenKeyExW(root, widen(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  ::RegCloseKey(h);
  return true;
}

std::vector<std::string> all_keys(const AutomationClass& c) {
  // These are the keys a registration creates under Software\Classes of either hive. The AppID
  // appears twice, keyed by executable file name and by class id.
  const std::string clsid = "Software\\Classes\\CLSID\\" + c.class_id;
  return {clsid,
          clsid + "\\ProgID",
          clsid + "\\LocalServer32",
          clsid + "\\Version",
          clsid + "\\Elevation",
          "Software\\Classes\\" + c.prog_id,
          "Software\\Classes\\" + c.prog_id + "\\CLSID",
          "Software\\Classes\\AppID\\" + file_name(c),
          "Software\\Classes\\AppID\\" + c.class_id};
}

class ComRegistrationTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so kClsidKey and kAllKeys can already use
  // kClass.
  const AutomationClass kClass = test_class();
  const std::string kClsidKey = "Software\\Classes\\CLSID\\" + kClass.class_id;
  const std::vector<std::string> kAllKeys = all_keys(kClass);

  void TearDown() override {
    // Both the machine-wide and the per-user registration are removed whatever the test did, so a
    // failed assertion leaves no keys behind.
    unregister_automation_class(kClass, true);
    unregister_automation_class(kClass, false);
  }
};

TEST_F(ComRegistrationTest, MachineWideRegistrationWritesTheClassProgIdAndAppId) {
  // register_automation_class returns a value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(register_automation_class(kClass, true));
  struct Expect {
    std::string key;
    const wchar_t* name;
    DWORD type;
    std::string text;
  };
  const std::string appid = "Software\\Classes\\AppID\\";
  // Each entry gives a key, a value name (null means the key's default value), the expected type,
  // and the text the value must hold.
  for (const Expect& e : std::vector<Expect>{
           {kClsidKey, nullptr, REG_SZ, kClass.prog_id},
           {kClsidKey, L"AppID", REG_SZ, kClass.class_id},
           {kClsidKey, L"LocalizedString", REG_EXPAND_SZ, "@" + kClass.executable + ",-5000"},
           {kClsidKey + "\\ProgID", nullptr, REG_SZ, kClass.prog_id},
           // Quoted: the path holds blanks, and COM would try "C:\Program" first.
           {kClsidKey + "\\LocalServer32", nullptr, REG_SZ, "\"" + kClass.executable + "\""},
           {kClsidKey + "\\Version", nullptr, REG_SZ, "1.0"},
           {"Software\\Classes\\" + kClass.prog_id + "\\CLSID", nullptr, REG_SZ, kClass.class_id},
           {appid + file_name(kClass), L"AppID", REG_SZ, kClass.class_id},
           {appid + kClass.class_id, nullptr, REG_SZ, kClass.prog_id},
       }) {
    Value v = read(HKEY_LOCAL_MACHINE, e.key, e.name);
    ASSERT_TRUE(v.found) << e.key << " " << (e.name ? narrow(e.name) : "(default)");
    EXPECT_EQ(v.type, e.type) << e.key;
    EXPECT_EQ(v.text(), e.text) << e.key;
  }
  Value elevation = read(HKEY_LOCAL_MACHINE, kClsidKey + "\\Elevation", L"Enabled");
  // Enabled is checked by its raw bytes, since text() reads only strings: a 4-byte DWORD 1, least
  // significant byte first.
  ASSERT_EQ(elevation.type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(elevation.data, (std::vector<uint8_t>{1, 0, 0, 0}));

  // The same classes seen through HKEY_CLASSES_ROOT, where COM looks.
  Value merged = read(HKEY_CLASSES_ROOT, "CLSID\\" + kClass.class_id + "\\LocalServer32", nullptr);
  // Reading through HKEY_CLASSES_ROOT shows that the machine-wide write is visible where COM looks
  // up classes.
  EXPECT_EQ(merged.text(), "\"" + kClass.executable + "\"");

  std::string server;
  // The reported server path comes back without the quotes stored in LocalServer32, and the
  // per-user hive must not report the class at all.
  EXPECT_TRUE(automation_class_registered(kClass, true, &server));
  EXPECT_EQ(server, kClass.executable);
  EXPECT_FALSE(automation_class_registered(kClass, false, nullptr));
}

TEST_F(ComRegistrationTest, LaunchPermissionLetsEveryoneStartTheServer) {
  ASSERT_FALSE(register_automation_class(kClass, true));
  // LaunchPermission sits under the AppID key named by the class id, not the one named by the file
  // name.
  Value v = read(HKEY_LOCAL_MACHINE, "Software\\Classes\\AppID\\" + kClass.class_id, L"LaunchPermission");
  ASSERT_EQ(v.type, static_cast<DWORD>(REG_BINARY));
  ASSERT_EQ(v.data, win32_detail::launch_permission_descriptor());
  ASSERT_EQ(v.data.size(), 104u);
  // The bytes must equal launch_permission_descriptor's output exactly. They are then parsed as a
  // security descriptor to check what they grant.
  auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(v.data.data());
  ASSERT_TRUE(::IsValidSecurityDescriptor(sd));
  EXPECT_EQ(::GetSecurityDescriptorLength(sd), 104u);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  // There is exactly one ACE, an allow entry for the World SID.
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask, 1u);  // COM execute
  EXPECT_TRUE(::IsWellKnownSid(&allowed->SidStart, WinWorldSid));
  PSID owner = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  ASSERT_TRUE(owner && ::IsValidSid(owner));
  EXPECT_EQ(*::GetSidSubAuthorityCount(owner), 5);
  EXPECT_EQ(*::GetSidSubAuthority(owner, 4), 500u);
}

TEST_F(ComRegistrationTest, UnregisterRemovesEveryKeyAndToleratesWhatIsMissing) {
  ASSERT_FALSE(register_automation_class(kClass, true));
  // Registering again over the first registration must succeed and leave the same set of keys, all
  // of which unregistering must then remove.
  ASSERT_FALSE(register_automation_class(kClass, true));  // again over the first: one set
  for (const auto& key : kAllKeys) EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, key)) << key;
  ASSERT_FALSE(unregister_automation_class(kClass, true));
  for (const auto& key : kAllKeys) EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, key)) << key;
  EXPECT_FALSE(automation_class_registered(kClass, true, nullptr));
  // Unregistering when nothing is left must still report success.
  EXPECT_FALSE(unregister_automation_class(kClass, true));
}

TEST_F(ComRegistrationTest, PerUserRegistrationStaysInTheUsersHive) {
  // Per-user registration writes every key under HKEY_CURRENT_USER and none under
  // HKEY_LOCAL_MACHINE; TearDown removes them.
  ASSERT_FALSE(register_automation_class(kClass, false));
  EXPECT_TRUE(automation_class_registered(kClass, false, nullptr));
  EXPECT_FALSE(automation_class_registered(kClass, true, nullptr));
  for (const auto& key : kAllKeys) {
    EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, key)) << key;
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, key)) << key;
  }
}

}  // namespace
}  // namespace cvpn::platform
