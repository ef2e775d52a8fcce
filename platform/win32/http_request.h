// The one WinInet request behind the HTTP GET and POST of the Windows backend.
#pragma once

#include <system_error>

#include "platform/http_post.h"

namespace cvpn::platform::win32_detail {

// Sends r with verb (its body and content type only when the body is not empty) and passes the
// reply to sink, as http_post does; follow_redirects lets WinInet follow them.
std::error_code http_request(const wchar_t* verb, const HttpPost& r, bool follow_redirects,
                             const HttpSink& sink);

}  // namespace cvpn::platform::win32_detail
