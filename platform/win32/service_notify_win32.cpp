// The service control manager's side of the service process: the dispatcher that tells whether
// the manager started this process, the service main and control handler, and status reports.
//
// take_service_marker runs StartServiceCtrlDispatcherW on a thread of its own. When the manager
// started the process, the dispatcher calls the service main, which registers the control
// handler and then waits until the service host reports that it stopped; the process's own main
// thread runs the service host meanwhile. A process that services.exe did not start goes on as a
// command-line or desktop process without asking the dispatcher. A stop control wakes
// wait_termination_signal, as Ctrl-C does in a console.
#include <windows.h>
// The process list needs the types of windows.h.
#include <tlhelp32.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/service_notify.h"
#include "platform/win32/termination.h"

namespace cvpn::platform {
namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;
std::atomic<DWORD> g_state{SERVICE_START_PENDING};
HANDLE g_main_started = nullptr;  // set by the service main once the handler is registered
HANDLE g_host_stopped = nullptr;  // set after the stopped report: the service main returns
HANDLE g_dispatcher = nullptr;    // the thread running the dispatcher
DWORD g_checkpoint = 0;
CRITICAL_SECTION g_report_lock;  // the handler and the host report from different threads

std::error_code set_status(DWORD state, DWORD exit_code) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  st.dwWin32ExitCode = exit_code;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  ::EnterCriticalSection(&g_report_lock);
  st.dwCheckPoint = pending ? ++g_checkpoint : 0;
  st.dwWaitHint = pending ? 30000 : 0;
  g_state = state;
  BOOL ok = ::SetServiceStatus(g_status, &st);
  DWORD err = ok ? 0 : ::GetLastError();
  ::LeaveCriticalSection(&g_report_lock);
  return ok ? std::error_code() : std::error_code(static_cast<int>(err), std::system_category());
}

void WINAPI control_handler(DWORD control) {
  // Only a stop while running is acted on; the host reports the states that follow.
  if (control != SERVICE_CONTROL_STOP || g_state != SERVICE_RUNNING) return;
  set_status(SERVICE_STOP_PENDING, 0);
  win32_detail::request_termination(15);
}

void WINAPI service_main(DWORD, LPWSTR*) {
  // An own-process service: the manager ignores the name given here.
  g_status = ::RegisterServiceCtrlHandlerW(L"", control_handler);
  if (!g_status) return;  // the dispatcher then returns and the process is no service
  set_status(SERVICE_START_PENDING, 0);
  ::SetEvent(g_main_started);
  ::WaitForSingleObject(g_host_stopped, INFINITE);
}

// True when the service control manager (services.exe) started this process. Only then is the
// dispatcher asked: elsewhere it may take seconds to give up.
bool started_by_manager() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return true;  // cannot tell: ask the dispatcher
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  bool manager = false;
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok && parent; ok = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == parent) manager = _wcsicmp(e.szExeFile, L"services.exe") == 0;
  ::CloseHandle(snap);
  return manager;
}

DWORD WINAPI dispatcher(void*) {
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : ::GetLastError();
}

}  // namespace

bool take_service_marker() {
  const char* marker = std::getenv("CVPN_SERVICE");
  if (marker && std::string(marker) == "1") {
    // The service host in the foreground, without the manager (tests).
    ::SetEnvironmentVariableA("CVPN_SERVICE", nullptr);
    ::_putenv("CVPN_SERVICE=");
    return true;
  }
  if (!started_by_manager()) return false;
  ::InitializeCriticalSection(&g_report_lock);
  g_main_started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_host_stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_main_started || !g_host_stopped) return false;
  g_dispatcher = ::CreateThread(nullptr, 0, dispatcher, nullptr, 0, nullptr);
  if (!g_dispatcher) return false;
  // Either the service main runs, or the dispatcher ends (not started by the manager).
  HANDLE waits[] = {g_main_started, g_dispatcher};
  if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) return true;
  ::CloseHandle(g_dispatcher);
  g_dispatcher = nullptr;
  g_status = nullptr;
  return false;
}

std::error_code report_service_state(ServiceState state, std::string_view, int error) {
  if (!g_status) return {};  // no manager listening
  switch (state) {
    case ServiceState::start_pending:
      return set_status(SERVICE_START_PENDING, 0);
    case ServiceState::running:
      return set_status(SERVICE_RUNNING, 0);
    case ServiceState::stop_pending:
      return set_status(SERVICE_STOP_PENDING, 0);
    case ServiceState::stopped:
      break;
  }
  std::error_code ec = set_status(SERVICE_STOPPED, static_cast<DWORD>(error));
  // The service main returns and the dispatcher with it; the process may then end.
  ::SetEvent(g_host_stopped);
  if (g_dispatcher) ::WaitForSingleObject(g_dispatcher, 5000);
  return ec;
}

}  // namespace cvpn::platform
