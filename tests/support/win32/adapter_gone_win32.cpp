#include "tests/support/adapter_gone.h"

namespace cvpn::test {

// The TAP-Windows device reports a removed adapter as no device.
std::error_code adapter_gone_error() { return std::make_error_code(std::errc::no_such_device); }

}  // namespace cvpn::test
