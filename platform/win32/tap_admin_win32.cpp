// TAP-Windows adapters through SetupAPI: root-enumerated devices with the hardware id tap0901,
// installed with the best driver of the driver store (the TAP-Windows driver package the user
// installed), listed with their network configuration id (the adapter GUID) and the connection
// name from the network class key, renamed with netsh and removed again.
//
// An adapter installed here keeps the adapter id the caller chose in a value of the device's
// driver key, so the caller finds it again by that id; an adapter installed by someone else goes
// by its adapter GUID.
#include <windows.h>
// SetupAPI needs the types of windows.h.
#include <setupapi.h>

#include <chrono>
#include <thread>

#include "platform/tap_admin.h"
#include "platform/win32/tap_registry.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {
namespace win32_detail {
namespace {

using namespace std::chrono_literals;

// The network adapter class.
constexpr GUID kNetClass = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr wchar_t kNetClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr wchar_t kHardwareId[] = L"tap0901";
constexpr wchar_t kAliasValue[] = L"CorvaneAdapterId";
// How long a new adapter may take to get its network configuration id and its connection.
constexpr auto kSettleTime = 10s;

std::error_code win_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
std::error_code last() { return win_error(::GetLastError()); }

bool equal_no_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'A' && x <= L'Z') x += 32;
    if (y >= L'A' && y <= L'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// A REG_SZ value of an open key; empty when missing.
std::wstring read_text(HKEY key, const wchar_t* name) {
  wchar_t buf[1024];
  DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  buf[size / sizeof(wchar_t)] = 0;
  return buf;
}

// The connection name of the adapter GUID, from the network class key.
std::wstring connection_name(const std::wstring& adapter_guid) {
  std::wstring path = std::wstring(kNetClassKey) + L"\\" + adapter_guid + L"\\Connection";
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  std::wstring name = read_text(key, L"Name");
  ::RegCloseKey(key);
  return name;
}

// Device information set of the present network adapters, closed at scope end.
struct DeviceSet {
  HDEVINFO h = INVALID_HANDLE_VALUE;
  DeviceSet() = default;
  explicit DeviceSet(HDEVINFO set) : h(set) {}
  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;
  ~DeviceSet() {
    if (h != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(h);
  }
};

bool is_tap(HDEVINFO set, SP_DEVINFO_DATA& dev) {
  wchar_t ids[2048] = {};
  DWORD type = 0;
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(ids),
                                           sizeof ids - 2 * sizeof(wchar_t), nullptr))
    return false;
  return equal_no_case(ids, kHardwareId);  // the first string of the list
}

std::wstring instance_id(HDEVINFO set, SP_DEVINFO_DATA& dev) {
  wchar_t id[1000] = {};
  if (!::SetupDiGetDeviceInstanceIdW(set, &dev, id, 1000, nullptr)) return {};
  return id;
}

// The device's network configuration id and our adapter id, from its driver key.
void driver_values(HDEVINFO set, SP_DEVINFO_DATA& dev, std::wstring& guid, std::wstring& alias) {
  HKEY key = ::SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return;
  guid = read_text(key, L"NetCfgInstanceId");
  alias = read_text(key, kAliasValue);
  ::RegCloseKey(key);
}

TapAdapterInfo describe(HDEVINFO set, SP_DEVINFO_DATA& dev) {
  std::wstring guid, alias;
  driver_values(set, dev, guid, alias);
  return {narrow(instance_id(set, dev)), narrow(guid), narrow(alias), narrow(connection_name(guid))};
}

// Calls visit for every present TAP device until it returns true.
template <typename Visit>
std::error_code for_each_tap(Visit visit) {
  DeviceSet set(
      ::SetupDiGetClassDevsExW(&kNetClass, nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr));
  if (set.h == INVALID_HANDLE_VALUE) return last();
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set.h, i, &dev); ++i)
    if (is_tap(set.h, dev) && visit(set.h, dev)) break;
  return {};
}

