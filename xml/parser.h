// The single-pass parser behind XML::Parse. Iterative: open elements are kept on an explicit
// stack limited to kMaxDepth, so hostile input can neither exhaust the call stack nor make the
// parser read past the given length.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "xml/xml.h"

namespace XML3 {

class VariableBlock;

class XMLParser {
 public:
  // A name or value as it stands in the text; entities tells whether it holds an "&".
  struct RawText {
    std::string_view text;
    bool entities = false;
  };

  // Parses into doc, which must be freshly reset. text need not be NUL-terminated.
  XMLParser(XML& doc, std::string_view text) : doc_(doc), p_(text.data()), end_(text.data() + text.size()) {}
  XML_ERROR Run();

 private:
  enum class TagEnd { kOpen, kEmpty };

  XML_ERROR ParseMarkup();
  XML_ERROR ParseQuestionMark();
  XML_ERROR ParseBang();
  XML_ERROR ParseDocType();
  XML_ERROR ParseStartTag();
  XML_ERROR ParseEndTag();
  // Reads attributes up to ">" or "/>" (or "?>" for the declaration) into attrs_.
  XML_ERROR ParseAttributes(bool declaration, TagEnd& end);
  // Moves attrs_ into the element: one allocation holds all of them.
  void TakeAttributes(XMLElement& e);
  void AddComment(std::string_view body);
  void AddCData(std::string_view body);
  void AddText(std::string_view run);
  void FlushText(int position);

  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  std::string_view Rest() const { return {p_, Left()}; }
  void SkipSpace();
  RawText ReadName();

  XML& doc_;
  const char* p_;
  const char* end_;
  std::vector<XMLElement*> open_;  // open elements, the root first
  bool root_seen_ = false;
  bool root_closed_ = false;
  bool declaration_seen_ = false;
  std::string pending_text_;  // raw text runs of the innermost open element since its last child
  std::vector<std::pair<RawText, RawText>> attrs_;  // names and values of the current tag
  std::shared_ptr<VariableBlock> block_;            // where the next attributes are made
};

}  // namespace XML3
