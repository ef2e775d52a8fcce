// The service control manager: an own-process service that starts automatically and runs as
// LocalSystem. The service's key name is the name the caller gives; its display name is the
// definition's description ("Corvane VPN Service").
#include <windows.h>
// The security headers need the types of windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/service_manager.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {
namespace {

using win32_detail::narrow;
using win32_detail::widen;

class ServiceManagerCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "service manager"; }
  std::string message(int e) const override {
    return e == static_cast<int>(ServiceManagerError::command_missing)
               ? "the service control manager cannot be reached"
               : "the service control manager refused the request";
  }
};

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Closes a service handle at scope end.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h) ::CloseServiceHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

SC_HANDLE open_manager(DWORD access) { return ::OpenSCManagerW(nullptr, nullptr, access); }

// The executable as the service's command: quoted, so that a path with blanks cannot be read
// as a shorter program followed by arguments.
std::wstring image_path(const std::string& executable) { return L"\"" + widen(executable) + L"\""; }

// Waits up to timeout for the service to leave pending_state; its last state in state.
std::error_code wait_while(SC_HANDLE service, DWORD pending_state, DWORD& state,
                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                                &needed))
      return last_error();
    state = st.dwCurrentState;
    if (state != pending_state) return {};
    if (std::chrono::steady_clock::now() >= deadline) return std::make_error_code(std::errc::timed_out);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

constexpr auto kStateTimeout = std::chrono::seconds(30);

// The user of this process when it runs with the Administrators group enabled (elevated): that
// account may change what the service runs anyway. Empty otherwise.
std::vector<BYTE> elevated_user() {
  std::vector<BYTE> sid;
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  BOOL member = FALSE;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) ||
      !::CheckTokenMembership(nullptr, admins, &member) || !member)
    return sid;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD got = 0;
  if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &got)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
    auto* p = static_cast<BYTE*>(user);
    sid.assign(p, p + ::GetLengthSid(user));
  }
  ::CloseHandle(token);
  return sid;
}

// True when sid is one of the accounts that may change what the service runs anyway: the
// system, the administrators, the installer, the owner-of-the-object placeholders and the
// elevated administrator who installs.
bool trusted_writer(PSID sid) {
  static const std::vector<BYTE> installer_account = elevated_user();
  if (!installer_account.empty() && ::EqualSid(sid, const_cast<BYTE*>(installer_account.data()))) return true;
  static const WELL_KNOWN_SID_TYPE kTrusted[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                                 WinCreatorOwnerSid, WinCreatorOwnerServerSid};
  for (WELL_KNOWN_SID_TYPE t : kTrusted)
    if (::IsWellKnownSid(sid, t)) return true;
  // NT SERVICE\TrustedInstaller: S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464.
  LPWSTR text = nullptr;
  bool installer = false;
  if (::ConvertSidToStringSidW(sid, &text)) {
    installer = std::wstring(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    ::LocalFree(text);
  }
  return installer;
}

// True when path's owner or an entry of its DACL lets an untrusted account change it. In the
// executable's own folder adding a file counts (a library planted beside the executable is
// loaded by it); in the folders above only replacing or re-permitting what is there does.
bool changeable_by_others(const std::wstring& path, bool upper_folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return true;
  bool weak = !owner || !trusted_writer(owner) || !dacl;  // a NULL DACL lets everyone in
  ACCESS_MASK change = WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL | FILE_DELETE_CHILD;
  if (!upper_folder) change |= FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE;
  for (DWORD i = 0; !weak && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & change) && !trusted_writer(&allowed->SidStart)) weak = true;
  }
  ::LocalFree(sd);
  return weak;
}

}  // namespace

const std::error_category& service_manager_category() {
  static ServiceManagerCategory category;
  return category;
}

std::error_code make_error_code(ServiceManagerError e) {
  return {static_cast<int>(e), service_manager_category()};
}

