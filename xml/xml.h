// The XML document library: a tree of shared nodes, a parser for memory and files, and a
// writer with one fixed layout (CR LF line ends, tab indentation).
//
// Every node lives behind a std::shared_ptr, so a handle copied out of a tree stays valid while
// the tree changes. Names and values are UTF-8 text; names compare exactly.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace XML3 {

// Result codes. Only NO_CHILD is ever thrown (as XMLException); the rest are returned.
enum class XML_ERROR : int {
  OK = 0,
  DECLARATION_TWICE = -2,  // a second XML declaration "<?xml ... ?>" was met
  FILE = -3,               // opening, reading or completely writing a file failed; or an unterminated DOCTYPE
  NO_CHILD = -4,           // a child index (or the first child) that does not exist
  UNTERMINATED = -5,       // the text ended inside a tag, attribute value, comment, CDATA or open element
  TOO_DEEP = -6,           // elements nested deeper than kMaxDepth
  MALFORMED = -7,          // markup that the parser does not accept (see XML::Parse)
};

// Deepest element nesting the parser accepts; the root is at depth 1.
inline constexpr int kMaxDepth = 256;

// Thrown for child access by a missing index.
class XMLException : public std::exception {
 public:
  explicit XMLException(XML_ERROR code) : code_(code) {}
  XML_ERROR code() const { return code_; }
  const char* what() const noexcept override;

 private:
  XML_ERROR code_;
};

class XMLElement;
class XMLContent;
class XMLVariable;
class XMLComment;
class XMLCData;
class XMLDocType;
using XMLElementPtr = std::shared_ptr<XMLElement>;
using XMLContentPtr = std::shared_ptr<XMLContent>;
using XMLVariablePtr = std::shared_ptr<XMLVariable>;
using XMLCommentPtr = std::shared_ptr<XMLComment>;
using XMLCDataPtr = std::shared_ptr<XMLCData>;
using XMLDocTypePtr = std::shared_ptr<XMLDocType>;

// A text value with a position among its element's children: the item is written before the
// child with that index; -1 (or any index past the last child) writes it after the last child.
class XMLContent {
 public:
  explicit XMLContent(std::string_view value = {}, int position = -1) : value_(value), position_(position) {}
  virtual ~XMLContent() = default;

  // Appends this node's text to out: escaped unless raw.
  virtual void Serialize(std::string& out, bool raw = false) const;
  std::string Serialize(bool raw = false) const;

  const std::string& GetValue() const { return value_; }
  void SetValue(std::string_view value) { value_.assign(value.data(), value.size()); }
  int GetPosition() const { return position_; }
  void SetPosition(int position) { position_ = position; }

 protected:
  friend class XMLParser;
  std::string value_;
  int position_;
};

// An attribute: name="value", both escaped unless raw.
class XMLVariable final : public XMLContent {
 public:
  explicit XMLVariable(std::string_view name = {}, std::string_view value = {})
      : XMLContent(value), name_(name) {}
  using XMLContent::Serialize;
  void Serialize(std::string& out, bool raw = false) const override;

  const std::string& GetName() const { return name_; }
  void SetName(std::string_view name) { name_.assign(name.data(), name.size()); }
  void SetValueInt(int value);            // "%i"
  void SetValueUInt(unsigned int value);  // "%u"
  // The value read like "%i" (decimal, 0x hexadecimal, leading-zero octal); def when the text
  // does not start with a number.
  int GetValueInt(int def = 0) const;

 private:
  friend class XMLParser;
  std::string name_;
};

// "<!--text-->", written as it stands (never escaped).
class XMLComment final : public XMLContent {
 public:
  using XMLContent::Serialize;
  using XMLContent::XMLContent;
  void Serialize(std::string& out, bool raw = false) const override;
};

// "<![CDATA[text]]>", written as it stands. The text must not contain "]]>".
class XMLCData final : public XMLContent {
 public:
  using XMLContent::Serialize;
  using XMLContent::XMLContent;
  void Serialize(std::string& out, bool raw = false) const override;
};

// "<!DOCTYPE text>", written as it stands.
class XMLDocType final : public XMLContent {
 public:
  using XMLContent::Serialize;
  using XMLContent::XMLContent;
  void Serialize(std::string& out, bool raw = false) const override;
};

