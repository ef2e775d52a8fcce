/*
 * Small helpers the dialog flows use to reach a section's field in an option document, read and
 * write its attributes, and parse a port or an IPv4 address the user typed.
 */
#include "ui/option_documents.h"

#include <cctype>
#include <cstdlib>

namespace cvpn::ui {

XML3::XMLElement& Field(XML3::XML& document, const char* section, const char* field) {
  return (*document.GetRootElement())[section][field];
}

// A missing attribute reads as an empty string, the same as an empty value.
std::string Attr(XML3::XMLElement& element, const char* name) {
  XML3::XMLVariablePtr v = element.GetVariable(name);
  return v ? v->GetValue() : std::string();
}

void SetAttr(XML3::XMLElement& element, const char* name, const std::string& value) {
  element.vv(name).SetValue(value);
}

// Leading spaces are skipped, and the first remaining character must be a digit. strtoul then
// stops at the first non-digit, so " 8080x" gives 8080 and "x80" gives none.
std::optional<unsigned> ParsePort(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  return static_cast<unsigned>(std::strtoul(text.c_str() + i, nullptr, 10));
}

std::optional<std::array<uint8_t, 4>> ParseIpv4(const std::string& text) {
  std::array<uint8_t, 4> bytes{};
  size_t pos = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0 && (pos >= text.size() || text[pos++] != '.')) return std::nullopt;
    unsigned value = 0;
    size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return bytes;
}

}  // namespace cvpn::ui
