// One HTTP POST of a form, its reply handed over block by block: the update client's transport.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace cvpn::platform {

struct HttpPost {
  std::string url;  // http:// or https:// only
  std::string agent;
  std::string content_type;  // sent with a Content-Length when the body is not empty
  std::string body;
  // A dead server fails after the connect time-out; a stalled one when nothing arrives for the
  // stall time-out.
  long connect_timeout_seconds = 20;
  long stall_timeout_seconds = 30;
  // HTTPS: certificates to trust instead of the system's. Ignored where the system's store is the
  // only one a client can use (Windows).
  std::string ca_file;
  size_t block_bytes = 10000;  // the reply is read in blocks of at most this size
};

// Called with each block of the reply body and the length the server announced (0 when it
// announced none); on some systems also with an empty block while the transfer waits. Returning
// false ends the transfer.
using HttpSink = std::function<bool(std::string_view block, uint64_t total)>;

// Sends the request directly (no proxy, no cache, no redirect followed; server certificates
// checked) and passes the reply body to sink. Errors: std::errc::operation_canceled when sink
// ended it, std::errc::protocol_error for an HTTP status of 400 or more, std::errc::timed_out,
// std::errc::invalid_argument for another scheme or a malformed URL; any other failure as the
// system reports it.
std::error_code http_post(const HttpPost& request, const HttpSink& sink);

}  // namespace cvpn::platform
