// The leaf node classes: text items, attributes, comments, CDATA, DOCTYPE and the declaration.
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
  // strtol with base 0 reads exactly what "%i" reads: optional whitespace and sign, then
  // hexadecimal after "0x", octal after "0", decimal otherwise. Like sscanf on this platform,
  // a value beyond int keeps its low 32 bits.
  const char* begin = value_.c_str();
  char* end = nullptr;
  const long v = std::strtol(begin, &end, 0);
  if (end == begin) return def;
  return static_cast<int>(v);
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
