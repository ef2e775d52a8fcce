// The Authenticode check of an executable through WinVerifyTrust.
#include <windows.h>
// WinTrust needs the types of windows.h.
#include <softpub.h>
#include <wintrust.h>

#include "platform/code_signature.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {

std::error_code verify_code_signature(const std::string& path) {
  const std::wstring wide = win32_detail::widen(path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window: no user interface whatever the policy says.
  const auto no_window = static_cast<HWND>(INVALID_HANDLE_VALUE);
  LONG rc = ::WinVerifyTrust(no_window, &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(no_window, &action, &data);
  if (rc == ERROR_SUCCESS) return {};
  return win32_detail::system_error(static_cast<unsigned long>(rc));
}

}  // namespace cvpn::platform
