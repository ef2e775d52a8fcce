// Process-wide facts about the virtual LAN that several threads share: the DHCP server's
// leases and network, and this machine's own adapter address. Each is guarded internally.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace cvpn {

struct DhcpLease {
  uint32_t stamp = 0;  // offered: tick of the offer; bound: consecutive failed pings
  uint32_t state = 0;  // 0 free, 1 offered, 2 bound
  uint8_t chaddr[16] = {};
};

inline constexpr uint32_t kLeaseFree = 0;
inline constexpr uint32_t kLeaseOffered = 1;
inline constexpr uint32_t kLeaseBound = 2;

// 255 entries indexed by host number; kept across server restarts.
class DhcpLeases {
 public:
  static constexpr size_t kEntries = 255;
  using Table = std::array<DhcpLease, kEntries>;

  Table snapshot() const {
    std::lock_guard lock(mu_);
    return table_;
  }
  // Runs f(Table&) under the table's lock.
  template <class F>
  auto update(F&& f) {
    std::lock_guard lock(mu_);
    return f(table_);
  }
  void clear() {
    std::lock_guard lock(mu_);
    table_ = Table{};
  }

 private:
  mutable std::mutex mu_;
  Table table_{};
};

// Four bytes a.b.c.0 of the DHCP network (10.20.30.0 unless a DHCP start names another).
class Ipv4Network {
 public:
  std::array<uint8_t, 4> get() const {
    uint32_t v = v_.load(std::memory_order_relaxed);
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  void set(const std::array<uint8_t, 4>& a) {
    v_.store(uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3],
             std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> v_{(10u << 24) | (20u << 16) | (30u << 8)};
};

struct LocalAdapterInfo {
  std::vector<uint8_t> hardware_address;  // 6 bytes when known
  std::string ipv4;                       // dotted text
};

class LocalAdapterCell {
 public:
  LocalAdapterInfo get() const {
    std::lock_guard lock(mu_);
    return info_;
  }
  void set(LocalAdapterInfo info) {
    std::lock_guard lock(mu_);
    info_ = std::move(info);
  }

 private:
  mutable std::mutex mu_;
  LocalAdapterInfo info_;
};

extern DhcpLeases DhcpLeaseTable;
extern Ipv4Network DhcpNetwork;
extern LocalAdapterCell LocalAdapterAddress;

}  // namespace cvpn
