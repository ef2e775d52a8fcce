#include "control/driver_commands.h"

#include "control/adapter_record.h"
#include "control/tap_adapter.h"
#include "control/wide_text.h"
#include "engine/trace.h"

namespace cvpn::control {

int StartDriver(std::wstring_view instance_id, std::wstring_view new_name) {
  AdapterRecord& record = AdapterInUse();
  if (!instance_id.empty() && FindTapAdapter(kTapHardwareId, instance_id, record)) {
    // Saved with the flag already set: a later process that loads the file must not take a
    // selected adapter for one of ours and remove it.
    record.keep_on_stop = 1;
    SaveAdapterRecord(record);
    return kDriverReused;
  }
  if (!InstallTapAdapter(record, new_name)) return kDriverFailed;
  record.keep_on_stop = 0;
  SaveAdapterRecord(record);
  return instance_id.empty() ? kDriverReused : kDriverInstalled;
}

int StartDriverCommand(std::string_view instance_id) {
  AdapterRecord& record = AdapterInUse();
  if (record.InUse()) return kDriverReused;
  int rc = StartDriver(Utf8ToWide(instance_id), L"");
  if (rc == kDriverReused && !instance_id.empty()) record.keep_on_stop = 1;
  return rc;
}

void StopDriver() {
  AdapterRecord& record = AdapterInUse();
  if (!record.InUse()) return;
  if (record.keep_on_stop != 0) {
    ClearAdapterRecord(record, false);
    return;
  }
  const std::wstring id = record.Wide(AdapterField::instance_id);
  if (!RemoveTapAdapter(kTapHardwareId, id)) {
    AdapterRecord still;
    if (FindTapAdapter(kTapHardwareId, id, still)) {
      traceEvent(TRACE_WARNING, "TAP adapter %s stays in use: it could not be removed",
                 record.Utf8(AdapterField::instance_id).c_str());
      return;
    }
  }
  ClearAdapterRecord(record, true);
}

void OpenDriver(std::string_view settings_file) {
  AdapterRecord& record = AdapterInUse();
  if (record.InUse()) return;
  // A refused name adopts nothing rather than whatever the default file names.
  if (!settings_file.empty() && !SetSettingsFileName(record, Utf8ToWide(settings_file))) return;
  LoadAdapterRecord(record);
  record.keep_on_stop = 1;
}

}  // namespace cvpn::control
