// The fixed output layout: CR LF line ends, one tab of indentation per depth, the two forms of
// empty elements, and text, comment and CDATA items written at their positions.
#include <algorithm>

#include "xml/escape.h"
#include "xml/xml.h"

namespace XML3 {

namespace {

constexpr std::string_view kNewLine = "\r\n";

// One element being written: its children are written one by one, each preceded by the items
// positioned at its index.
struct Frame {
  const XMLElement* e;
  int depth;
  size_t child = 0;
  // Items by effective position (0..children; children means "after the last child"); within
  // one position: text contents, then comments, then CDATA, each in insertion order.
  std::vector<std::pair<size_t, const XMLContent*>> items;
  size_t item = 0;
};

bool HasItems(const XMLElement& e) {
  return !e.GetContents().empty() || !e.GetComments().empty() || !e.GetCDatas().empty();
}

void CollectItems(Frame& f) {
  const XMLElement& e = *f.e;
  const size_t n = e.GetChildrenNum();
  auto add = [&](const auto& list) {
    for (const auto& item : list) {
      const int p = item->GetPosition();
      f.items.emplace_back(p >= 0 && static_cast<size_t>(p) < n ? static_cast<size_t>(p) : n, item.get());
    }
  };
  add(e.GetContents());
  add(e.GetComments());
  add(e.GetCDatas());
  std::stable_sort(f.items.begin(), f.items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

void WriteIndent(std::string& out, int depth) { out.append(static_cast<size_t>(depth), '\t'); }

// Writes the items positioned at index; after the last child their text is trimmed.
void WriteItems(std::string& out, Frame& f, size_t index, bool trim) {
  while (f.item < f.items.size() && f.items[f.item].first == index) {
    WriteIndent(out, f.depth);
    const size_t start = out.size();
    f.items[f.item++].second->Serialize(out);
    if (trim) {
      const std::string_view written(out.data() + start, out.size() - start);
      const std::string_view kept = TrimXmlSpace(written);
      const size_t lead = static_cast<size_t>(kept.data() - written.data());
      out.resize(start + lead + kept.size());
      out.erase(start, lead);
    }
    out.append(kNewLine);
  }
}

// Writes the start tag, or the whole element when it has nothing inside; true when the element
// still needs its inside and end tag written.
bool WriteStartTag(std::string& out, const XMLElement& e, int depth) {
  WriteIndent(out, depth);
  out.push_back('<');
  AppendEscaped(out, e.GetElementName());
  const bool inside = e.GetChildrenNum() > 0 || HasItems(e);
  const size_t vars = e.GetVariablesNum();
  if (vars == 0 && !inside) {
    out.append(" />");
    out.append(kNewLine);
    return false;
  }
  for (size_t i = 0; i < vars; ++i) {
    out.push_back(' ');
    e.GetVariableRef(i).Serialize(out);
  }
  out.append(inside ? ">" : "/>");
  out.append(kNewLine);
  return inside;
}

void WriteEndTag(std::string& out, const XMLElement& e, int depth) {
  WriteIndent(out, depth);
  out.append("</");
  AppendEscaped(out, e.GetElementName());
  out.push_back('>');
  out.append(kNewLine);
}

}  // namespace

void XMLElement::Serialize(std::string& out, int depth) const {
  // An explicit stack instead of recursion: the depth of a tree built in code is not bounded.
  std::vector<Frame> stack;
  auto open = [&](const XMLElement& e, int d) {
    if (!WriteStartTag(out, e, d)) return;
    stack.push_back(Frame{&e, d, 0, {}, 0});
    if (HasItems(e)) CollectItems(stack.back());
  };
  open(*this, depth);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const size_t n = f.e->GetChildrenNum();
    if (f.child < n) {
      WriteItems(out, f, f.child, false);
      const XMLElement& child = *f.e->GetChildren()[f.child++];
      open(child, f.depth + 1);  // may reallocate the stack: f is not used after this
      continue;
    }
    WriteItems(out, f, n, true);
    WriteEndTag(out, *f.e, f.depth);
    stack.pop_back();
  }
}

std::string XMLElement::Serialize() const {
  std::string out;
  Serialize(out, 0);
  return out;
}

void XML::Serialize(std::string& out) const {
  out.reserve(out.size() + 100000);
  header_.Serialize(out);
  out.append(kNewLine);
  if (doctype_) {
    doctype_->Serialize(out);
    out.append(kNewLine);
  }
  for (const auto& c : comments_) {
    c->Serialize(out);
    out.append(kNewLine);
  }
  if (root_) root_->Serialize(out, 0);
}

std::string XML::Serialize() const {
  std::string out;
  Serialize(out);
  return out;
}

}  // namespace XML3
