// Text forms of MAC addresses, sockets and IPv4 addresses.
#pragma once

#include <cstdint>
#include <string>

#include "engine/wire.h"

namespace cvpn {

// "%02X:%02X:%02X:%02X:%02X:%02X" into buf (32 bytes); returns buf.
char* format_mac(const MacAddress& mac, char* buf);
// "a.b.c.d:port", or "XXXX:port" for IPv6, into buf (64 bytes); returns buf (null for null buf).
char* format_sock(const PeerSock& sock, char* buf);
// Dotted text of 4 network-order bytes.
std::string format_ipv4(const uint8_t addr[4]);
// Parses a dotted IPv4 text into network-order bytes; false when it is not one.
bool parse_ipv4(const char* text, uint8_t out[4]);

}  // namespace cvpn