// A device information element for a new tap0901 device with its best driver selected.
std::error_code prepare_device(HDEVINFO set, SP_DEVINFO_DATA& dev) {
  dev.cbSize = sizeof dev;
  if (!::SetupDiCreateDeviceInfoW(set, L"Net", &kNetClass, nullptr, nullptr, DICD_GENERATE_ID, &dev))
    return last();
  const wchar_t ids[] = L"tap0901\0";  // a list: the id, then an empty string
  if (!::SetupDiSetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids),
                                           sizeof ids))
    return last();
  if (!::SetupDiBuildDriverInfoList(set, &dev, SPDIT_COMPATDRIVER)) return last();
  if (!::SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &dev))
    return std::make_error_code(std::errc::no_such_file_or_directory);  // no TAP-Windows driver installed
  return {};
}

bool connection_taken(const std::string& name) {
  bool taken = false;
  for_each_tap(
      [&](HDEVINFO set, SP_DEVINFO_DATA& dev) { return taken = describe(set, dev).connection == name; });
  // Other adapters' connections too: the network class key holds every one.
  HKEY key = nullptr;
  if (taken ||
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNetClassKey, 0, KEY_ENUMERATE_SUB_KEYS, &key) != ERROR_SUCCESS)
    return taken;
  wchar_t sub[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    if (::RegEnumKeyExW(key, i, sub, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (equal_no_case(connection_name(sub), widen(name))) {
      taken = true;
      break;
    }
  }
  ::RegCloseKey(key);
  return taken;
}

}  // namespace

int run_system_netsh(const std::wstring& arguments) {
  // The system's own netsh, never one found through the search path.
  wchar_t system[MAX_PATH];
  UINT len = ::GetSystemDirectoryW(system, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return -1;
  std::wstring exe = std::wstring(system) + L"\\netsh.exe";
  std::wstring line = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi))
    return -1;
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

std::vector<TapAdapterInfo> list_tap_adapters(std::error_code& err) {
  std::vector<TapAdapterInfo> out;
  err = for_each_tap([&](HDEVINFO set, SP_DEVINFO_DATA& dev) {
    out.push_back(describe(set, dev));
    return false;
  });
  return out;
}

std::error_code find_tap_adapter(const std::string& id, TapAdapterInfo& out) {
  std::error_code err;
  auto adapters = list_tap_adapters(err);
  if (err) return err;
  // Our own id first, then the system's GUID, then the connection name.
  for (int pass = 0; pass < 3; ++pass)
    for (const auto& a : adapters) {
      bool hit = pass == 0   ? !a.alias.empty() && equal_no_case(widen(a.alias), widen(id))
                 : pass == 1 ? equal_no_case(widen(a.adapter_guid), widen(id))
                             : a.connection == id;
      if (hit && !a.adapter_guid.empty()) {
        out = a;
        return {};
      }
    }
  return std::make_error_code(std::errc::no_such_device);
}

}  // namespace win32_detail

using namespace win32_detail;

size_t max_interface_name() { return 255; }

std::error_code check_interface_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return std::make_error_code(std::errc::invalid_argument);
  // Connection names may hold blanks inside, but never what netsh or a path would split on.
  if (name.front() == ' ' || name.back() == ' ') return std::make_error_code(std::errc::invalid_argument);
  for (unsigned char c : name)
    if (c < 0x20 || c == '"' || c == '/' || c == '\\' || c == ':' || c == 0x7F)
      return std::make_error_code(std::errc::invalid_argument);
  if (name.size() > max_interface_name()) return std::make_error_code(std::errc::filename_too_long);
  return {};
}

std::string tap_support_missing_text() {
  return "the TAP-Windows driver (tap0901) is not installed (install the TAP-Windows driver package first)";
}

std::string tap_permission_text() {
  return "no permission to install devices (run cvpn from an elevated command prompt)";
}

std::error_code check_tap_support() {
  DeviceSet set(::SetupDiCreateDeviceInfoList(&kNetClass, nullptr));
  if (set.h == INVALID_HANDLE_VALUE) return last();
  SP_DEVINFO_DATA dev{};
  std::error_code err = prepare_device(set.h, dev);
  if (err == std::errc::no_such_file_or_directory) return err;
  if (err.value() == ERROR_ACCESS_DENIED && err.category() == std::system_category())
    return std::make_error_code(std::errc::permission_denied);
  return err;
}

