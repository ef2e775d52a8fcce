// The automation class's COM registration: the class, its ProgID and its AppID with the launch
// permission, under Software\Classes of HKEY_LOCAL_MACHINE (machine-wide) or HKEY_CURRENT_USER.
#include <windows.h>
// COM's GUID texts need the types of windows.h.
#include <objbase.h>

#include <cstring>
#include <vector>

#include "platform/automation_registration.h"
#include "platform/win32/launch_permission.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {
namespace win32_detail {

std::vector<uint8_t> launch_permission_descriptor() {
  // Self-relative security descriptor: revision 1, control 0x8004 (self-relative, DACL present),
  // owner at 48, group at 76, no SACL, the DACL at 20.
  std::vector<uint8_t> d(104, 0);
  auto put32 = [&d](size_t at, uint32_t v) { std::memcpy(&d[at], &v, 4); };
  d[0] = 1;
  d[2] = 0x04;
  d[3] = 0x80;
  put32(4, 48);
  put32(8, 76);
  put32(12, 0);
  put32(16, 20);
  // ACL: revision 2, size 28, one entry.
  d[20] = 2;
  d[22] = 28;
  d[24] = 1;
  // Entry: access allowed, no flags, size 20, the COM execute right, for Everyone (S-1-1-0).
  d[28] = ACCESS_ALLOWED_ACE_TYPE;
  d[30] = 20;
  put32(32, 1);
  const uint8_t everyone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::memcpy(&d[36], everyone, sizeof everyone);
  // Owner and group: S-1-5-21-0-0-0-500, an account SID that names no account; COM reads only
  // the DACL for launching.
  const uint8_t owner[28] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0xF4, 1, 0, 0};
  std::memcpy(&d[48], owner, sizeof owner);
  std::memcpy(&d[76], owner, sizeof owner);
  return d;
}

}  // namespace win32_detail

namespace {

using win32_detail::narrow;
using win32_detail::widen;

HKEY hive(bool machine) { return machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

std::wstring classes(const std::string& rest) { return L"Software\\Classes\\" + widen(rest); }

// The executable's file name: the text after its last backslash.
std::string file_name(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// LocalServer32 names the program as COM starts it: quoted when it holds blanks, so that no
// shorter path is tried first.
std::string command_of(const std::string& executable) {
  return executable.find(' ') == std::string::npos ? executable : "\"" + executable + "\"";
}

class Key {
 public:
  Key(HKEY root, const std::wstring& path) {
    status_ = ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                nullptr, &h_, nullptr);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) ::RegCloseKey(h_);
  }
  LSTATUS status() const { return status_; }
  void text(const wchar_t* name, const std::string& value, DWORD type = REG_SZ) {
    std::wstring w = widen(value);
    set(name, type, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  }
  void dword(const wchar_t* name, DWORD value) { set(name, REG_DWORD, &value, sizeof value); }
  void binary(const wchar_t* name, const std::vector<uint8_t>& value) {
    set(name, REG_BINARY, value.data(), value.size());
  }

 private:
  void set(const wchar_t* name, DWORD type, const void* data, size_t size) {
    LSTATUS st =
        ::RegSetValueExW(h_, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    if (status_ == ERROR_SUCCESS) status_ = st;
  }
  HKEY h_ = nullptr;
  LSTATUS status_;
};

std::error_code failure(LSTATUS st) { return {static_cast<int>(st), std::system_category()}; }

// The class id becomes part of key names: only a braced GUID, or a text with a backslash could
// reach other keys.
bool valid_class_id(const std::string& text) {
  CLSID clsid;
  wchar_t canonical[40] = {};
  return text.size() == 38 && text.front() == '{' &&
         SUCCEEDED(::CLSIDFromString(widen(text).c_str(), &clsid)) &&
         ::StringFromGUID2(clsid, canonical, 40) == 39 && _wcsicmp(canonical, widen(text).c_str()) == 0;
}

}  // namespace

std::error_code unregister_automation_class(const AutomationClass& c, bool machine) {
  if (!valid_class_id(c.class_id) || c.prog_id.empty()) return {};
  const std::string clsid = "CLSID\\" + c.class_id;
  // Subkeys first: a key with subkeys is not deleted.
  for (const std::string& key :
       {clsid + "\\ProgID", clsid + "\\LocalServer32", clsid + "\\Version", clsid + "\\Elevation", clsid,
        c.prog_id + "\\CLSID", c.prog_id, "AppID\\" + file_name(c.executable), "AppID\\" + c.class_id})
    ::RegDeleteKeyW(hive(machine), classes(key).c_str());  // a missing key is no failure
  return {};
}

std::error_code register_automation_class(const AutomationClass& c, bool machine) {
  if (!valid_class_id(c.class_id) || c.prog_id.empty() || c.executable.empty())
    return std::make_error_code(std::errc::invalid_argument);
  HKEY root = hive(machine);
  const std::string clsid = "CLSID\\" + c.class_id;
  {
    Key k(root, classes(clsid));
    if (k.status() != ERROR_SUCCESS) return failure(k.status());
    k.text(nullptr, c.prog_id);
    k.text(L"AppID", c.class_id);
    k.text(L"LocalizedString", "@" + c.executable + ",-5000", REG_EXPAND_SZ);
    if (k.status() != ERROR_SUCCESS) return failure(k.status());
  }
  {
    Key k(root, classes(clsid + "\\ProgID"));
    k.text(nullptr, c.prog_id);
  }
  {
    Key k(root, classes(clsid + "\\Elevation"));
    k.dword(L"Enabled", 1);
  }
  {
    Key k(root, classes(clsid + "\\LocalServer32"));
    k.text(nullptr, command_of(c.executable));
    if (k.status() != ERROR_SUCCESS) return failure(k.status());
  }
  {
    Key k(root, classes(clsid + "\\Version"));
    k.text(nullptr, "1.0");
  }
  {
    Key k(root, classes(c.prog_id + "\\CLSID"));
    if (k.status() != ERROR_SUCCESS) return failure(k.status());
    k.text(nullptr, c.class_id);
  }
  {
    Key k(root, classes("AppID\\" + file_name(c.executable)));
    k.text(L"AppID", c.class_id);
  }
  {
    Key k(root, classes("AppID\\" + c.class_id));
    if (k.status() != ERROR_SUCCESS) return failure(k.status());
    k.text(nullptr, c.prog_id);
    k.binary(L"LaunchPermission", win32_detail::launch_permission_descriptor());
    if (k.status() != ERROR_SUCCESS) return failure(k.status());
  }
  return {};
}

bool automation_class_registered(const AutomationClass& c, bool machine, std::string* server_path) {
  if (!valid_class_id(c.class_id)) return false;
  HKEY key = nullptr;
  const std::wstring path = classes("CLSID\\" + c.class_id);
  if (::RegOpenKeyExW(hive(machine), path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  if (server_path) {
    wchar_t buf[2048] = {};
    DWORD size = sizeof buf - sizeof(wchar_t);
    if (::RegGetValueW(key, L"LocalServer32", nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS) {
      std::string command = narrow(buf);
      if (command.size() >= 2 && command.front() == '"' && command.back() == '"')
        command = command.substr(1, command.size() - 2);
      *server_path = command;
    }
  }
  ::RegCloseKey(key);
  return true;
}

}  // namespace cvpn::platform
