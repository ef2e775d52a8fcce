// XML: the document, its parse entry and its files.
#include <strings.h>

#include <cstdio>
#include <memory>

#include "xml/encoding.h"
#include "xml/parser.h"
#include "xml/xml.h"

namespace XML3 {

namespace {

// Deleter for File: the stream is closed on every return from ReadWholeFile, the early ones
// included.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Appends the file's bytes to bytes in 64 KiB reads without clearing it first; false when the file
// cannot be opened or a read fails, bytes then keeping what was read before the error.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0) bytes.append(buf, got);
  return !std::ferror(f.get());
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  // A plain FILE pointer here, because the result of fclose is part of the answer.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;  // fclose flushes: a failed flush is a short write
}

}  // namespace

XML::XML() : root_(std::make_shared<XMLElement>()) {}

// Header, doctype, comments and root are reset before parsing, so one XML object can be parsed
// again; a null text parses as an empty one.
XML_ERROR XML::Parse(const char* text, size_t length) {
  header_.Reset();
  doctype_.reset();
  comments_.clear();
  root_ = std::make_shared<XMLElement>();
  if (!text) length = 0;
  return XMLParser(*this, std::string_view(text ? text : "", length)).Run();
}

XML_ERROR XML::Load(const char* path) {
  // The name is kept even when reading fails, so a later Save() writes to this path.
  file_name_ = path ? path : "";
  std::string bytes;
  if (!path || !ReadWholeFile(file_name_, bytes)) return XML_ERROR::FILE;
  return Parse(DecodeDocumentBytes(bytes));
}

XML_ERROR XML::Load(const wchar_t* path) {
  if (!path) return XML_ERROR::FILE;
  return Load(WideToUtf8(path).c_str());
}

XML_ERROR XML::Save() const { return Save(file_name_.c_str()); }

XML_ERROR XML::Save(const char* path) const {
  if (!path || !*path) return XML_ERROR::FILE;
  std::string bytes;
  // A header encoding of UTF-16 in any letter case saves as UTF-16LE behind the FF FE mark; any
  // other encoding saves as UTF-8 behind EF BB BF, serialized straight after the mark.
  if (strcasecmp(header_.GetEncoding()->GetValue().c_str(), "UTF-16") == 0) {
    bytes = "\xFF\xFE" + Utf8ToUtf16Le(Serialize());
  } else {
    bytes = "\xEF\xBB\xBF";
    Serialize(bytes);
  }
  return WriteWholeFile(path, bytes) ? XML_ERROR::OK : XML_ERROR::FILE;
}

XML_ERROR XML::Save(const wchar_t* path) const {
  if (!path) return XML_ERROR::FILE;
  return Save(WideToUtf8(path).c_str());
}

// Document-level comments are stored with position -1.
XMLCommentPtr XML::AddComment(std::string_view text) {
  return comments_.emplace_back(std::make_shared<XMLComment>(text, -1));
}

}  // namespace XML3
