#include "xml/parser.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "xml/escape.h"
#include "xml/variable_block.h"

namespace XML3 {

namespace {

// Characters that end an element or attribute name (1), and the start of an entity (2).
struct NameChars {
  unsigned char kind[256] = {};
  constexpr NameChars() {
    for (unsigned char c : {' ', '\t', '\r', '\n', '/', '>', '<', '=', '"', '\''}) kind[c] = 1;
    kind[static_cast<unsigned char>('&')] = 2;
  }
};
constexpr NameChars kNameChars;

void Assign(std::string& out, XMLParser::RawText raw) {
  if (!raw.entities) {
    // Constructing and moving is much cheaper than assign()'s general replace path.
    out = std::string(raw.text.data(), raw.text.size());
    return;
  }
  out.clear();
  AppendUnescaped(out, raw.text);
}

// The first '"' in [p, end) (end when none), noting whether an '&' comes before it. Words
// without a quote are checked eight bytes at a time (an '&' flag there is always exact).
const char* FindQuote(const char* p, const char* end, bool& entities) {
  uint64_t amps = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t quote = MatchBytes(w, '"');
    const uint64_t amp = MatchBytes(w, '&');
    if (quote) break;  // the last word byte by byte: no byte-order assumptions
    amps |= amp;
  }
  entities |= amps != 0;
  for (; p < end && *p != '"'; ++p) entities |= *p == '&';
  return p;
}

std::string Unescaped(XMLParser::RawText raw) {
  std::string out;
  Assign(out, raw);
  return out;
}

std::string Unescaped(std::string_view s) { return Unescaped({s, s.find('&') != std::string_view::npos}); }

// Markup that is cut off inside its opening keyword is unterminated, not malformed.
bool IsCutKeyword(std::string_view rest, std::string_view keyword) {
  return rest.size() < keyword.size() && keyword.substr(0, rest.size()) == rest;
}

}  // namespace

XML_ERROR XMLParser::Run() {
  while (p_ < end_) {
    if (pending_text_.empty()) {
      SkipSpace();  // the layout's line ends and indentation
      if (p_ == end_) break;
    }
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

// The scanning loops work on local pointers: a char read may alias the members, so loops over
// p_ itself would reload it on every character.
void XMLParser::SkipSpace() {
  const char* p = p_;
  while (p < end_ && IsXmlSpace(*p)) ++p;
  p_ = p;
}

XMLParser::RawText XMLParser::ReadName() {
  const char* const b = p_;
  const char* const end = end_;
  const char* p = b;
  unsigned char seen = 0;
  for (; p < end; ++p) {
    const unsigned char kind = kNameChars.kind[static_cast<unsigned char>(*p)];
    if (kind == 1) break;
    seen |= kind;
  }
  p_ = p;
  return {std::string_view(b, static_cast<size_t>(p - b)), seen != 0};
}

XML_ERROR XMLParser::ParseMarkup() {
  if (Left() < 2) return XML_ERROR::UNTERMINATED;
  switch (p_[1]) {
    case '?':
      return ParseQuestionMark();
    case '!':
      return ParseBang();
    case '/':
      return ParseEndTag();
    default:
      return ParseStartTag();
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
  for (const auto& [name, value] : attrs_) {
    for (const auto& slot : {h.GetVersion(), h.GetEncoding(), h.GetStandalone()})
      if (slot->GetName() == Unescaped(name)) Assign(slot->value_, value);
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
  const RawText name = ReadName();
  if (p_ == end_) return XML_ERROR::UNTERMINATED;
  if (name.text.empty() || root_closed_) return XML_ERROR::MALFORMED;
  if (open_.size() >= static_cast<size_t>(kMaxDepth)) return XML_ERROR::TOO_DEEP;

  auto made = std::make_shared<XMLElement>();
  XMLElement* e = made.get();  // owned by its parent (or the document) from here on
  Assign(e->name_, name);
  XMLElement* parent = open_.empty() ? nullptr : open_.back();
  if (parent) {
    FlushText(static_cast<int>(parent->children_.size()));
    parent->AdoptChild(std::move(made));
  } else {
    root_seen_ = true;
    doc_.root_ = std::move(made);
  }
  TagEnd end;
  const XML_ERROR rc = ParseAttributes(false, end);
  TakeAttributes(*e);
  if (rc != XML_ERROR::OK) return rc;
  if (end == TagEnd::kOpen)
    open_.push_back(e);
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
    const RawText name = ReadName();
    if (name.text.empty()) return XML_ERROR::MALFORMED;
    SkipSpace();
    if (p_ == end_) return XML_ERROR::UNTERMINATED;
    if (*p_ != '=') return XML_ERROR::MALFORMED;
    ++p_;
    SkipSpace();
    if (p_ == end_) return XML_ERROR::UNTERMINATED;
    if (*p_ != '"') return XML_ERROR::MALFORMED;  // only double-quoted values
    ++p_;
    bool entities = false;
    const char* q = FindQuote(p_, end_, entities);
    if (q == end_) return XML_ERROR::UNTERMINATED;
    attrs_.emplace_back(name, RawText{std::string_view(p_, static_cast<size_t>(q - p_)), entities});
    p_ = q + 1;
  }
}

void XMLParser::TakeAttributes(XMLElement& e) {
  const size_t n = attrs_.size();
  if (n == 0) return;
  // Blocks are shared by many tags, and the attributes of one tag stand side by side.
  if (!block_ || block_->room() < n) {
    const size_t grown = block_ ? std::min<size_t>(block_->capacity() * 2, 256) : 8;
    block_ = std::make_shared<VariableBlock>(std::max(n, grown));
  }
  XMLVariable* first = nullptr;
  for (const auto& [name, value] : attrs_) {
    XMLVariable* v = name.entities || value.entities ? block_->Make(Unescaped(name), Unescaped(value))
                                                     : block_->Make(name.text, value.text);
    if (!first) first = v;
  }
  e.parsed_ = XMLVariablePtr(block_, first);
  e.parsed_count_ = n;
  attrs_.clear();
}

XML_ERROR XMLParser::ParseEndTag() {
  p_ += 2;
  const RawText name = ReadName();
  SkipSpace();
  if (p_ == end_) return XML_ERROR::UNTERMINATED;
  if (*p_ != '>' || open_.empty()) return XML_ERROR::MALFORMED;
  if (name.entities ? open_.back()->name_ != Unescaped(name) : open_.back()->name_ != name.text)
    return XML_ERROR::MALFORMED;
  ++p_;
  XMLElement* e = open_.back();
  // Comments and CDATA met since the last child stand after it.
  const int n = static_cast<int>(e->children_.size());
  auto after_last = [n](const auto& list) {
    for (auto it = list.rbegin(); it != list.rend() && (*it)->GetPosition() == n; ++it)
      (*it)->SetPosition(-1);
  };
  after_last(e->GetComments());
  after_last(e->GetCDatas());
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
