// HTTP POST through libcurl.
#include <curl/curl.h>

#include <memory>

#include "platform/http_post.h"
#include "platform/linux/curl_support.h"

namespace cvpn::platform {
namespace {

using linux_detail::curl_error;
using linux_detail::curl_ready;

// Shared by both callbacks: total is the expected response size last seen by on_progress, and
// stopped tells a sink's refusal apart from libcurl's own failures.
struct Transfer {
  const HttpSink* sink;
  curl_off_t total = 0;
  bool stopped = false;  // the sink ended it
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  // The sink gets each chunk with the expected total, 0 while unknown; refusing makes libcurl fail
  // the transfer.
  if (!(*t.sink)(std::string_view(data, n), t.total > 0 ? static_cast<uint64_t>(t.total) : 0)) {
    t.stopped = true;
    return 0;
  }
  return n;
}

// Also called while no data arrives, so that the sink can end a transfer that waits.
int on_progress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  t.total = dltotal;
  // An empty view marks a progress call rather than data.
  if (!(*t.sink)({}, dltotal > 0 ? static_cast<uint64_t>(dltotal) : 0)) {
    t.stopped = true;
    // A nonzero return aborts the transfer.
    return 1;
  }
  return 0;
}

}  // namespace

std::error_code http_post(const HttpPost& request, const HttpSink& sink) {
  if (!curl_ready()) return std::make_error_code(std::errc::function_not_supported);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::make_error_code(std::errc::not_enough_memory);
  CURL* c = h.get();
  Transfer t{&sink};
  curl_slist* headers = nullptr;
  // Headers only when there is a body; with none the guard below holds a null list.
  if (!request.body.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
    headers = curl_slist_append(headers, ("Content-Length: " + std::to_string(request.body.size())).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // direct access
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx reply, being below 400, counts as success.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  // Sent as "Accept-Encoding: */*"; a reply in an encoding libcurl knows is decoded.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "*/*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the body; it reads request.body during perform, so it must stay
  // unchanged until then.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
  // Less than 1 byte per second for stall_timeout_seconds aborts with a timeout, which curl_error
  // maps to timed_out.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_seconds);
  // Caps how much data one on_data call delivers.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(request.block_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Needed, or libcurl never calls on_progress.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Checked first, since a refusal shows in rc as a write or callback abort.
  if (t.stopped) return std::make_error_code(std::errc::operation_canceled);
  if (rc != CURLE_OK) return curl_error(rc);
  if (status >= 400) return std::make_error_code(std::errc::protocol_error);
  return {};
}

}  // namespace cvpn::platform
