// One HTTP GET through WinInet: the shared request, its body gathered up to a size and a time.
#include <windows.h>

#include "platform/http_get.h"
#include "platform/win32/http_request.h"

namespace cvpn::platform {

std::error_code http_get(const std::string& url, const std::string& agent, size_t max_bytes,
                         long timeout_seconds, std::string& body) {
  body.clear();
  HttpPost r;
  r.url = url;
  r.agent = agent;
  r.connect_timeout_seconds = r.stall_timeout_seconds = timeout_seconds;
  r.block_bytes = 100000;
  // The whole time-out also bounds a server that trickles its body.
  const ULONGLONG deadline =
      timeout_seconds > 0 ? ::GetTickCount64() + static_cast<ULONGLONG>(timeout_seconds) * 1000 : ~0ull;
  std::error_code stopped;
  std::error_code ec = win32_detail::http_request(L"GET", r, true, [&](std::string_view block, uint64_t) {
    if (block.size() > max_bytes - body.size()) {
      stopped = std::make_error_code(std::errc::file_too_large);
      return false;
    }
    body.append(block);
    if (::GetTickCount64() > deadline) stopped = std::make_error_code(std::errc::timed_out);
    return !stopped;
  });
  if (stopped) ec = stopped;
  if (ec) body.clear();
  return ec;
}

}  // namespace cvpn::platform
