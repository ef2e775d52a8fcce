/*
 * Keeps the adapter in use as five texts, each held both wide and in UTF-8, and moves it between
 * memory and an XML settings file. The file's root carries one attribute per field plus the stop
 * flag. Texts change through Set. For the process-wide record, Set passes a new adapter GUID or
 * connection name on through Publish, and so does an assignment. Load clears the record before
 * reading it.
 */
#include "control/adapter_record.h"

#include <cstdio>

#include "control/run_mode.h"
#include "control/wide_text.h"
#include "engine/device.h"
#include "engine/trace.h"
#include "platform/paths.h"
#include "xml/xml.h"

namespace cvpn::control {

namespace {

// Indexed by AdapterField, so the order must stay that of the enum: n, g, c, h, i.
constexpr const char* kAttribute[kAdapterFieldCount] = {"n", "g", "c", "h", "i"};
constexpr char kFlagAttribute[] = "o";

}  // namespace

// Fields and names are copied, but publishes_ keeps its default false and nothing is published, so
// a copy of the process-wide record is private to its holder.
AdapterRecord::AdapterRecord(const AdapterRecord& other)
    : keep_on_stop(other.keep_on_stop),
      default_settings_name(other.default_settings_name),
      settings_name(other.settings_name) {
  for (int i = 0; i < kAdapterFieldCount; ++i) {
    wide_[i] = other.wide_[i];
    utf8_[i] = other.utf8_[i];
  }
}

AdapterRecord& AdapterRecord::operator=(const AdapterRecord& other) {
  if (this == &other) return *this;
  keep_on_stop = other.keep_on_stop;
  default_settings_name = other.default_settings_name;
  settings_name = other.settings_name;
  for (int i = 0; i < kAdapterFieldCount; ++i) {
    wide_[i] = other.wide_[i];
    utf8_[i] = other.utf8_[i];
  }
  // Has an effect only when this record is the process-wide one; it hands on both names at once.
  Publish();
  return *this;
}

void AdapterRecord::Set(AdapterField f, std::wstring_view text) {
  wide_[index(f)] = text;
  utf8_[index(f)] = WideToUtf8(text);
  // Only these two fields are published; the other three never reach set_adapter_names.
  if (f == AdapterField::adapter_guid || f == AdapterField::connection_name) Publish();
}

void AdapterRecord::SetUtf8(AdapterField f, std::string_view text) {
  // Through the wide form, so that both copies hold the same (repaired) text.
  Set(f, Utf8ToWide(text));
}

void AdapterRecord::Publish() const {
  if (publishes_)
    set_adapter_names(utf8_[index(AdapterField::adapter_guid)], utf8_[index(AdapterField::connection_name)]);
}

AdapterRecord& AdapterInUse() {
  static AdapterRecord record{AdapterRecord::ProcessWide{}};
  return record;
}

bool SetSettingsFileName(AdapterRecord& record, std::wstring_view name) {
  std::wstring plain(name);
  // One leading separator is dropped. For example, "\vpn.xml" becomes "vpn.xml" and is stored as
  // "/vpn.xml", while a lone "/" leaves nothing and is refused.
  if (!plain.empty() && (plain[0] == L'/' || plain[0] == L'\\')) plain.erase(0, 1);
  // The three-character view includes the NUL, so a name with an embedded terminator is refused as
  // well.
  bool ok = !plain.empty() && plain != L"." && plain != L".." &&
            plain.find_first_of(std::wstring_view(L"/\\\0", 3)) == std::wstring::npos;
  if (!ok) {
    traceEvent(TRACE_WARNING, "Adapter settings file name refused: %s", WideToUtf8(name).c_str());
    return false;
  }
  record.settings_name = L"/" + plain;
  return true;
}

std::string SettingsFilePath(const AdapterRecord& record) {
  return platform::settings_dir() + WideToUtf8(record.settings_name);
}

bool SaveAdapterRecord(const AdapterRecord& record) {
  // Any non-zero run mode keeps the record in memory only; false here means nothing was written.
  if (RunMode() != 0) return false;
  XML3::XML doc;
  XML3::XMLElement& root = *doc.GetRootElement();
  for (int i = 0; i < kAdapterFieldCount; ++i) root.AddVariable(kAttribute[i], record.Utf8(AdapterField(i)));
  root.AddVariable(kFlagAttribute, "")->SetValueInt(record.keep_on_stop);
  std::string path = SettingsFilePath(record);
  platform::make_dirs(platform::settings_dir());
  // Written aside and moved into place, so that a reader never meets half a file.
  std::string temp = path + ".new";
  // If the save or the rename fails, the previous file stays in place and the partial copy is
  // removed.
  if (doc.Save(temp.c_str()) != XML3::XML_ERROR::OK || std::rename(temp.c_str(), path.c_str()) != 0) {
    traceEvent(TRACE_ERROR, "Cannot write the adapter settings file %s", path.c_str());
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

bool LoadAdapterRecord(AdapterRecord& record) {
  // Emptied first without deleting the file, so a failed load leaves an empty record and any
  // attribute the file lacks stays empty.
  ClearAdapterRecord(record, false);
  XML3::XML doc;
  std::string path = SettingsFilePath(record);
  // A file that does not parse whole is ignored: half of a record could name the wrong adapter.
  if (doc.Load(path.c_str()) != XML3::XML_ERROR::OK) return false;
  XML3::XMLElement& root = *doc.GetRootElement();
  for (int i = 0; i < kAdapterFieldCount; ++i)
    if (auto v = root.GetVariable(kAttribute[i])) record.SetUtf8(AdapterField(i), v->GetValue());
  if (auto v = root.GetVariable(kFlagAttribute)) record.keep_on_stop = v->GetValueInt(0);
  return true;
}

void ClearAdapterRecord(AdapterRecord& record, bool delete_file) {
  for (int i = 0; i < kAdapterFieldCount; ++i) record.Set(AdapterField(i), L"");
  record.keep_on_stop = 0;
  // The path comes from the record's current settings_name, so an earlier SetSettingsFileName
  // decides which file is removed.
  if (delete_file) std::remove(SettingsFilePath(record).c_str());
}

}  // namespace cvpn::control
