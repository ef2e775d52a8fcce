// The system's cryptographic random source.
#pragma once

#include <cstddef>
#include <system_error>

namespace cvpn::platform {

// Fills all len bytes of buf from the system's cryptographic random source. May block once,
// early in boot, until the source is ready; never returns fewer bytes without an error.
// On failure the buffer contents are unspecified and the system error is returned.
std::error_code system_random(void* buf, size_t len);

}  // namespace cvpn::platform
