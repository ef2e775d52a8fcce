// Linux executables carry no embedded signature the system checks.
#include "platform/code_signature.h"

namespace cvpn::platform {

std::error_code verify_code_signature(const std::string&) {
  return std::make_error_code(std::errc::function_not_supported);
}

}  // namespace cvpn::platform
