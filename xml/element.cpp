// XMLElement: construction, children, attributes and positioned items.
#include <atomic>
#include <unordered_set>

#include "xml/variable_block.h"
#include "xml/xml.h"

namespace XML3 {

namespace {

// Serials are shared by all threads; relaxed order is enough because only uniqueness matters.
// NextSerial adds one to the old count, so the first element gets 1 and 0 is never a serial.
std::atomic<unsigned long long> g_element_serial{0};

unsigned long long NextSerial() { return g_element_serial.fetch_add(1, std::memory_order_relaxed) + 1; }

// Each item gets a new object of its own, so a copy's contents, comments and CDATA are not shared
// with the original, unlike its children.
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
      // Only elements that have children are pushed, and seen lets each be pushed at most once;
      // the start element itself is not put in seen.
      if (!c->GetChildren().empty() && seen.insert(c.get()).second) stack.push_back(c.get());
    }
  }
  return false;
}

}  // namespace

// Every element, copies and moves included, takes a new serial; a default element is named "e".
XMLElement::XMLElement() : name_("e"), serial_(NextSerial()) {}

XMLElement::XMLElement(const char* text) : XMLElement() { SetFromText(text); }

const XMLElement::Items XMLElement::kNoItems;

// The copy shares other's child pointers rather than copying them, and its attributes are repacked
// into one block. The parent serial is not taken from other.
XMLElement::XMLElement(const XMLElement& other)
    : name_(other.name_), children_(other.children_), serial_(NextSerial()) {
  PackVariables(other);
  if (other.items_)
    items_ =
        std::make_unique<Items>(Items{CopyItems(other.items_->contents), CopyItems(other.items_->comments),
                                      CopyItems(other.items_->cdatas)});
}

// Building a full copy first, then moving its parts in, keeps this element's serial and leaves
// other untouched even when other lies below this one.
XMLElement& XMLElement::operator=(const XMLElement& other) {
  if (this == &other) return *this;
  XMLElement copy(other);
  name_ = std::move(copy.name_);
  // The copy holds its attributes packed (see PackVariables): take the block and its count.
  variables_ = std::move(copy.variables_);
  parsed_ = std::move(copy.parsed_);
  parsed_count_ = std::exchange(copy.parsed_count_, 0);
  children_ = std::move(copy.children_);
  items_ = std::move(copy.items_);
  return *this;
}

// Moving takes a fresh serial as well. other's packed count is zeroed so that it is left with no
// attributes rather than a count without a block.
XMLElement::XMLElement(XMLElement&& other) noexcept
    : name_(std::move(other.name_)),
      variables_(std::move(other.variables_)),
      parsed_(std::move(other.parsed_)),
      parsed_count_(std::exchange(other.parsed_count_, 0)),
      children_(std::move(other.children_)),
      items_(std::move(other.items_)),
      serial_(NextSerial()) {}

XMLElement& XMLElement::operator=(XMLElement&& other) noexcept {
  if (this == &other) return *this;
  name_ = std::move(other.name_);
  variables_ = std::move(other.variables_);
  parsed_ = std::move(other.parsed_);
  parsed_count_ = std::exchange(other.parsed_count_, 0);
  children_ = std::move(other.children_);
  items_ = std::move(other.items_);
  return *this;
}

XMLElement::~XMLElement() {
  // Releases the subtree with an explicit stack: a recursive destructor chain would overflow the
  // stack on a deep tree. Elements still held elsewhere are only released, not taken apart.
  if (children_.empty()) return;
  std::vector<XMLElementPtr> pending = std::move(children_);
  while (!pending.empty()) {
    XMLElementPtr e = std::move(pending.back());
    pending.pop_back();
    // A use count of 1 means only pending holds e. Its children are moved out first, so destroying
    // e at the end of this pass finds no children and does not recurse; an e that is held
    // elsewhere keeps its children.
    if (e.use_count() == 1) {
      for (auto& c : e->children_) pending.push_back(std::move(c));
      e->children_.clear();
    }
  }
}

// A null text clears the element but keeps its name; a text not starting with '<' only renames it.
// Otherwise the text is parsed, the root's parts are taken even when the parse fails, the error is
// returned and the adopted children are pointed at this serial.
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
  parsed_ = std::move(root.parsed_);
  parsed_count_ = std::exchange(root.parsed_count_, 0);
  children_ = std::move(root.children_);
  items_ = std::move(root.items_);
  for (auto& c : children_) c->parent_serial_ = serial_;
  return rc;
}

// The name and serial stay.
void XMLElement::Clear() {
  variables_.clear();
  parsed_.reset();
  parsed_count_ = 0;
  children_.clear();
  items_.reset();
}

// Lookup by name has a side effect: with no child of that name, a new empty one is created and
// adopted. An empty name means index 0, which throws NO_CHILD when there are no children.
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

// Each element is copied once for every path that reaches it, so a child shared twice becomes two
// separate copies, each pointed at its new parent's serial.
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

