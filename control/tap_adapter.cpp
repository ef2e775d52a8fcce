/*
 * Maps adapter records onto persistent TAP interfaces through the platform's TAP administration
 * calls. An adapter is identified by an instance id built from the prefix and the interface's
 * alias, or its name when it has none. Finding, removing and listing all enumerate the present
 * interfaces and compare that id without ASCII case. Installing generates a random GUID, has the
 * platform create the interface with it, and fills the record. Renaming looks the interface up by
 * that GUID. Failures go both to the trace log and to the last-error text.
 */
#include "control/tap_adapter.h"

#include <cstdio>

#include "control/error_text.h"
#include "control/wide_text.h"
#include "engine/trace.h"
#include "platform/random.h"
#include "platform/tap_admin.h"

namespace cvpn::control {

namespace {

using platform::TapInterface;

// What the adapter device opens the interface by.
const std::string& guid_of(const TapInterface& tap) { return tap.alias.empty() ? tap.name : tap.alias; }

// Examples: an interface with alias "{GUID}" gives L"TAP\{GUID}"; one named "tap0" without an
// alias gives L"TAP\tap0".
std::wstring instance_id_of(const TapInterface& tap) { return kInstanceIdPrefix + Utf8ToWide(guid_of(tap)); }

// The present adapters of that hardware id; every TAP interface has ours.
std::vector<TapInterface> present_adapters(std::wstring_view hardware_id) {
  // Any other hardware id lists nothing; the comparison ignores ASCII case.
  if (!EqualsAsciiNoCase(hardware_id, kTapHardwareId)) return {};
  std::error_code err;
  auto taps = platform::list_tap_interfaces(err);
  // A listing failure is only traced. The list returned is used as it is, so a failure looks like
  // having no adapters.
  if (err) traceEvent(TRACE_ERROR, "Cannot list the TAP adapters: %s", err.message().c_str());
  return taps;
}

void fill_record(AdapterRecord& record, const TapInterface& tap, std::wstring_view instance_id) {
  record.Set(AdapterField::friendly_name, kTapFriendlyName);
  record.Set(AdapterField::class_guid, kNetworkClassGuid);
  record.SetUtf8(AdapterField::connection_name, tap.name);
  record.SetUtf8(AdapterField::adapter_guid, guid_of(tap));
  // The instance id is stored as the caller gave it, not recomputed, so its case follows the
  // caller.
  record.Set(AdapterField::instance_id, instance_id);
}

// A random (version 4) GUID in braces, upper case.
std::string new_adapter_guid(std::error_code& err) {
  uint8_t b[16];
  err = platform::system_random(b, sizeof b);
  if (err) return {};
  // These lines set the version and variant bits of a random GUID. The high nibble of byte 6
  // becomes 4, and the top two bits of byte 8 become 10. Example: 0xA7 becomes 0x47, and 0xC2
  // becomes 0x82.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  // The result is 32 hex digits, 4 hyphens and 2 braces, 38 characters in all, so 40 bytes hold it
  // with its terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// Why a name cannot be given to an interface, in the user's words.
std::wstring name_problem(const std::error_code& err, std::wstring_view name) {
  std::wstring quoted = L"\"" + std::wstring(name) + L"\"";
  if (err == std::errc::file_exists) return L"an adapter or interface named " + quoted + L" already exists";
  if (err == std::errc::filename_too_long)
    return L"the name " + quoted + L" is longer than the " + std::to_wstring(platform::max_interface_name()) +
           L" characters the system allows";
  if (err == std::errc::invalid_argument) return quoted + L" cannot name a network interface";
  // Any other error gives empty text, which callers read as no extra reason.
  return {};
}

std::wstring install_problem(const std::error_code& err, std::wstring_view name) {
  // These errors mean the system offers no TAP device, so the platform's text about missing
  // support is used instead of the error's own message.
  if (err == std::errc::no_such_file_or_directory || err == std::errc::no_such_device ||
      err == std::errc::no_such_device_or_address)
    return L"cannot install a TAP adapter: " + Utf8ToWide(platform::tap_support_missing_text());
  if (err == std::errc::permission_denied || err == std::errc::operation_not_permitted)
    return L"cannot install a TAP adapter: " + Utf8ToWide(platform::tap_permission_text());
  std::wstring why = name_problem(err, name);
  return L"cannot install a TAP adapter" + (why.empty() ? std::wstring() : L": " + why);
}

void report(const std::error_code& err, const std::wstring& what) {
  // `what` goes to the trace log and, with the error, to the last-error text that callers show.
  traceEvent(TRACE_ERROR, "%s: %s", WideToUtf8(what).c_str(), err.message().c_str());
  AppendLastError(err, what);
}

}  // namespace

bool FindTapAdapter(std::wstring_view hardware_id, std::wstring_view instance_id, AdapterRecord& record) {
  // The first match wins. Without one, the record is untouched and the result is false.
  for (const auto& tap : present_adapters(hardware_id)) {
    if (!EqualsAsciiNoCase(instance_id_of(tap), instance_id)) continue;
    fill_record(record, tap, instance_id);
    return true;
  }
  return false;
}

bool InstallTapAdapter(AdapterRecord& record, std::wstring_view new_name) {
  std::error_code err;
  // The GUID is made before anything is created, so a failure of the random source leaves no
  // interface behind.
  std::string guid = new_adapter_guid(err);
  if (err) {
    report(err, L"cannot install a TAP adapter: no random adapter GUID");
    return false;
  }
  std::string created;
  // `created` receives the name the interface actually got, which the system picks when new_name
  // is empty.
  err = platform::create_tap_interface(WideToUtf8(new_name), guid, created);
  if (err) {
    report(err, install_problem(err, new_name));
    return false;
  }
  // Name first, then alias, so the instance id and the recorded adapter GUID both use the new
  // GUID.
  TapInterface tap{created, guid};
  fill_record(record, tap, instance_id_of(tap));
  traceEvent(TRACE_NORMAL, "TAP adapter %s installed as %s", guid.c_str(), created.c_str());
  return true;
}

bool RenameTapAdapter(AdapterRecord& record, std::wstring_view new_name) {
  const std::string& guid = record.Utf8(AdapterField::adapter_guid);
  std::error_code err;
  // The connection name in the record may be stale; the GUID is not.
  std::string current = platform::find_tap_by_guid(guid, err);
  // When the found interface's name equals the GUID, the GUID is its name rather than a separate
  // alias. A rename would lose it, so the rename is refused as unsupported.
  if (!err && current == guid) err = std::make_error_code(std::errc::operation_not_supported);
  if (!err) err = platform::rename_interface(current, WideToUtf8(new_name));
  if (err) {
    std::wstring why = err == std::errc::device_or_resource_busy ? L"the adapter is in use"
                       : err == std::errc::operation_not_supported
                           ? L"the adapter has no GUID of its own to keep it by"
                           : name_problem(err, new_name);
    report(err, L"cannot rename the TAP adapter" + (why.empty() ? std::wstring() : L": " + why));
    return false;
  }
  // The record changes only after a successful rename.
  record.Set(AdapterField::connection_name, new_name);
  return true;
}

bool RemoveTapAdapter(std::wstring_view hardware_id, std::wstring_view instance_id) {
  bool removed = false;
  // The loop goes on after a match, so duplicates are all attempted. `removed` reflects only the
  // last matching attempt.
  for (const auto& tap : present_adapters(hardware_id)) {
    if (!EqualsAsciiNoCase(instance_id_of(tap), instance_id)) continue;
    std::error_code err = platform::remove_tap_interface(tap.name);
    removed = !err;
    if (err)
      report(err, L"cannot remove the TAP adapter " + Utf8ToWide(tap.name) +
                      (err == std::errc::device_or_resource_busy ? L": it is in use" : L""));
    else
      traceEvent(TRACE_NORMAL, "TAP adapter %s removed", tap.name.c_str());
  }
  return removed;
}

std::vector<std::wstring> ListTapInstances(std::wstring_view hardware_id) {
  std::vector<std::wstring> ids;
  // The ids follow the order in which the platform lists the interfaces.
  for (const auto& tap : present_adapters(hardware_id)) ids.push_back(instance_id_of(tap));
  return ids;
}

}  // namespace cvpn::control
