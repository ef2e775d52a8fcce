// XMLElement: construction, children, attributes and positioned items.
#include <atomic>
#include <unordered_set>

#include "xml/xml.h"

namespace XML3 {

namespace {

std::atomic<unsigned long long> g_element_serial{0};

unsigned long long NextSerial() { return g_element_serial.fetch_add(1, std::memory_order_relaxed) + 1; }

template <typename T>
std::vector<std::shared_ptr<T>> CopyItems(const std::vector<std::shared_ptr<T>>& items) {
  std::vector<std::shared_ptr<T>> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(std::make_shared<T>(*item));
  return out;
}

// True when target is somewhere below e. Shared children make the tree a DAG, so visited
// elements are remembered to keep the walk linear.
bool Reaches(const XMLElement& e, const XMLElement* target) {
  if (e.GetChildren().empty()) return false;
  std::vector<const XMLElement*> stack{&e};
  std::unordered_set<const XMLElement*> seen;
  while (!stack.empty()) {
    const XMLElement* cur = stack.back();
    stack.pop_back();
    for (const auto& c : cur->GetChildren()) {
      if (c.get() == target) return true;
      if (!c->GetChildren().empty() && seen.insert(c.get()).second) stack.push_back(c.get());
    }
  }
  return false;
}

}  // namespace

XMLElement::XMLElement() : name_("e"), serial_(NextSerial()) {}

XMLElement::XMLElement(const char* text) : XMLElement() { SetFromText(text); }

XMLElement::XMLElement(const XMLElement& other)
    : name_(other.name_),
      variables_(CopyItems(other.variables_)),
      children_(other.children_),
      contents_(CopyItems(other.contents_)),
      comments_(CopyItems(other.comments_)),
      cdatas_(CopyItems(other.cdatas_)),
      serial_(NextSerial()) {}

XMLElement& XMLElement::operator=(const XMLElement& other) {
  if (this == &other) return *this;
  name_ = other.name_;
  variables_ = CopyItems(other.variables_);
  children_ = other.children_;
  contents_ = CopyItems(other.contents_);
  comments_ = CopyItems(other.comments_);
  cdatas_ = CopyItems(other.cdatas_);
  return *this;
}

XMLElement::XMLElement(XMLElement&& other) noexcept
    : name_(std::move(other.name_)),
      variables_(std::move(other.variables_)),
      children_(std::move(other.children_)),
      contents_(std::move(other.contents_)),
      comments_(std::move(other.comments_)),
      cdatas_(std::move(other.cdatas_)),
      serial_(NextSerial()) {}

XMLElement& XMLElement::operator=(XMLElement&& other) noexcept {
  if (this == &other) return *this;
  name_ = std::move(other.name_);
  variables_ = std::move(other.variables_);
  children_ = std::move(other.children_);
  contents_ = std::move(other.contents_);
  comments_ = std::move(other.comments_);
  cdatas_ = std::move(other.cdatas_);
  return *this;
}

XMLElement::~XMLElement() {
  // Releases the subtree with an explicit stack: a recursive destructor chain would overflow the
  // stack on a deep tree. Elements still held elsewhere are only released, not taken apart.
  std::vector<XMLElementPtr> pending = std::move(children_);
  while (!pending.empty()) {
    XMLElementPtr e = std::move(pending.back());
    pending.pop_back();
    if (e.use_count() == 1) {
      for (auto& c : e->children_) pending.push_back(std::move(c));
      e->children_.clear();
    }
  }
}

XML_ERROR XMLElement::SetFromText(const char* text) {
  if (!text) {
    Clear();
    return XML_ERROR::OK;
  }
  if (text[0] != '<') {
    SetElementName(text);
    return XML_ERROR::OK;
  }
  XML doc;
  const XML_ERROR rc = doc.Parse(text, std::char_traits<char>::length(text));
  XMLElement& root = *doc.GetRootElement();
  name_ = std::move(root.name_);
  variables_ = std::move(root.variables_);
  children_ = std::move(root.children_);
  contents_ = std::move(root.contents_);
  comments_ = std::move(root.comments_);
  cdatas_ = std::move(root.cdatas_);
  for (auto& c : children_) c->parent_serial_ = serial_;
  return rc;
}

void XMLElement::Clear() {
  variables_.clear();
  children_.clear();
  contents_.clear();
  comments_.clear();
  cdatas_.clear();
}

XMLElementPtr XMLElement::GetChild(std::string_view name) {
  if (name.empty()) return GetChild(size_t{0});
  for (const auto& c : children_)
    if (c->name_ == name) return c;
  auto child = std::make_shared<XMLElement>();
  child->SetElementName(name);
  AdoptChild(child);
  return child;
}

XMLElementPtr XMLElement::GetChild(size_t index) const {
  if (index >= children_.size()) throw XMLException(XML_ERROR::NO_CHILD);
  return children_[index];
}

void XMLElement::AdoptChild(XMLElementPtr child) {
  child->parent_serial_ = serial_;
  children_.push_back(std::move(child));
}

XMLElementPtr XMLElement::DeepCopy(const XMLElement& e) {
  auto root = std::make_shared<XMLElement>(e);
  std::vector<XMLElement*> stack{root.get()};
  while (!stack.empty()) {
    XMLElement* cur = stack.back();
    stack.pop_back();
    for (auto& c : cur->children_) {
      c = std::make_shared<XMLElement>(*c);
      c->parent_serial_ = cur->serial_;
      stack.push_back(c.get());
    }
  }
  return root;
}

XMLElementPtr XMLElement::AddElement(const XMLElement& e) {
  // A copy of e shares e's children; if this element is among them, sharing would make a cycle,
  // so the copy then gets a subtree of its own.
  auto child = Reaches(e, this) ? DeepCopy(e) : std::make_shared<XMLElement>(e);
  AdoptChild(child);
  return child;
}

XMLElementPtr XMLElement::AddElement(XMLElement&& e) {
  if (Reaches(e, this)) return AddElement(static_cast<const XMLElement&>(e));
  auto child = std::make_shared<XMLElement>(std::move(e));
  AdoptChild(child);
  return child;
}

XMLElementPtr XMLElement::AddElement(const char* text) { return AddElement(XMLElement(text)); }

bool XMLElement::RemoveElement(size_t index) {
  if (index >= children_.size()) return false;
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

XMLVariablePtr XMLElement::GetVariable(std::string_view name, bool create) {
  for (const auto& v : variables_)
    if (v->GetName() == name) return v;
  if (!create) return nullptr;
  return AddVariable(name, {});
}

XMLVariablePtr XMLElement::AddVariable(std::string_view name, std::string_view value) {
  auto v = std::make_shared<XMLVariable>(name, value);
  variables_.push_back(v);
  return v;
}

bool XMLElement::RemoveVariable(std::string_view name) {
  for (auto it = variables_.begin(); it != variables_.end(); ++it) {
    if ((*it)->GetName() != name) continue;
    variables_.erase(it);
    return true;
  }
  return false;
}

XMLContentPtr XMLElement::AddContent(std::string_view text, int position) {
  return contents_.emplace_back(std::make_shared<XMLContent>(text, position));
}

XMLCommentPtr XMLElement::AddComment(std::string_view text, int position) {
  return comments_.emplace_back(std::make_shared<XMLComment>(text, position));
}

XMLCDataPtr XMLElement::AddCData(std::string_view text, int position) {
  return cdatas_.emplace_back(std::make_shared<XMLCData>(text, position));
}

std::string XMLElement::GetContent() const {
  std::string out;
  for (const auto& c : contents_) out.append(c->GetValue());
  return out;
}

}  // namespace XML3
