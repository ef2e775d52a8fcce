/*
 * Converts MAC addresses, peer sockets and IPv4 addresses between binary and text. Each function
 * stands alone and shares no state with the others.
 */
#include "engine/text.h"

#include <cstdio>
#include <cstring>

namespace cvpn {

char* format_mac(const MacAddress& mac, char* buf) {
  std::snprintf(buf, 32, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

char* format_sock(const PeerSock& sock, char* buf) {
  if (!buf) return nullptr;
  std::memset(buf, 0, 64);
  if (sock.family == kAfInet6)
    std::snprintf(buf, 64, "XXXX:%hu", sock.port);
  else
    std::snprintf(buf, 64, "%hu.%hu.%hu.%hu:%hu", static_cast<unsigned short>(sock.addr[0]),
                  static_cast<unsigned short>(sock.addr[1]), static_cast<unsigned short>(sock.addr[2]),
                  static_cast<unsigned short>(sock.addr[3]), sock.port);
  return buf;
}

std::string format_ipv4(const uint8_t addr[4]) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
  return buf;
}

bool parse_ipv4(const char* text, uint8_t out[4]) {
  if (!text) return false;
  unsigned v[4];
  char tail;
  if (std::sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (v[i] > 255) return false;
    out[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

}  // namespace cvpn
