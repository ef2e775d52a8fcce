/*
 * Fills the buffer from the system-preferred generator through BCrypt in pieces of at most 2^30
 * bytes, so each length fits a ULONG; a negative status stops the loop, leaving earlier pieces
 * written.
 */
#include <windows.h>
// windows.h comes before the headers that build on it.
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

#include "platform/random.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {

std::error_code system_random(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(len, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return win32_detail::system_error(static_cast<unsigned long>(st));
    p += chunk;
    len -= chunk;
  }
  return {};
}

}  // namespace cvpn::platform