// An element: name, attributes, child elements and positioned text, comment and CDATA items.
// Copies share the children (see AddElement); destroying the last handle destroys the subtree.
class XMLElement {
 public:
  XMLElement();  // named "e"
  // As SetFromText.
  explicit XMLElement(const char* text);
  XMLElement(const XMLElement& other);             // new serial number; children shared
  XMLElement& operator=(const XMLElement& other);  // keeps this element's serial numbers
  XMLElement(XMLElement&& other) noexcept;
  XMLElement& operator=(XMLElement&& other) noexcept;
  ~XMLElement();

  // null: empties the element (keeps its name); text starting with "<": parsed as a document
  // whose root this element becomes (the parse result is returned; on failure the element holds
  // what was built); anything else: becomes the name.
  XML_ERROR SetFromText(const char* text);

  const std::string& GetElementName() const { return name_; }
  void SetElementName(std::string_view name) { name_.assign(name.data(), name.size()); }
  // Process-wide serial number of this element, and of the element it was added to (0: none).
  unsigned long long GetSerial() const { return serial_; }
  unsigned long long GetParentSerial() const { return parent_serial_; }

  // Children.
  size_t GetChildrenNum() const { return children_.size(); }
  const std::vector<XMLElementPtr>& GetChildren() const { return children_; }
  // The first child named name, created and appended when there is none. An empty name asks for
  // the first child: throws XMLException(NO_CHILD) when there are no children.
  XMLElementPtr GetChild(std::string_view name);
  // Throws XMLException(NO_CHILD) past the last child.
  XMLElementPtr GetChild(size_t index) const;
  XMLElementPtr GetChild(size_t index) { return std::as_const(*this).GetChild(index); }
  XMLElement& operator[](std::string_view name) { return *GetChild(name); }
  XMLElement& operator[](size_t index) { return *GetChild(index); }
  const XMLElement& operator[](size_t index) const { return *GetChild(index); }
  // Appends a copy of e (new serial, shared children, own attributes and items) and returns it.
  XMLElementPtr AddElement(const XMLElement& e);
  XMLElementPtr AddElement(XMLElement&& e);
  // As AddElement(XMLElement(text)).
  XMLElementPtr AddElement(const char* text);
  // Removes the child at index; false when there is none. Items keep their positions.
  bool RemoveElement(size_t index);
  void RemoveAllElements() { children_.clear(); }

  // Attributes, in order.
  size_t GetVariablesNum() const { return parsed_count_ ? parsed_count_ : variables_.size(); }
  // The attribute at index (index < GetVariablesNum()), without taking a handle.
  const XMLVariable& GetVariableRef(size_t index) const {
    return parsed_count_ ? parsed_.get()[index] : *variables_[index];
  }
  // Handle of the attribute at index; null past the last.
  XMLVariablePtr GetVariable(size_t index) const;
  // Handles of all attributes, in order.
  std::vector<XMLVariablePtr> GetVariables() const;
  // The first attribute named name; when missing, create ? a new empty one appended : null.
  XMLVariablePtr GetVariable(std::string_view name, bool create = false);
  // The attribute named name, created when missing.
  XMLVariable& vv(std::string_view name) { return *GetVariable(name, true); }
  // Appends an attribute without looking for one of the same name.
  XMLVariablePtr AddVariable(std::string_view name, std::string_view value);
  bool RemoveVariable(std::string_view name);

  // Positioned items, each kind in insertion order.
  const std::vector<XMLContentPtr>& GetContents() const {
    return items_ ? items_->contents : kNoItems.contents;
  }
  const std::vector<XMLCommentPtr>& GetComments() const {
    return items_ ? items_->comments : kNoItems.comments;
  }
  const std::vector<XMLCDataPtr>& GetCDatas() const { return items_ ? items_->cdatas : kNoItems.cdatas; }
  XMLContentPtr AddContent(std::string_view text, int position = -1);
  XMLCommentPtr AddComment(std::string_view text, int position = -1);
  XMLCDataPtr AddCData(std::string_view text, int position = -1);
  // The text contents joined in insertion order.
  std::string GetContent() const;

  // Removes name-independent state: attributes, children and items.
  void Clear();

