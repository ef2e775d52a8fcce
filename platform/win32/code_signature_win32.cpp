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
  // The signer's certificate chain must also end in a trusted root: Windows' policy already
  // refuses another, but Wine's returns success for a chain whose root is not trusted.
  if (rc == ERROR_SUCCESS) {
    constexpr DWORD kBroken = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                              CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC;
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer =
        provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (!signer || !signer->pChainContext)
      rc = TRUST_E_NOSIGNATURE;
    else if (signer->pChainContext->TrustStatus.dwErrorStatus & kBroken)
      rc = CERT_E_UNTRUSTEDROOT;
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(no_window, &action, &data);
  if (rc == ERROR_SUCCESS) return {};
  return win32_detail::system_error(static_cast<unsigned long>(rc));
}

}  // namespace cvpn::platform
