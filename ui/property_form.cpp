/*
 * Builds the property dialog's model from an option document and applies each edit by rewriting a
 * field's "a" and "ta" attributes. The constructor snapshots every attribute of each shown field
 * before writing initial values, so Restore can undo both those writes and any later edits.
 * EditRow asks through the prompt that matches the row's kind. It writes through SetText, Choose,
 * AddEntry or RemoveEntry, each of which sets both attributes together.
 */
#include "ui/property_form.h"

#include <cstdlib>

#include "ui/option_documents.h"

namespace cvpn::ui {
namespace {

// Splits on commas and drops empty pieces: "a,,b," gives {"a", "b"}, and an empty text gives no
// pieces.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

void SetBoth(PropertyRow& row, const std::string& a, const std::string& ta) {
  SetAttr(*row.field, "a", a);
  SetAttr(*row.field, "ta", ta);
}

}  // namespace

bool Flag(XML3::XMLElement& element, const char* name) {
  XML3::XMLVariablePtr v = element.GetVariable(name);
  return v && v->GetValueInt(0) == 1;
}

PropertyForm::PropertyForm(XML3::XML& document) {
  for (const auto& section : document.GetRootElement()->GetChildren()) {
    PropertyGroup group;
    group.header = Attr(*section, "n");
    group.collapsed = Flag(*section, "collapse");
    for (const auto& field : section->GetChildren()) {
      if (Flag(*field, "hidden")) continue;
      // The snapshot is taken before SetBoth below, so Restore also removes the initial "a" and
      // "ta" written here.
      Saved saved{field, {}};
      for (const auto& v : field->GetVariables()) saved.attributes.emplace_back(v->GetName(), v->GetValue());
      saved_.push_back(std::move(saved));

      PropertyRow row;
      row.field = field;
      row.label = Attr(*field, "n");
      row.comment = Attr(*field, "c");
      row.choices = SplitList(Attr(*field, "v"));
      row.long_text = Flag(*field, "long");
      row.folders = Flag(*field, "dirpicks");
      // Kinds are tested in order. A file flag wins over choices, choices make a Choice only
      // without multi or dirpicks, and a row matching none stays Text.
      if (Flag(*field, "filepick") || Flag(*field, "dirpick")) {
        row.kind = EditKind::File;
        row.save_ext = Attr(*field, "save");
      } else if (!row.choices.empty() && !Flag(*field, "multi") && !row.folders) {
        row.kind = EditKind::Choice;
      } else if (Flag(*field, "multi") || row.folders) {
        row.kind = EditKind::List;
      }
      if (!row.choices.empty())
        SetBoth(row, "0", row.choices.front());
      else
        SetBoth(row, Attr(*field, "a"), Attr(*field, "a"));
      group.rows.push_back(std::move(row));
    }
    groups_.push_back(std::move(group));
  }
}

std::string PropertyForm::Value(const PropertyRow& row) { return Attr(*row.field, "ta"); }

std::string PropertyForm::ChoiceText(const std::string& choice) {
  return choice == kOtherChoice ? "Other..." : choice;
}

int PropertyForm::ChosenIndex(const PropertyRow& row) {
  const std::string a = Attr(*row.field, "a");
  char* end = nullptr;
  // Only a whole decimal number counts: "2" gives 2, while "", "DHCP" or "3x" give -1 because
  // strtol stops before the end.
  long index = std::strtol(a.c_str(), &end, 10);
  return a.empty() || *end ? -1 : static_cast<int>(index);
}

void PropertyForm::SetText(PropertyRow& row, const std::string& text) { SetBoth(row, text, text); }

void PropertyForm::Choose(PropertyRow& row, size_t index) {
  // An index past the choices is ignored.
  if (index < row.choices.size()) SetBoth(row, std::to_string(index), row.choices[index]);
}

std::vector<std::string> PropertyForm::Entries(const PropertyRow& row) {
  return SplitList(Attr(*row.field, "a"));
}

void PropertyForm::RemoveEntry(PropertyRow& row, size_t index) {
  // Rebuilds from the split entries, so empty pieces also vanish: removing index 1 from "a,b,c"
  // leaves "a,c". An index past the end changes nothing.
  std::vector<std::string> entries = Entries(row);
  if (index >= entries.size()) return;
  entries.erase(entries.begin() + static_cast<long>(index));
  std::string joined;
  for (const auto& e : entries) joined += (joined.empty() ? "" : ",") + e;
  SetText(row, joined);
}

void PropertyForm::AddEntry(PropertyRow& row, const std::string& entry) {
  if (entry.empty()) return;
  // Appends to the raw "a" text, so "a" plus "b" gives "a,b"; an empty entry is ignored.
  std::string joined = Attr(*row.field, "a");
  SetText(row, joined.empty() ? entry : joined + "," + entry);
}

void PropertyForm::Restore() {
  for (const Saved& saved : saved_) {
    // Clears every current attribute, including any added since the snapshot, then re-adds the
    // saved ones in their saved order.
    for (const auto& v : saved.field->GetVariables()) saved.field->RemoveVariable(v->GetName());
    for (const auto& [name, value] : saved.attributes) saved.field->AddVariable(name, value);
  }
}

void PropertyForm::EditRow(PropertyRow& row, const PropertyPrompts& prompts) {
  const std::string value = Value(row);
  switch (row.kind) {
    case EditKind::File:
      if (auto path = prompts.file(value, row.save_ext)) SetText(row, *path);
      break;
    case EditKind::Choice: {
      std::vector<std::string> items;
      for (const auto& c : row.choices) items.push_back(ChoiceText(c));
      // The menu marks the current index, or nothing when "a" holds typed text. A cancelled or
      // out-of-range pick changes nothing.
      auto pick = prompts.menu(items, ChosenIndex(row));
      if (!pick || *pick >= row.choices.size()) break;
      if (row.choices[*pick] == kOtherChoice) {
        if (auto text = prompts.input(row.label, value, row.long_text)) SetText(row, *text);
      } else {
        Choose(row, *pick);
      }
      break;
    }
    case EditKind::List: {
      const std::vector<std::string> entries = Entries(row);
      std::vector<std::string> items;
      for (const auto& e : entries) items.push_back("Delete " + e);
      items.push_back("Add...");
      // The menu has one "Delete" item per entry followed by "Add...", so a pick below the entry
      // count deletes that entry and the last item adds one.
      auto pick = prompts.menu(items, -1);
      if (!pick) break;
      if (*pick < entries.size()) {
        RemoveEntry(row, *pick);
      } else {
        // A folder list browses from its first entry; other lists ask for a short line that starts
        // empty. A cancelled prompt adds nothing.
        auto added = row.folders ? prompts.folder(entries.empty() ? std::string() : entries.front())
                                 : prompts.input(row.label, "", false);
        if (added) AddEntry(row, *added);
      }
      break;
    }
    case EditKind::Text:
      if (auto text = prompts.input(row.label, value, row.long_text)) SetText(row, *text);
      break;
  }
}

}  // namespace cvpn::ui
