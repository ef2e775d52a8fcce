// The machine's interface addresses through IP Helper's GetAdaptersAddresses. An interface is
// named by its connection name, as the adapters of tap_admin are.
#include <winsock2.h>
// Winsock 2 comes before windows.h, windows.h before IP Helper.
#include <windows.h>
#include <ws2tcpip.h>
//
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/tap_admin.h"
#include "platform/win32/wide.h"

namespace cvpn::platform {

std::vector<InterfaceAddresses> list_interface_addresses(std::error_code& err) {
  err.clear();
  std::vector<InterfaceAddresses> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf(16384);
  ULONG size = static_cast<ULONG>(buf.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the call: a few attempts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
    buf.resize(size);
  }
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) {
    err = std::error_code(static_cast<int>(rc), std::system_category());
    return out;
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    InterfaceAddresses entry;
    entry.name = a->FriendlyName ? win32_detail::narrow(a->FriendlyName) : std::string(a->AdapterName);
    entry.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    entry.hardware_address.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      IpAddress ip;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ip.family = 4;
        std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ip.family = 6;
        std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
      } else {
        continue;
      }
      // The numeric text of either family; a link-local address's "%zone" is not part of it.
      const socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (::getnameinfo(sa, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      if (char* zone = std::strchr(text, '%')) *zone = '\0';
      ip.text = text;
      entry.addresses.push_back(ip);
    }
    if (!entry.addresses.empty() || !entry.hardware_address.empty()) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace cvpn::platform
