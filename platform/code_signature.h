// The system's check of a signature embedded in an executable file.
#pragma once

#include <string>
#include <system_error>

namespace cvpn::platform {

// Empty when the file at path carries an embedded signature that matches its content and chains
// to a root the system trusts (no user interface, no revocation check); otherwise the system's
// reason (no signature, a digest that does not match, an untrusted root...).
// std::errc::function_not_supported where the system has no such signatures (Linux, whose
// releases carry a signature trailer of their own).
std::error_code verify_code_signature(const std::string& path);

}  // namespace cvpn::platform
