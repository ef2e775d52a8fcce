// The adapter in use: its names, whether stopping may remove it, and the settings file that
// hands it from one process to the next.
#pragma once

#include <string>
#include <string_view>

namespace cvpn::control {

// The record's texts, each with its attribute in the settings file.
enum class AdapterField {
  friendly_name,    // "n"
  class_guid,       // "g"
  connection_name,  // "c": the interface name
  adapter_guid,     // "h": the GUID the adapter device is opened by
  instance_id,      // "i": empty when no adapter is in use
};
inline constexpr int kAdapterFieldCount = 5;

// The settings file's name, inside the settings folder.
inline constexpr wchar_t kDefaultSettingsFileName[] = L"/cvpn{C91F1EFF-7275-4A25-BD3F-716E08C3E2B1}.xml";

// Every text is held as a wide string and as its UTF-8 copy, always the same text. The
// process-wide record (AdapterInUse) also keeps the device layer's adapter GUID and connection
// name (set_adapter_names) in step with its own; any other record is private to its holder.
class AdapterRecord {
 public:
  AdapterRecord() = default;
  AdapterRecord(const AdapterRecord& other);
  // Takes other's fields and settings file names; this record stays process-wide or not.
  AdapterRecord& operator=(const AdapterRecord& other);

  const std::wstring& Wide(AdapterField f) const { return wide_[index(f)]; }
  const std::string& Utf8(AdapterField f) const { return utf8_[index(f)]; }
  void Set(AdapterField f, std::wstring_view text);
  void SetUtf8(AdapterField f, std::string_view text);

  bool InUse() const { return !utf8_[index(AdapterField::instance_id)].empty(); }

  // 1: the adapter was opened or selected, so a stop leaves it; 0: installed here, a stop
  // removes it.
  int keep_on_stop = 0;

  // The default and the current settings file name; a name starts with a separator.
  std::wstring default_settings_name = kDefaultSettingsFileName;
  std::wstring settings_name = kDefaultSettingsFileName;

 private:
  friend AdapterRecord& AdapterInUse();
  struct ProcessWide {};
  explicit AdapterRecord(ProcessWide) : publishes_(true) {}
  static int index(AdapterField f) { return static_cast<int>(f); }
  void Publish() const;

  std::wstring wide_[kAdapterFieldCount];
  std::string utf8_[kAdapterFieldCount];
  bool publishes_ = false;
};

// The process's adapter in use. Changed by the command dispatcher's thread only.
AdapterRecord& AdapterInUse();

// Replaces the current settings file name. Accepts a plain file name, with or without one
// leading '/' or '\'; anything naming another folder ("..", inner separators) or nothing is
// refused (false, the name stays) so that a command cannot make the program write or delete
// files elsewhere.
bool SetSettingsFileName(AdapterRecord& record, std::wstring_view name);

// The settings file's path: the settings folder followed by the current name.
std::string SettingsFilePath(const AdapterRecord& record);

// Writes the record (n, g, c, h, i and o) to the settings file, creating its folder, when the
// process's run mode is 0; in other run modes the record stays in memory only. True when the
// file was written.
bool SaveAdapterRecord(const AdapterRecord& record);

// Reads the settings file in any run mode. A missing, unreadable or malformed file loads as
// empty texts and flag 0 (false); so does any attribute it lacks.
bool LoadAdapterRecord(AdapterRecord& record);

// Empties the five texts, sets the flag to 0 and, when delete_file, removes the settings file.
void ClearAdapterRecord(AdapterRecord& record, bool delete_file);

}  // namespace cvpn::control
