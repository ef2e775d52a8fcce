#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/linux/named_memory_guard.h"

namespace cvpn::platform::detail {
namespace {

constexpr int kSlots = 1024;
constexpr uintptr_t kReserved = 1;  // a slot being filled in

struct Range {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> length{0};
  std::atomic<bool> broken{false};
};
Range ranges[kSlots];

std::mutex install_lock;
struct sigaction previous {};

void on_sigbus(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  if (info && info->si_code > 0) {  // a fault, not a signal someone sent
    auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Range& r : ranges) {
      uintptr_t base = r.base.load(std::memory_order_acquire);
      size_t length = r.length.load(std::memory_order_acquire);
      if (base <= kReserved || at < base || at - base >= length) continue;
      void* p = ::mmap(reinterpret_cast<void*>(base), length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (p != MAP_FAILED) {
        r.broken.store(true);
        errno = saved;
        return;  // the faulting access is made again, on the zero pages
      }
    }
  }
  // Not ours: the handler from before gets it (a fault repeats once this returns; a sent signal
  // is raised again and stays pending until then).
  ::sigaction(SIGBUS, &previous, nullptr);
  if (!info || info->si_code <= 0) ::raise(sig);
  (void)context;
  errno = saved;
}

void install() {
  std::lock_guard<std::mutex> guard(install_lock);
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigbus) return;
  struct sigaction sa {};
  sa.sa_sigaction = on_sigbus;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  previous = current;
  ::sigaction(SIGBUS, &sa, nullptr);
}

}  // namespace

int guard_mapping(void* base, size_t length) {
  install();
  for (int i = 0; i < kSlots; ++i) {
    uintptr_t expected = 0;
    if (!ranges[i].base.compare_exchange_strong(expected, kReserved)) continue;
    ranges[i].length.store(length, std::memory_order_release);
    ranges[i].broken.store(false);
    ranges[i].base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    return i;
  }
  return -1;
}

void unguard_mapping(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  ranges[slot].length.store(0, std::memory_order_release);
  ranges[slot].base.store(0, std::memory_order_release);
}

bool mapping_broken(int slot) { return slot >= 0 && slot < kSlots && ranges[slot].broken.load(); }

}  // namespace cvpn::platform::detail
