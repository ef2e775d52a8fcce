// The real cvpn.exe through the service control manager: installed, started, stopped and
// removed with its own service verbs, its state read from the manager.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/win32/wide.h"

namespace cvpn {
namespace {

using platform::win32_detail::narrow;
using platform::win32_detail::widen;

constexpr wchar_t kService[] = L"cvpn";

// The program installed where an administrator would put it: the service refuses to run an
// executable from a folder that others may write.
std::wstring install_copy() {
  const std::wstring dir = L"C:\\Program Files\\Corvane VPN Test";
  ::CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring built = widen(platform::executable_dir() + "\\..\\app\\cvpn.exe");
  const std::wstring installed = dir + L"\\cvpn.exe";
  if (!::CopyFileW(built.c_str(), installed.c_str(), FALSE)) return {};
  return installed;
}

// Runs the program with the words and waits (bounded) for its exit code; -1 when it did not end.
int run(const std::wstring& exe, const std::wstring& words) {
  std::wstring line = L"\"" + exe + L"\" " + words;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return -1;
  ::CloseHandle(pi.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
    ::GetExitCodeProcess(pi.hProcess, &code);
  else
    ::TerminateProcess(pi.hProcess, 1);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

struct Service {
  bool exists = false;
  DWORD error = 0;  // why the manager or the service did not open
  DWORD state = 0;
  std::string display_name, command;
  DWORD start_type = 0, type = 0;
};

Service query() {
  Service s;
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    s.error = ::GetLastError();
    return s;
  }
  SC_HANDLE service = ::OpenServiceW(manager, kService, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (!service) s.error = ::GetLastError();
  if (service) {
    s.exists = true;
    SERVICE_STATUS st{};
    if (::QueryServiceStatus(service, &st)) s.state = st.dwCurrentState;
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (::QueryServiceConfigW(service, config, static_cast<DWORD>(buf.size()), &needed)) {
      s.display_name = narrow(config->lpDisplayName);
      s.command = narrow(config->lpBinaryPathName);
      s.start_type = config->dwStartType;
      s.type = config->dwServiceType;
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  return s;
}

TEST(ServiceCycle, InstallStartStopUninstallThroughTheServiceVerbs) {
  const std::wstring exe = install_copy();
  ASSERT_FALSE(exe.empty()) << "cannot copy cvpn.exe";
  run(exe, L"service stopuninstall");  // a leftover of an interrupted run

  run(exe, L"service install");
  // A service deleted just before may take a moment to make way for the new one.
  Service s = query();
  for (int i = 0; i < 100 && !s.exists; ++i) {
    ::Sleep(100);
    s = query();
  }
  ASSERT_TRUE(s.exists) << "error " << s.error;
  EXPECT_EQ(s.display_name, "Corvane VPN Service");
  EXPECT_EQ(s.command, "\"" + narrow(exe) + "\"");
  EXPECT_EQ(s.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(s.type & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(s.state, static_cast<DWORD>(SERVICE_STOPPED));

  // Installing again over the installed service still starts it.
  run(exe, L"service installstart");
  EXPECT_EQ(query().state, static_cast<DWORD>(SERVICE_RUNNING));

  run(exe, L"service stop");
  EXPECT_EQ(query().state, static_cast<DWORD>(SERVICE_STOPPED));

  run(exe, L"service start");
  EXPECT_EQ(query().state, static_cast<DWORD>(SERVICE_RUNNING));

  run(exe, L"service stopuninstall");
  EXPECT_FALSE(query().exists);
}

}  // namespace
}  // namespace cvpn
