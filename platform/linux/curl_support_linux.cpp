/*
 * Sets up libcurl at most once per process and maps libcurl result codes onto portable error
 * codes.
 */
#include <mutex>

#include "platform/linux/curl_support.h"

namespace cvpn::platform::linux_detail {

// Global set-up is not thread-safe in older libcurl: done once, under a once flag.
bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  // A failed init leaves ok false for good; later calls do not retry.
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

std::error_code curl_error(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return std::make_error_code(std::errc::timed_out);
    case CURLE_COULDNT_RESOLVE_HOST:
      return std::make_error_code(std::errc::host_unreachable);
    case CURLE_COULDNT_CONNECT:
      return std::make_error_code(std::errc::connection_refused);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return std::make_error_code(std::errc::invalid_argument);
    // Every other code, TLS failures included, becomes io_error.
    default:
      return std::make_error_code(std::errc::io_error);
  }
}

}  // namespace cvpn::platform::linux_detail
