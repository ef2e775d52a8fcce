// HTTP through libcurl, loaded on first use: a program that never queries an endpoint (the
// default: none is configured) does not need it installed.
#include <curl/curl.h>
#include <dlfcn.h>

#include <mutex>

#include "platform/http_get.h"

namespace cvpn::platform {
namespace {

struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) init = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  bool ok = false;
};

template <typename F>
void bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
}

const Curl& curl() {
  static std::once_flag once;
  static Curl c;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    bind(lib, "curl_global_init", c.global_init);
    bind(lib, "curl_easy_init", c.init);
    bind(lib, "curl_easy_setopt", c.setopt);
    bind(lib, "curl_easy_perform", c.perform);
    bind(lib, "curl_easy_getinfo", c.getinfo);
    bind(lib, "curl_easy_cleanup", c.cleanup);
    // Global set-up is not thread-safe in older libcurl: done once here, under the once flag.
    c.ok = c.global_init && c.init && c.setopt && c.perform && c.getinfo && c.cleanup &&
           c.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return c;
}

struct Sink {
  std::string* body;
  size_t max_bytes;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body->size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // makes the transfer fail
  }
  sink->body->append(data, n);
  return n;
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
    default:
      return std::make_error_code(std::errc::io_error);
  }
}

}  // namespace

std::error_code http_get(const std::string& url, const std::string& agent, size_t max_bytes,
                         long timeout_seconds, std::string& body) {
  body.clear();
  const Curl& c = curl();
  if (!c.ok) return std::make_error_code(std::errc::function_not_supported);
  CURL* h = c.init();
  if (!h) return std::make_error_code(std::errc::not_enough_memory);
  Sink sink{&body, max_bytes};
  c.setopt(h, CURLOPT_URL, url.c_str());
  c.setopt(h, CURLOPT_USERAGENT, agent.c_str());
  c.setopt(h, CURLOPT_PROXY, "");  // direct, whatever the environment says
  c.setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.setopt(h, CURLOPT_TIMEOUT, timeout_seconds);
  c.setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.setopt(h, CURLOPT_MAXREDIRS, 5L);
  c.setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  c.setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = c.perform(h);
  long status = 0;
  c.getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  c.cleanup(h);
  if (sink.too_large) return std::make_error_code(std::errc::file_too_large);
  if (rc != CURLE_OK) return curl_error(rc);
  if (status >= 400) return std::make_error_code(std::errc::protocol_error);
  return {};
}

}  // namespace cvpn::platform
