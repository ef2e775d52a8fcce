#include <windows.h>
// windows.h comes before the headers that build on it.
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {

using win32_detail::narrow;
using win32_detail::widen;

namespace {

std::string env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v && *v ? narrow(v) : "";
}
// With CVPN_ROOT set, every folder is a subfolder of it.
std::string rooted(const char* sub, const std::string& otherwise) {
  std::string root = env(L"CVPN_ROOT");
  return root.empty() ? otherwise : root + "\\" + sub;
}
std::string known_folder(int csidl) {
  wchar_t buf[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK)
    return {};
  return narrow(buf);
}
std::string windows_dir() {
  wchar_t buf[MAX_PATH] = {};
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  return n && n < MAX_PATH ? narrow(buf) : "C:\\Windows";
}
std::string system_dir() {
  wchar_t buf[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n && n < MAX_PATH ? narrow(buf) : windows_dir() + "\\System32";
}
// The user's own folder for the program's state: "%LOCALAPPDATA%\Corvane VPN".
std::string user_state_dir() {
  std::string local = known_folder(CSIDL_LOCAL_APPDATA);
  return (local.empty() ? temp_dir() : local) + "\\Corvane VPN";
}

}  // namespace

bool is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                  elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

// The trace log goes to the Windows directory, the adapter settings to the system directory,
// as the service keeps them; a user who is not elevated keeps both in a folder of their own.
std::string log_dir() { return rooted("log", is_elevated() ? windows_dir() : user_state_dir()); }

std::string settings_dir() { return rooted("settings", is_elevated() ? system_dir() : user_state_dir()); }

std::string temp_dir() {
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string t = n && n <= MAX_PATH ? narrow(buf) : "C:\\Windows\\Temp\\";
  while (t.size() > 3 && (t.back() == '\\' || t.back() == '/')) t.pop_back();
  return rooted("tmp", t);
}

// Crash dumps go to the temporary folder, which is the user's own (the system's for the service).
std::string crash_dir() { return rooted("crash", temp_dir()); }

std::string documents_dir() {
  std::string d = known_folder(CSIDL_PERSONAL);
  return rooted("documents", d.empty() ? user_state_dir() : d);
}

std::string executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string executable_dir() {
  std::string p = executable_path();
  size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// No D-Bus here: the automation server is registered in the registry.
std::string dbus_services_dir(bool machine) { return rooted("dbus-services", ""); }

bool make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(widen(path));
  std::filesystem::create_directories(p, ec);
  return std::filesystem::is_directory(p, ec);
}

namespace {
std::error_code write_all(HANDLE h, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    if (!WriteFile(h, text.data() + done, chunk, &n, nullptr)) return win32_detail::last_error();
    done += n;
  }
  return {};
}
}  // namespace

std::error_code write_private_file(const std::string& path, const std::string& text) {
  std::wstring wpath = widen(path);
  // A device or a pipe (NUL, a console) takes the text where it is.
  HANDLE existing = CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    DWORD type = GetFileType(existing);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
      std::error_code ec = write_all(existing, text);
      CloseHandle(existing);
      return ec;
    }
    CloseHandle(existing);
  }
  // A new file beside it, not shared while it is written, then moved over the old one.
  std::wstring temp = wpath + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                      std::to_wstring(GetTickCount64()) + L".tmp";
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32_detail::last_error();
  std::error_code ec = write_all(h, text);
  if (!CloseHandle(h) && !ec) ec = win32_detail::last_error();
  if (!ec && !MoveFileExW(temp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ec = win32_detail::last_error();
  if (ec) DeleteFileW(temp.c_str());
  return ec;
}

}  // namespace cvpn::platform
