// The machine's interface addresses through getifaddrs: link-layer entries give the hardware
// addresses, inet and inet6 entries the unicast addresses.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>

#include <cstring>

#include "platform/tap_admin.h"

namespace cvpn::platform {

namespace {

// Finds the entry by name or appends one, so the list keeps the order in which each name first
// appears; loopback comes from the first record seen.
InterfaceAddresses& entry_for(std::vector<InterfaceAddresses>& list, const ifaddrs* ifa) {
  for (auto& e : list)
    if (e.name == ifa->ifa_name) return e;
  InterfaceAddresses& e = list.emplace_back();
  e.name = ifa->ifa_name;
  e.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
  return e;
}

}  // namespace

std::vector<InterfaceAddresses> list_interface_addresses(std::error_code& err) {
  err.clear();
  std::vector<InterfaceAddresses> list;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) {
    err = std::error_code(errno, std::system_category());
    // On failure the list is empty and err is set.
    return list;
  }
  for (const ifaddrs* ifa = all; ifa; ifa = ifa->ifa_next) {
    const sockaddr* sa = ifa->ifa_addr;
    if (!sa) continue;
    // A link-layer record with no hardware address adds nothing, so an interface appears only once
    // it has a hardware address or an IP address.
    if (sa->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
      if (ll->sll_halen > 0)
        entry_for(list, ifa).hardware_address.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
    IpAddress a;
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      a.family = 4;
      // Only the first four bytes are filled for IPv4.
      std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      a.family = 6;
      std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    // Numeric text of the address; a zone ("%eth0") that IPv6 link-local text carries is cut.
    socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // An address whose text cannot be formed is skipped.
    if (::getnameinfo(sa, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    // For example fe80::1%eth0 becomes fe80::1.
    if (char* zone = std::strchr(text, '%')) *zone = 0;
    a.text = text;
    entry_for(list, ifa).addresses.push_back(std::move(a));
  }
  ::freeifaddrs(all);
  return list;
}

}  // namespace cvpn::platform
