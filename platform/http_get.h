// One HTTP GET, for the small queries of deployment-owned endpoints.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

namespace cvpn::platform {

// Fetches url directly (no proxy, no cache), identifying as agent, and puts the body in body.
// Gives up after timeout_seconds. A body longer than max_bytes fails with
// std::errc::file_too_large; an HTTP status of 400 or more with std::errc::protocol_error;
// std::errc::function_not_supported when the system has no HTTP client library.
std::error_code http_get(const std::string& url, const std::string& agent, size_t max_bytes,
                         long timeout_seconds, std::string& body);

}  // namespace cvpn::platform
