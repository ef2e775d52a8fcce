// PostForm over the system's HTTP client: the form body, the size limit, cancellation and the
// progress shown.
#include <algorithm>
#include <cstdio>

#include "engine/trace.h"
#include "platform/http_post.h"
#include "update/progress.h"
#include "update/update_session.h"

namespace cvpn::update {
namespace {

// Values go as they are: the server's names need no escaping.
std::string FormBody(const std::vector<FormField>& fields) {
  std::string body;
  for (size_t i = 0; i < fields.size(); ++i) {
    body += fields[i].name + "=" + fields[i].value;
    if (i + 1 < fields.size()) body += '&';
  }
  return body;
}

void ShowProgress(ProgressView* view, uint64_t received, uint64_t total) {
  if (!view || total == 0) return;
  char text[128];
  std::snprintf(text, sizeof text, "Downloading updates ... %llu/%llu KB",
                static_cast<unsigned long long>(received / 1024),
                static_cast<unsigned long long>(total / 1024));
  view->SetProgress(static_cast<int>(std::min<uint64_t>(100, received * 100 / total)));
  view->SetText(text);
}

}  // namespace

HResult PostForm(UpdateSession& session, const std::string& url, const std::vector<FormField>& fields,
                 std::string& out, bool report_progress) {
  platform::HttpPost request;
  request.url = url;
  request.agent = kUserAgent;
  request.content_type = "application/x-www-form-urlencoded";
  request.body = FormBody(fields);
  request.connect_timeout_seconds = session.limits.connect_timeout_seconds;
  request.stall_timeout_seconds = session.limits.stall_timeout_seconds;
  request.ca_file = session.limits.ca_file;
  request.block_bytes = kTransferBlock;
  const size_t start = out.size();
  HResult stopped = kOk;  // why the transfer was ended from here
  std::error_code ec = platform::http_post(request, [&](std::string_view block, uint64_t total) {
    HResult status = session.status.load();
    if (status != kRunning) {
      stopped = status;
      return false;
    }
    if (out.size() - start + block.size() > session.limits.max_reply_bytes) {
      stopped = kFail;
      return false;
    }
    out.append(block);
    session.bytes_received += block.size();
    if (report_progress) ShowProgress(session.progress, out.size() - start, total);
    return true;
  });
  if (stopped != kOk) return stopped;
  // A cancel while the system waited for data ends in that wait's failure: it is still a cancel.
  if (ec && session.status.load() != kRunning) return session.status.load();
  if (ec == std::errc::protocol_error) {
    traceEvent(TRACE_WARNING, "update request to %s answered an HTTP error", url.c_str());
    return kFail;
  }
  if (ec) {
    traceEvent(TRACE_WARNING, "update request to %s failed: %s", url.c_str(), ec.message().c_str());
    return kFail;
  }
  return kOk;
}

}  // namespace cvpn::update
