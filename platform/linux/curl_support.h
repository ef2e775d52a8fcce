// What the HTTP GET and POST on libcurl share: the library's one-time set-up and its errors as
// portable codes.
#pragma once

#include <curl/curl.h>

#include <system_error>

namespace cvpn::platform::linux_detail {

// False when libcurl could not be set up.
bool curl_ready();
std::error_code curl_error(CURLcode rc);

}  // namespace cvpn::platform::linux_detail