std::string service_unit_text(const ServiceDefinition& def) {
  return "name=" + def.name + "\r\ndisplay name=" + def.description +
         "\r\ntype=own process\r\nstart=auto\r\nerror control=ignore\r\naccount=LocalSystem\r\ncommand=" +
         narrow(image_path(def.executable)) + "\r\n";
}

std::string service_unit_path(std::string_view name) {
  return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + std::string(name);
}

bool service_installed(std::string_view name) {
  ScHandle manager(open_manager(SC_MANAGER_CONNECT));
  if (!manager) return false;
  ScHandle service(::OpenServiceW(manager.h, widen(std::string(name)).c_str(), SERVICE_QUERY_STATUS));
  return static_cast<bool>(service);
}

std::error_code install_service(const ServiceDefinition& def) {
  ScHandle manager(open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) return last_error();
  const std::wstring name = widen(def.name), display = widen(def.description);
  const std::wstring command = image_path(def.executable);
  ScHandle service(::CreateServiceW(manager.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service) return {};
  if (::GetLastError() != ERROR_SERVICE_EXISTS) return last_error();
  // Installed before: point the existing service at this definition.
  ScHandle existing(::OpenServiceW(manager.h, name.c_str(), SERVICE_CHANGE_CONFIG));
  if (!existing) return last_error();
  if (!::ChangeServiceConfigW(existing.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str()))
    return last_error();
  return {};
}

std::error_code start_service(std::string_view name) {
  ScHandle manager(open_manager(SC_MANAGER_CONNECT));
  if (!manager) return last_error();
  ScHandle service(
      ::OpenServiceW(manager.h, widen(std::string(name)).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
  if (!service) return last_error();
  if (!::StartServiceW(service.h, 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return last_error();
  DWORD state = 0;
  if (std::error_code ec = wait_while(service.h, SERVICE_START_PENDING, state, kStateTimeout)) return ec;
  return state == SERVICE_RUNNING ? std::error_code() : make_error_code(ServiceManagerError::command_failed);
}

std::error_code stop_service(std::string_view name) {
  ScHandle manager(open_manager(SC_MANAGER_CONNECT));
  if (!manager) return last_error();
  ScHandle service(
      ::OpenServiceW(manager.h, widen(std::string(name)).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) return last_error();
  SERVICE_STATUS st{};
  if (!::ControlService(service.h, SERVICE_CONTROL_STOP, &st) && ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
    return last_error();
  DWORD state = 0;
  if (std::error_code ec = wait_while(service.h, SERVICE_STOP_PENDING, state, kStateTimeout)) return ec;
  return state == SERVICE_STOPPED ? std::error_code() : make_error_code(ServiceManagerError::command_failed);
}

std::error_code uninstall_service(std::string_view name) {
  ScHandle manager(open_manager(SC_MANAGER_CONNECT));
  if (!manager) return last_error();
  ScHandle service(::OpenServiceW(manager.h, widen(std::string(name)).c_str(), DELETE));
  if (!service) return last_error();
  if (!::DeleteService(service.h) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return last_error();
  return {};
}

std::string writable_by_non_root(const std::string& path) {
  // The file itself and every folder above it, up to the drive's root.
  std::wstring p = widen(path);
  if (p.size() < 3 || p[1] != L':') return path;
  for (int level = 0;; ++level) {
    if (changeable_by_others(p, level >= 2)) return narrow(p);
    size_t cut = p.find_last_of(L"\\/");
    if (p.size() <= 3 || cut == std::wstring::npos || cut < 2) return {};
    p.resize(cut == 2 ? 3 : cut);  // "C:\" stays a root, not "C:"
  }
}

// Windows has no service group: the command channel's objects carry their own descriptor.
std::error_code ensure_group_member(const std::string&, const std::string&, bool& added) {
  added = false;
  return {};
}

std::string invoking_user() { return {}; }

}  // namespace cvpn::platform
