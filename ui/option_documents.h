// The option documents of the actions: templates, field access and value parsing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "xml/xml.h"

namespace cvpn::ui {

inline constexpr char kServerTemplate[] =
    "\n<root>\n\t<server n=\"Server options\" >\n\t\t<ip n=\"Interface\" />\n\t\t<port n=\"UDP Port\" "
    "a=\"7654\" "
    "/>\n\t</server>\n</root>\n";
inline constexpr char kClientTemplate[] =
    "\n<root>\n\t<server n=\"Client options\" >\n\t\t<name n=\"Name\" a=\"\"  />\n\t\t<ip n=\"Server Host\" "
    "a=\"\" "
    "v=\"\" />\n\t\t<port n=\"Server Port\" a=\"7654\" />\n\t\t<mip n=\"IP\" a=\"DHCP\" />\n\t\t<lan n=\"LAN "
    "Name\" "
    "a=\"VirtualLan\" />\n\t\t<password n=\"Password\" a=\"\" />\n\t</server>\n</root>\n";
inline constexpr char kDhcpTemplate[] =
    "\n<root>\n\t<dhcp n=\"DHCP server\" >\n\t\t<type n=\"IP\"  a=\"\" />\n\t</dhcp>\n</root>\n";

// The field element section/field of a parsed option document.
XML3::XMLElement& Field(XML3::XML& document, const char* section, const char* field);
// An attribute's text; empty when missing.
std::string Attr(XML3::XMLElement& element, const char* name);
void SetAttr(XML3::XMLElement& element, const char* name, const std::string& value);

// A decimal port number; none when the text does not start with one.
std::optional<unsigned> ParsePort(const std::string& text);
// A dotted IPv4 address.
std::optional<std::array<uint8_t, 4>> ParseIpv4(const std::string& text);

}  // namespace cvpn::ui
