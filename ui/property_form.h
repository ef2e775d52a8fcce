// The property dialog's model: an option document (root, sections, fields; only attributes
// matter) shown as groups of rows, edited field by field, with the results written back into
// the document. Fields hold their value in "a" and, once shown, their resulting text in "ta".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "xml/xml.h"

namespace cvpn::ui {

inline constexpr char kOtherChoice[] = "???";  // a free-entry choice, shown as "Other..."

// How a row is edited on a double click, tested in this order.
enum class EditKind {
  File,    // filepick or dirpick: the file dialog (save dialog when "save" names an extension)
  Choice,  // choices in "v": a menu of them
  List,    // multi or dirpicks: a list edited entry by entry
  Text,    // an input box (multi-line when "long" is 1)
};

struct PropertyRow {
  XML3::XMLElementPtr field;
  std::vector<std::string> choices;  // pieces of "v", empty ones dropped
  EditKind kind = EditKind::Text;
  std::string label, comment;
  bool long_text = false;
  bool folders = false;  // dirpicks: new entries are folders
  std::string save_ext;  // File: the save dialog's extension; empty: the open dialog
};

struct PropertyGroup {
  std::string header;
  bool collapsed = false;
  std::vector<PropertyRow> rows;
};

// How a screen asks the user for a value while a row is edited; tests script them.
struct PropertyPrompts {
  // A pop-up menu at the cursor; checked: the item that carries a check mark (-1: none).
  std::function<std::optional<size_t>(const std::vector<std::string>& items, int checked)> menu;
  // The short or long input box with label and value; none when cancelled.
  std::function<std::optional<std::string>(const std::string& label, const std::string& value,
                                           bool long_text)>
      input;
  // The open dialog (save_ext empty) or the save dialog for that extension.
  std::function<std::optional<std::string>(const std::string& value, const std::string& save_ext)> file;
  // The folder browser starting at start.
  std::function<std::optional<std::string>(const std::string& start)> folder;
};

class PropertyForm {
 public:
  // Reads the document's sections and fields that are not hidden and writes their initial
  // "a" and "ta" (the first choice for a field with choices, else the value of "a").
  explicit PropertyForm(XML3::XML& document);

  std::vector<PropertyGroup>& groups() { return groups_; }
  // The value column of a row: "ta".
  static std::string Value(const PropertyRow& row);
  // Display text of a choice ("Other..." for the free entry).
  static std::string ChoiceText(const std::string& choice);
  // The checked choice: the number in "a".
  static int ChosenIndex(const PropertyRow& row);

  // A typed text, a picked path or an "Other..." entry: "a" and "ta" become it.
  static void SetText(PropertyRow& row, const std::string& text);
  // A choice other than "Other...": "a" its index, "ta" its text.
  static void Choose(PropertyRow& row, size_t index);
  // List fields: the current entries, and changes that rewrite "a" and "ta" joined by ",".
  static std::vector<std::string> Entries(const PropertyRow& row);
  static void RemoveEntry(PropertyRow& row, size_t index);
  static void AddEntry(PropertyRow& row, const std::string& entry);
  // A double click on a row: asks for the new value the way the row's kind wants (a file,
  // a choice or "Other..." text, an entry to delete or add, a text) and applies the answer.
  static void EditRow(PropertyRow& row, const PropertyPrompts& prompts);

  // Puts back every attribute of the shown fields as it was before the form opened.
  void Restore();

 private:
  struct Saved {
    XML3::XMLElementPtr field;
    std::vector<std::pair<std::string, std::string>> attributes;
  };
  std::vector<PropertyGroup> groups_;
  std::vector<Saved> saved_;
};

// Flags are integers; only 1 switches one on.
bool Flag(XML3::XMLElement& element, const char* name);

}  // namespace cvpn::ui
