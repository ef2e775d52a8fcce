// PostForm through libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "engine/trace.h"
#include "update/progress.h"
#include "update/update_session.h"

namespace cvpn::update {
namespace {

bool CurlReady() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct Transfer {
  UpdateSession* session;
  std::string* out;
  bool report_progress;
  size_t start_size;      // what out held before
  HResult stopped = kOk;  // why the transfer was ended from here
};

// Ends the transfer (a non-zero return) when the status says so.
bool StatusStops(Transfer& t) {
  HResult status = t.session->status.load();
  if (status == kRunning) return false;
  t.stopped = status;
  return true;
}

void ShowProgress(Transfer& t, curl_off_t total) {
  ProgressView* view = t.session->progress;
  if (!t.report_progress || !view || total <= 0) return;
  auto received = static_cast<unsigned long long>(t.out->size() - t.start_size);
  auto all = static_cast<unsigned long long>(total);
  char text[128];
  std::snprintf(text, sizeof text, "Downloading updates ... %llu/%llu KB", received / 1024, all / 1024);
  view->SetProgress(static_cast<int>(std::min<unsigned long long>(100, received * 100 / all)));
  view->SetText(text);
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (StatusStops(t)) return 0;
  if (t.out->size() - t.start_size + n > t.session->limits.max_reply_bytes) {
    t.stopped = kFail;
    return 0;
  }
  t.out->append(data, n);
  t.session->bytes_received += n;
  return n;
}

// Also called while no data arrives, so that a cancel does not wait for the stall time-out.
int OnProgress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (StatusStops(t)) return 1;
  ShowProgress(t, dltotal);
  return 0;
}

// Values go as they are: the server's names need no escaping.
std::string FormBody(const std::vector<FormField>& fields) {
  std::string body;
  for (size_t i = 0; i < fields.size(); ++i) {
    body += fields[i].name + "=" + fields[i].value;
    if (i + 1 < fields.size()) body += '&';
  }
  return body;
}

}  // namespace

HResult PostForm(UpdateSession& session, const std::string& url, const std::vector<FormField>& fields,
                 std::string& out, bool report_progress) {
  if (!CurlReady()) return kFail;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return kFail;
  CURL* c = h.get();
  Transfer t{&session, &out, report_progress, out.size()};
  const std::string body = FormBody(fields);
  curl_slist* headers = nullptr;
  if (!fields.empty()) {
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, ("Content-Length: " + std::to_string(body.size())).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // direct access
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!session.limits.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, session.limits.ca_file.c_str());
  // Sent as "Accept-Encoding: */*"; a reply in an encoding libcurl knows is decoded.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "*/*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, session.limits.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, session.limits.stall_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kTransferBlock));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c);
  long http_status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &http_status);
  if (t.stopped != kOk) return t.stopped;
  if (rc != CURLE_OK) {
    traceEvent(TRACE_WARNING, "update request to %s failed: %s", url.c_str(), curl_easy_strerror(rc));
    return kFail;
  }
  if (http_status >= 400) {
    traceEvent(TRACE_WARNING, "update request to %s answered HTTP %ld", url.c_str(), http_status);
    return kFail;
  }
  return kOk;
}

}  // namespace cvpn::update