std::error_code create_tap_interface(const std::string& name, const std::string& alias,
                                     std::string& created) {
  if (!name.empty()) {
    if (std::error_code err = check_interface_name(name)) return err;
    if (connection_taken(name)) return std::make_error_code(std::errc::file_exists);
  }
  DeviceSet set(::SetupDiCreateDeviceInfoList(&kNetClass, nullptr));
  if (set.h == INVALID_HANDLE_VALUE) return last();
  SP_DEVINFO_DATA dev{};
  if (std::error_code err = prepare_device(set.h, dev)) {
    if (err.value() == ERROR_ACCESS_DENIED && err.category() == std::system_category())
      return std::make_error_code(std::errc::permission_denied);
    return err;
  }
  std::error_code err;
  if (!::SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set.h, &dev)) return last();
  if (!::SetupDiCallClassInstaller(DIF_REGISTER_COINSTALLERS, set.h, &dev) ||
      !::SetupDiCallClassInstaller(DIF_INSTALLINTERFACES, set.h, &dev) ||
      !::SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set.h, &dev))
    err = last();
  // The network stack gives the adapter its configuration id and connection a moment later.
  std::wstring guid, ignored, connection;
  auto deadline = std::chrono::steady_clock::now() + kSettleTime;
  while (!err) {
    driver_values(set.h, dev, guid, ignored);
    if (!guid.empty()) connection = connection_name(guid);
    if (!connection.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) err = std::make_error_code(std::errc::timed_out);
    std::this_thread::sleep_for(100ms);
  }
  if (!err) {
    HKEY key = ::SetupDiOpenDevRegKey(set.h, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_SET_VALUE);
    const std::wstring a = widen(alias);
    if (key == INVALID_HANDLE_VALUE) {
      err = last();
    } else {
      LSTATUS st = ::RegSetValueExW(key, kAliasValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(a.c_str()),
                                    static_cast<DWORD>((a.size() + 1) * sizeof(wchar_t)));
      ::RegCloseKey(key);
      if (st != ERROR_SUCCESS) err = win_error(static_cast<DWORD>(st));
    }
  }
  if (!err && !name.empty()) {
    if (run_system_netsh(L"interface set interface name=\"" + connection + L"\" newname=\"" + widen(name) +
                         L"\"") != 0)
      err = std::make_error_code(std::errc::io_error);
    else
      connection = widen(name);
  }
  if (err) {
    // Nothing stays behind.
    ::SetupDiCallClassInstaller(DIF_REMOVE, set.h, &dev);
    return err;
  }
  created = narrow(connection);
  return {};
}

std::error_code rename_interface(const std::string& from, const std::string& to) {
  if (std::error_code err = check_interface_name(to)) return err;
  TapAdapterInfo info;
  bool found = false;
  for_each_tap([&](HDEVINFO set, SP_DEVINFO_DATA& dev) {
    info = describe(set, dev);
    return found = info.connection == from;
  });
  if (!found) return std::make_error_code(std::errc::no_such_device);
  if (from == to) return {};
  if (connection_taken(to)) return std::make_error_code(std::errc::file_exists);
  if (run_system_netsh(L"interface set interface name=\"" + widen(from) + L"\" newname=\"" + widen(to) +
                       L"\"") != 0)
    return std::make_error_code(std::errc::io_error);
  return {};
}

std::error_code remove_tap_interface(const std::string& name) {
  std::error_code result = std::make_error_code(std::errc::no_such_device);
  std::error_code err = for_each_tap([&](HDEVINFO set, SP_DEVINFO_DATA& dev) {
    if (describe(set, dev).connection != name) return false;
    result = ::SetupDiCallClassInstaller(DIF_REMOVE, set, &dev) ? std::error_code() : last();
    return true;
  });
  return err ? err : result;
}

std::vector<TapInterface> list_tap_interfaces(std::error_code& err) {
  std::vector<TapInterface> out;
  for (const auto& a : list_tap_adapters(err)) {
    if (a.adapter_guid.empty()) continue;  // not yet a network adapter
    out.push_back({a.connection, a.alias.empty() ? a.adapter_guid : a.alias});
  }
  return out;
}

std::string find_tap_by_guid(const std::string& adapter_guid, std::error_code& err) {
  TapAdapterInfo info;
  err = find_tap_adapter(adapter_guid, info);
  return err ? std::string() : info.connection;
}

}  // namespace cvpn::platform
