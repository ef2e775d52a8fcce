// The leaf node classes: text items, attributes, comments, CDATA, DOCTYPE and the declaration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "xml/escape.h"
#include "xml/xml.h"

namespace XML3 {

const char* XMLException::what() const noexcept {
  switch (code_) {
    case XML_ERROR::NO_CHILD:
      return "XML element has no such child";
    default:
      return "XML error";
  }
}

void XMLContent::Serialize(std::string& out, bool raw) const {
  if (raw)
    out.append(value_);
  else
    AppendEscaped(out, value_);
}

std::string XMLContent::Serialize(bool raw) const {
  std::string out;
  Serialize(out, raw);
  return out;
}

void XMLVariable::Serialize(std::string& out, bool raw) const {
  if (raw) {
    out.append(name_);
  } else {
    AppendEscaped(out, name_);
  }
  out.append("=\"");
  XMLContent::Serialize(out, raw);
  out.push_back('"');
}

void XMLVariable::SetValueInt(int value) {
  char buf[16];
  SetValue(std::string_view(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%i", value))));
}

void XMLVariable::SetValueUInt(unsigned int value) {
  char buf[16];
  SetValue(std::string_view(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%u", value))));
}

int XMLVariable::GetValueInt(int def) const {
  // What "%i" reads: optional whitespace and sign, then hexadecimal after "0x" (a "0x" without a
  // hex digit reads as 0), octal after "0", decimal otherwise. The number saturates at 64 bits,
  // as strtol does where long has 64 bits, and keeps its low 32 bits; the same on every system,
  // whatever the width of long.
  const char* p = value_.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  auto digit = [](char c, int base) -> int {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    return d < base ? d : -1;
  };
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit(p[2], 16) >= 0) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  if (digit(*p, base) < 0) return def;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (int d; (d = digit(*p, base)) >= 0; ++p)
    v = v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base) ? limit : v * base + d;
  if (negative) v = ~v + 1;
  return static_cast<int>(static_cast<uint32_t>(v));
}

void XMLComment::Serialize(std::string& out, bool) const {
  out.append("<!--");
  out.append(value_);
  out.append("-->");
}

void XMLCData::Serialize(std::string& out, bool) const {
  out.append("<![CDATA[");
  out.append(value_);
  out.append("]]>");
}

void XMLDocType::Serialize(std::string& out, bool) const {
  out.append("<!DOCTYPE ");
  out.append(value_);
  out.push_back('>');
}

XMLHeader::XMLHeader()
    : version_(std::make_shared<XMLVariable>("version", "1.0")),
      encoding_(std::make_shared<XMLVariable>("encoding", "UTF-8")),
      standalone_(std::make_shared<XMLVariable>("standalone", "yes")) {}

void XMLHeader::Reset() {
  version_->SetName("version");
  version_->SetValue("1.0");
  encoding_->SetName("encoding");
  encoding_->SetValue("UTF-8");
  standalone_->SetName("standalone");
  standalone_->SetValue("yes");
}

void XMLHeader::Serialize(std::string& out) const {
  out.append("<?xml ");
  for (const auto* v : {&version_, &encoding_, &standalone_}) {
    (*v)->Serialize(out);
    out.push_back(' ');
  }
  out.append("?>");
}

}  // namespace XML3