  // Appends this element in the fixed layout at the given depth (tabs of indentation).
  void Serialize(std::string& out, int depth = 0) const;
  std::string Serialize() const;

 private:
  friend class XMLParser;
  void AdoptChild(XMLElementPtr child);
  // A copy of e with a subtree of its own (no shared children).
  static XMLElementPtr DeepCopy(const XMLElement& e);

  // Positioned items, allocated with the first one: most elements have none.
  struct Items {
    std::vector<XMLContentPtr> contents;
    std::vector<XMLCommentPtr> comments;
    std::vector<XMLCDataPtr> cdatas;
  };
  static const Items kNoItems;
  Items& MutableItems();

  // The parser leaves the attributes of a tag side by side in a block that their handles share
  // (parsed_ points at the first, parsed_count_ of them); the first change to the list moves
  // them into variables_. At most one of the two is in use.
  void OwnVariables();
  // Replaces the attributes with copies of from's, packed in one block.
  void PackVariables(const XMLElement& from);

  std::string name_;
  std::vector<XMLVariablePtr> variables_;
  XMLVariablePtr parsed_;
  size_t parsed_count_ = 0;
  std::vector<XMLElementPtr> children_;
  std::unique_ptr<Items> items_;
  unsigned long long serial_;
  unsigned long long parent_serial_ = 0;
};

// The XML declaration: version, encoding and standalone ("1.0", "UTF-8", "yes" by default).
class XMLHeader {
 public:
  XMLHeader();
  // Back to the defaults, in the same attributes.
  void Reset();
  XMLVariablePtr GetVersion() const { return version_; }
  XMLVariablePtr GetEncoding() const { return encoding_; }
  XMLVariablePtr GetStandalone() const { return standalone_; }
  // "<?xml version="..." encoding="..." standalone="..." ?>" without a line end.
  void Serialize(std::string& out) const;

 private:
  XMLVariablePtr version_, encoding_, standalone_;
};

// A document: declaration, optional DOCTYPE, comments outside the root, the root element and the
// file it was loaded from.
class XML {
 public:
  XML();  // default declaration, empty root named "e"

  // Replaces the whole document with the parsed text. Accepted: the declaration, one DOCTYPE
  // before the root, processing instructions (skipped), comments anywhere, CDATA, start tags
  // with double-quoted attributes, empty-element tags, end tags and text. Text and CDATA
  // outside the root are dropped. Text runs before one child (or before the end tag) make one
  // text item, trimmed of whitespace at both ends. On failure the document keeps what was built.
  XML_ERROR Parse(const char* text, size_t length);
  XML_ERROR Parse(std::string_view text) { return Parse(text.data(), text.size()); }

  // Reads and parses a whole file: a UTF-8 byte-order mark is skipped, UTF-16 LE text (FF FE)
  // is converted to UTF-8 first. The name is remembered for Save() even when parsing fails.
  XML_ERROR Load(const char* path);
  XML_ERROR Load(const wchar_t* path);
  // Writes a byte-order mark and the serialised document (UTF-16 LE when the declaration names
  // the encoding "UTF-16"). Without a path, to the loaded file's name.
  XML_ERROR Save() const;
  XML_ERROR Save(const char* path) const;
  XML_ERROR Save(const wchar_t* path) const;

  void Serialize(std::string& out) const;
  std::string Serialize() const;

  const XMLElementPtr& GetRootElement() const { return root_; }
  void SetRootElement(XMLElementPtr root) { root_ = std::move(root); }
  XMLHeader& GetHeader() { return header_; }
  const XMLHeader& GetHeader() const { return header_; }
  const XMLDocTypePtr& GetDocType() const { return doctype_; }
  void SetDocType(XMLDocTypePtr doctype) { doctype_ = std::move(doctype); }
  // Comments outside the root, written before it.
  const std::vector<XMLCommentPtr>& GetComments() const { return comments_; }
  XMLCommentPtr AddComment(std::string_view text);
  const std::string& GetFileName() const { return file_name_; }

 private:
  friend class XMLParser;
  XMLHeader header_;
  XMLDocTypePtr doctype_;
  std::vector<XMLCommentPtr> comments_;
  XMLElementPtr root_;
  std::string file_name_;
};

}  // namespace XML3
