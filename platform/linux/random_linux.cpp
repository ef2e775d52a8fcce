/*
 * Fills a buffer with bytes from the kernel's random source, calling getrandom until every byte is
 * filled because one call may return fewer than asked.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "platform/random.h"

namespace cvpn::platform {

std::error_code system_random(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace cvpn::platform
