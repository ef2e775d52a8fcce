#include "xml/parser.h"

#include <cstring>

#include "xml/escape.h"

namespace XML3 {

namespace {

// Characters that end an element or attribute name.
bool IsNameStop(char c) {
  return IsXmlSpace(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'';
}

std::string Unescaped(std::string_view s) {
  if (std::memchr(s.data(), '&', s.size()) == nullptr) return std::string(s);
  std::string out;
  AppendUnescaped(out, s);
  return out;
}

// Markup that is cut off inside its opening keyword is unterminated, not malformed.
bool IsCutKeyword(std::string_view rest, std::string_view keyword) {
  return rest.size() < keyword.size() && keyword.substr(0, rest.size()) == rest;
}

}  // namespace

XML_ERROR XMLParser::Run() {
  while (p_ < end_) {
    if (*p_ != '<') {
      const void* lt = std::memchr(p_, '<', Left());
      const char* stop = lt ? static_cast<const char*>(lt) : end_;
      AddText(std::string_view(p_, static_cast<size_t>(stop - p_)));
      p_ = stop;
      continue;
    }
    const XML_ERROR rc = ParseMarkup();
    if (rc != XML_ERROR::OK) return rc;
  }
  if (!open_.empty()) return XML_ERROR::UNTERMINATED;
  return root_seen_ ? XML_ERROR::OK : XML_ERROR::MALFORMED;
}

void XMLParser::SkipSpace() {
  while (p_ < end_ && IsXmlSpace(*p_)) ++p_;
}

std::string_view XMLParser::ReadName() {
  const char* b = p_;
  while (p_ < end_ && !IsNameStop(*p_)) ++p_;
  return {b, static_cast<size_t>(p_ - b)};
}

XML_ERROR XMLParser::ParseMarkup() {
  if (Left() < 2) return XML_ERROR::UNTERMINATED;
  switch (p_[1]) {
    case '?': return ParseQuestionMark();
    case '!': return ParseBang();
    case '/': return ParseEndTag();
    default: return ParseStartTag();
  }
}

// The XML declaration, or a processing instruction, which is skipped.
XML_ERROR XMLParser::ParseQuestionMark() {
  const std::string_view rest = Rest();
  const bool declaration =
      rest.substr(0, 5) == "<?xml" && rest.size() > 5 && (IsXmlSpace(rest[5]) || rest.substr(5, 2) == "?>");
  if (!declaration) {
    const size_t close = rest.find("?>", 2);
    if (close == std::string_view::npos) return XML_ERROR::UNTERMINATED;
    p_ += close + 2;
    return XML_ERROR::OK;
  }
  if (declaration_seen_) return XML_ERROR::DECLARATION_TWICE;
  if (root_seen_) return XML_ERROR::MALFORMED;
  declaration_seen_ = true;
  p_ += 5;
  TagEnd end;
  const XML_ERROR rc = ParseAttributes(true, end);
  XMLHeader& h = doc_.header_;
  for (const auto& v : attrs_) {
    for (const auto& slot : {h.GetVersion(), h.GetEncoding(), h.GetStandalone()})
      if (slot->GetName() == v->GetName()) slot->SetValue(v->GetValue());
  }
  attrs_.clear();
  return rc;
}

XML_ERROR XMLParser::ParseBang() {
  const std::string_view rest = Rest();
  if (rest.substr(0, 4) == "<!--") {
    const size_t close = rest.find("-->", 4);
    if (close == std::string_view::npos) return XML_ERROR::UNTERMINATED;
    AddComment(rest.substr(4, close - 4));
    p_ += close + 3;
    return XML_ERROR::OK;
  }
  if (rest.substr(0, 9) == "<![CDATA[") {
    const size_t close = rest.find("]]>", 9);
    if (close == std::string_view::npos) return XML_ERROR::UNTERMINATED;
    AddCData(rest.substr(9, close - 9));
    p_ += close + 3;
    return XML_ERROR::OK;
  }
  if (rest.substr(0, 9) == "<!DOCTYPE" && rest.size() > 9 && (IsXmlSpace(rest[9]) || rest[9] == '>'))
    return ParseDocType();
  for (std::string_view keyword : {"<!--", "<![CDATA[", "<!DOCTYPE "})
    if (IsCutKeyword(rest, keyword)) return XML_ERROR::UNTERMINATED;
  return XML_ERROR::MALFORMED;
}

// "<!DOCTYPE text>": the text runs to the first ">" outside quotes and an internal subset.
XML_ERROR XMLParser::ParseDocType() {
  if (root_seen_ || doc_.doctype_) return XML_ERROR::MALFORMED;
  p_ += 9;
  SkipSpace();
  const char* b = p_;
  int brackets = 0;
  char quote = 0;
  for (; p_ < end_; ++p_) {
    const char c = *p_;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']' && brackets > 0) {
      --brackets;
    } else if (c == '>' && brackets == 0) {
      doc_.doctype_ = std::make_shared<XMLDocType>(std::string_view(b, static_cast<size_t>(p_ - b)));
      ++p_;
      return XML_ERROR::OK;
    }
  }
  return XML_ERROR::FILE;  // the DOCTYPE ended in the wrong state
}

XML_ERROR XMLParser::ParseStartTag() {
  ++p_;
  const std::string_view name = ReadName();
  if (p_ == end_) return XML_ERROR::UNTERMINATED;
  if (name.empty() || root_closed_) return XML_ERROR::MALFORMED;
  if (open_.size() >= static_cast<size_t>(kMaxDepth)) return XML_ERROR::TOO_DEEP;

  auto e = std::make_shared<XMLElement>();
  e->name_ = Unescaped(name);
  XMLElement* parent = open_.empty() ? nullptr : open_.back();
  if (parent) {
    FlushText(static_cast<int>(parent->children_.size()));
    parent->AdoptChild(e);
  } else {
    root_seen_ = true;
    doc_.root_ = e;
  }
  TagEnd end;
  const XML_ERROR rc = ParseAttributes(false, end);
  e->variables_.assign(std::make_move_iterator(attrs_.begin()), std::make_move_iterator(attrs_.end()));
  attrs_.clear();
  if (rc != XML_ERROR::OK) return rc;
  if (end == TagEnd::kOpen)
    open_.push_back(e.get());
  else if (!parent)
    root_closed_ = true;
  return XML_ERROR::OK;
}

XML_ERROR XMLParser::ParseAttributes(bool declaration, TagEnd& end) {
  for (;;) {
    SkipSpace();
    if (p_ == end_) return XML_ERROR::UNTERMINATED;
    const char c = *p_;
    if (declaration ? c == '?' : (c == '/' || c == '>')) {
      if (c == '>') {
        ++p_;
        end = TagEnd::kOpen;
        return XML_ERROR::OK;
      }
      if (Left() < 2) return XML_ERROR::UNTERMINATED;
      if (p_[1] != '>') return XML_ERROR::MALFORMED;
      p_ += 2;
      end = TagEnd::kEmpty;
      return XML_ERROR::OK;
    }
    const std::string_view name = ReadName();
    if (name.empty()) return XML_ERROR::MALFORMED;
    SkipSpace();
    if (p_ == end_) return XML_ERROR::UNTERMINATED;
    if (*p_ != '=') return XML_ERROR::MALFORMED;
    ++p_;
    SkipSpace();
    if (p_ == end_) return XML_ERROR::UNTERMINATED;
    if (*p_ != '"') return XML_ERROR::MALFORMED;  // only double-quoted values
    ++p_;
    const void* quote = std::memchr(p_, '"', Left());
    if (!quote) return XML_ERROR::UNTERMINATED;
    const std::string_view value(p_, static_cast<size_t>(static_cast<const char*>(quote) - p_));
    attrs_.push_back(std::make_shared<XMLVariable>(Unescaped(name), Unescaped(value)));
    p_ = static_cast<const char*>(quote) + 1;
  }
}

XML_ERROR XMLParser::ParseEndTag() {
  p_ += 2;
  const std::string_view name = ReadName();
  SkipSpace();
  if (p_ == end_) return XML_ERROR::UNTERMINATED;
  if (*p_ != '>' || open_.empty() || open_.back()->name_ != Unescaped(name)) return XML_ERROR::MALFORMED;
  ++p_;
  XMLElement* e = open_.back();
  // Comments and CDATA met since the last child stand after it.
  const int n = static_cast<int>(e->children_.size());
  for (auto it = e->comments_.rbegin(); it != e->comments_.rend() && (*it)->GetPosition() == n; ++it)
    (*it)->SetPosition(-1);
  for (auto it = e->cdatas_.rbegin(); it != e->cdatas_.rend() && (*it)->GetPosition() == n; ++it)
    (*it)->SetPosition(-1);
  FlushText(-1);
  open_.pop_back();
  if (open_.empty()) root_closed_ = true;
  return XML_ERROR::OK;
}

// Comments and CDATA take the index of the next child; the end tag moves them after the last.
void XMLParser::AddComment(std::string_view body) {
  if (open_.empty()) {
    doc_.AddComment(body);
    return;
  }
  XMLElement* e = open_.back();
  e->AddComment(body, static_cast<int>(e->children_.size()));
}

void XMLParser::AddCData(std::string_view body) {
  if (open_.empty()) return;  // no place for it outside the root
  XMLElement* e = open_.back();
  e->AddCData(body, static_cast<int>(e->children_.size()));
}

// Runs of text before one child (split only by comments or CDATA) make one item: the layout
// writes one item per line, so separate items could not be told apart when read back.
void XMLParser::AddText(std::string_view run) {
  if (open_.empty()) return;  // text outside the root has no place in the document
  if (pending_text_.empty()) {
    size_t i = 0;
    while (i < run.size() && IsXmlSpace(run[i])) ++i;
    run.remove_prefix(i);
  }
  pending_text_.append(run);
}

void XMLParser::FlushText(int position) {
  if (pending_text_.empty()) return;
  const std::string_view text = TrimXmlSpace(pending_text_);
  if (!text.empty()) open_.back()->AddContent(Unescaped(text), position);
  pending_text_.clear();
}

}  // namespace XML3