// When e reaches this, it falls back to the copying overload. Attributes are packed only when
// there are two or more and none is held by another pointer, because packing copies them and a
// holder would then no longer see the child's attributes.
XMLElementPtr XMLElement::AddElement(XMLElement&& e) {
  if (Reaches(e, this)) return AddElement(static_cast<const XMLElement&>(e));
  // Attributes that nobody else holds are packed like those of a copy.
  bool held = false;
  for (const auto& v : e.variables_) held |= v.use_count() > 1;
  const bool pack = !held && e.variables_.size() > 1;
  auto child = std::make_shared<XMLElement>(std::move(e));
  if (pack) child->PackVariables(*child);
  AdoptChild(child);
  return child;
}

XMLElementPtr XMLElement::AddElement(const char* text) { return AddElement(XMLElement(text)); }

// Only the reference is dropped; the child lives on wherever else it is held.
bool XMLElement::RemoveElement(size_t index) {
  if (index >= children_.size()) return false;
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

void XMLElement::PackVariables(const XMLElement& from) {
  // Copies of the attributes side by side in one block: one allocation, and a tree built in
  // code is as compact to walk as a parsed one. from may be this element.
  const size_t n = from.GetVariablesNum();
  XMLVariablePtr packed;
  if (n > 0) {
    auto block = std::make_shared<VariableBlock>(n);
    XMLVariable* first = block->Make(from.GetVariableRef(0));
    for (size_t i = 1; i < n; ++i) block->Make(from.GetVariableRef(i));
    // Aliasing pointer: it points at the first attribute but owns the whole block. For n = 3 the
    // block holds three attributes, and GetVariable(2) points two places past first.
    packed = XMLVariablePtr(std::move(block), first);
  }
  // The old attributes are released only after the block has been filled, which matters when from
  // is this element.
  variables_.clear();
  parsed_ = std::move(packed);
  parsed_count_ = n;
}

// Turns the packed block into one pointer per attribute, each aliasing the block and keeping it
// alive; the block cannot grow or shrink, so adding and removing need this first.
void XMLElement::OwnVariables() {
  if (parsed_count_ == 0) return;
  variables_.reserve(parsed_count_);
  for (size_t i = 0; i < parsed_count_; ++i) variables_.emplace_back(parsed_, parsed_.get() + i);
  parsed_.reset();
  parsed_count_ = 0;
}

// Null when index is out of range; a packed attribute comes back as an aliasing pointer into the
// block.
XMLVariablePtr XMLElement::GetVariable(size_t index) const {
  if (index >= GetVariablesNum()) return nullptr;
  return parsed_count_ ? XMLVariablePtr(parsed_, parsed_.get() + index) : variables_[index];
}

std::vector<XMLVariablePtr> XMLElement::GetVariables() const {
  std::vector<XMLVariablePtr> out;
  out.reserve(GetVariablesNum());
  for (size_t i = 0; i < GetVariablesNum(); ++i) out.push_back(GetVariable(i));
  return out;
}

// The first attribute with that name wins; with create, a missing one is added with an empty
// value.
XMLVariablePtr XMLElement::GetVariable(std::string_view name, bool create) {
  for (size_t i = 0; i < GetVariablesNum(); ++i)
    if (GetVariableRef(i).GetName() == name) return GetVariable(i);
  if (!create) return nullptr;
  return AddVariable(name, {});
}

// No check for an existing attribute of the same name: duplicates can be added.
XMLVariablePtr XMLElement::AddVariable(std::string_view name, std::string_view value) {
  OwnVariables();
  return variables_.emplace_back(std::make_shared<XMLVariable>(name, value));
}

bool XMLElement::RemoveVariable(std::string_view name) {
  OwnVariables();
  for (auto it = variables_.begin(); it != variables_.end(); ++it) {
    if ((*it)->GetName() != name) continue;
    variables_.erase(it);
    return true;
  }
  return false;
}

// Items is allocated only when the first content, comment or CDATA is added.
XMLElement::Items& XMLElement::MutableItems() {
  if (!items_) items_ = std::make_unique<Items>();
  return *items_;
}

XMLContentPtr XMLElement::AddContent(std::string_view text, int position) {
  return MutableItems().contents.emplace_back(std::make_shared<XMLContent>(text, position));
}

XMLCommentPtr XMLElement::AddComment(std::string_view text, int position) {
  return MutableItems().comments.emplace_back(std::make_shared<XMLComment>(text, position));
}

XMLCDataPtr XMLElement::AddCData(std::string_view text, int position) {
  return MutableItems().cdatas.emplace_back(std::make_shared<XMLCData>(text, position));
}

// The contents are joined in stored order with no separator.
std::string XMLElement::GetContent() const {
  std::string out;
  for (const auto& c : GetContents()) out.append(c->GetValue());
  return out;
}

}  // namespace XML3
