#include "engine/edge_resolve.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/engine_control.h"
#include "engine/text.h"
#include "platform/event.h"
#include "platform/socket.h"

namespace cvpn {

namespace {
// What the helper thread and the waiting edge share; the helper holds it alive as long as it
// runs, so the edge may leave at any time.
struct Lookup {
  platform::Event done{platform::Event::Reset::Manual};
  std::mutex mu;
  bool ok = false;
  uint8_t address[4] = {};
};
}  // namespace

EdgeLookup resolve_for_edge(const std::string& host, uint8_t out[4], int limit_ms) {
  if (parse_ipv4(host.c_str(), out)) return EdgeLookup::resolved;
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    uint8_t a[4];
    bool ok = platform::resolve_ipv4(host, a);
    {
      std::lock_guard lock(lookup->mu);
      lookup->ok = ok;
      std::memcpy(lookup->address, a, 4);
    }
    lookup->done.set();
  }).detach();

  platform::Waitable items[2] = {platform::Waitable::of(lookup->done),
                                 platform::Waitable::of(ClientStopEvent)};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    if (ClientRunState.load() != kClientRun) return EdgeLookup::stopped;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return EdgeLookup::failed;
    int which = platform::wait_any(items, static_cast<int>(left.count()));
    // A stop request sets the event before it changes the run state: the event alone says stop.
    if (which == 1) return EdgeLookup::stopped;
    if (which == platform::kWaitFailed) return EdgeLookup::failed;
    if (which == 0) {
      std::lock_guard lock(lookup->mu);
      if (!lookup->ok) return EdgeLookup::failed;
      std::memcpy(out, lookup->address, 4);
      return EdgeLookup::resolved;
    }
  }
}

}  // namespace cvpn
