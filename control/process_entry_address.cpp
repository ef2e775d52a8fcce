// The external address query: the public IPv4 address of this machine as a deployment-owned
// endpoint sees it, for the server line of the status text.
#include <cstdlib>
#include <mutex>
#include <thread>

#include "control/process_entry.h"
#include "engine/text.h"
#include "engine/trace.h"
#include "platform/http_get.h"

#ifndef CVPN_ADDRESS_URL_DEFAULT
#define CVPN_ADDRESS_URL_DEFAULT ""  // the deployment sets its endpoint at build time
#endif

namespace cvpn::control {
namespace {

constexpr size_t kMaxAnswerBytes = 1000;  // an address is a few bytes; anything longer is not one
constexpr long kQueryTimeoutSeconds = 10;

// Never destroyed: the query thread may still run while the process ends.
struct Cache {
  std::mutex mu;
  std::string address;
};
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

bool IsIpv4(const std::string& text) {
  uint8_t bytes[4];
  return !text.empty() && parse_ipv4(text.c_str(), bytes);
}

}  // namespace

std::string ExternalAddressEndpoint() {
  const char* url = std::getenv("CVPN_ADDRESS_URL");
  return url && *url ? url : CVPN_ADDRESS_URL_DEFAULT;
}

std::string ExternalAddress() {
  Cache& c = cache();
  // Held across the query: a second caller waits for its answer instead of asking again.
  std::lock_guard lock(c.mu);
  if (IsIpv4(c.address)) return c.address;
  std::string url = ExternalAddressEndpoint();
  if (url.empty()) return {};
  std::string body;
  if (std::error_code ec =
          platform::http_get(url, "Corvane VPN", kMaxAnswerBytes, kQueryTimeoutSeconds, body)) {
    traceEvent(TRACE_WARNING, "external address query to %s failed: %s", url.c_str(), ec.message().c_str());
    return {};
  }
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  c.address = body;
  return c.address;
}

void StartExternalAddressQuery() {
  if (ExternalAddressEndpoint().empty()) return;
  std::thread([] { ExternalAddress(); }).detach();
}

}  // namespace cvpn::control
