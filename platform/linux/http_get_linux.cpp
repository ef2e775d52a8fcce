// HTTP through libcurl.
#include <curl/curl.h>

#include "platform/http_get.h"
#include "platform/linux/curl_support.h"

namespace cvpn::platform {
namespace {

using linux_detail::curl_error;
using linux_detail::curl_ready;

// Collects the body for on_data and records whether it would pass max_bytes.
struct Sink {
  std::string* body;
  size_t max_bytes;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // For example, with max_bytes 1000 and 900 bytes held, a 200-byte chunk fails the transfer and
  // body keeps the first 900.
  if (sink->body->size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // makes the transfer fail
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

std::error_code http_get(const std::string& url, const std::string& agent, size_t max_bytes,
                         long timeout_seconds, std::string& body) {
  body.clear();
  if (!curl_ready()) return std::make_error_code(std::errc::function_not_supported);
  CURL* h = curl_easy_init();
  if (!h) return std::make_error_code(std::errc::not_enough_memory);
  Sink sink{&body, max_bytes};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct, whatever the environment says
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_seconds);
  // Up to five redirects, each only to http or https as the protocol options below allow.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // Checked before rc, because the refused chunk makes libcurl report a write error.
  if (sink.too_large) return std::make_error_code(std::errc::file_too_large);
  if (rc != CURLE_OK) return curl_error(rc);
  // A reply of 400 or above fails even though its body was stored; status is 0 when no reply came.
  if (status >= 400) return std::make_error_code(std::errc::protocol_error);
  return {};
}

}  // namespace cvpn::platform
