// Parse, serialise, parse again: whatever the parser builds (also from input it rejects) must
// serialise, the text must parse without error to the same tree, and serialise to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "xml/encoding.h"
#include "xml/xml.h"

namespace {

using XML3::XML;
using XML3::XMLElement;

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "xml_fuzz: %s\n--- serialised ---\n%s\n", what, text.c_str());
  std::abort();
}

// Positions as the writer treats them: past the last child is "after the last child".
int Effective(int position, size_t children) {
  return position >= 0 && static_cast<size_t>(position) < children ? position : -1;
}

template <typename List>
bool SameItems(const List& a, const List& b, size_t children) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i]->GetValue() != b[i]->GetValue()) return false;
    if (Effective(a[i]->GetPosition(), children) != Effective(b[i]->GetPosition(), children)) return false;
  }
  return true;
}

bool SameElement(const XMLElement& a, const XMLElement& b) {
  if (a.GetElementName() != b.GetElementName() || a.GetChildrenNum() != b.GetChildrenNum()) return false;
  const auto& va = a.GetVariables();
  const auto& vb = b.GetVariables();
  if (va.size() != vb.size()) return false;
  for (size_t i = 0; i < va.size(); ++i)
    if (va[i]->GetName() != vb[i]->GetName() || va[i]->GetValue() != vb[i]->GetValue()) return false;
  const size_t n = a.GetChildrenNum();
  return SameItems(a.GetContents(), b.GetContents(), n) && SameItems(a.GetComments(), b.GetComments(), n) &&
         SameItems(a.GetCDatas(), b.GetCDatas(), n);
}

bool SameTree(const XML& a, const XML& b) {
  for (auto get :
       {&XML3::XMLHeader::GetVersion, &XML3::XMLHeader::GetEncoding, &XML3::XMLHeader::GetStandalone})
    if ((a.GetHeader().*get)()->GetValue() != (b.GetHeader().*get)()->GetValue()) return false;
  if (!a.GetDocType() != !b.GetDocType()) return false;
  if (a.GetDocType() && a.GetDocType()->GetValue() != b.GetDocType()->GetValue()) return false;
  if (!SameItems(a.GetComments(), b.GetComments(), 0)) return false;
  std::vector<std::pair<const XMLElement*, const XMLElement*>> stack{
      {a.GetRootElement().get(), b.GetRootElement().get()}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (!SameElement(*x, *y)) return false;
    for (size_t i = 0; i < x->GetChildrenNum(); ++i)
      stack.emplace_back(x->GetChildren()[i].get(), y->GetChildren()[i].get());
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!data) return 0;
  // File bytes: a byte-order mark or UTF-16 LE text goes through the loader's conversion.
  const std::string text =
      XML3::DecodeDocumentBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  XML first;
  first.Parse(text);
  for (const auto& v : first.GetRootElement()->GetVariables()) (void)v->GetValueInt(0);
  const std::string once = first.Serialize();

  XML second;
  if (second.Parse(once) != XML3::XML_ERROR::OK) Fail("serialised text does not parse", once);
  if (!SameTree(first, second)) Fail("reparsed tree differs", once);
  if (second.Serialize() != once) Fail("second serialisation differs", once);
  return 0;
}
