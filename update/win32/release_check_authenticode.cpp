// Releases are trusted by their embedded code signature, checked by the system on the file.
#include <cstdio>

#include "platform/code_signature.h"
#include "update/release_check.h"

namespace cvpn::update {

std::string ReleaseRefusal(const std::string& path, std::string_view) {
  std::error_code ec = platform::verify_code_signature(path);
  if (!ec) return {};
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(ec.value()));
  return std::string("its code signature is refused (") + code + ")";
}

}  // namespace cvpn::update
