/*
 * Keeps three pieces of process-wide state: the run mode and the automation-start flag as atomics,
 * and the object name GUID under a mutex so that every reader gets a whole copy.
 * BuildExchangeNames reads them at each call, so the mode and GUID must be set before the names
 * are built for the exchange to use them.
 */
#include "control/run_mode.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/random.h"

namespace cvpn::control {
namespace {

std::atomic<int> run_mode{0};
std::atomic<bool> automation_start{false};
std::mutex guid_lock;
std::string object_name_guid(kServiceObjectNameGuid);

}  // namespace

int RunMode() { return run_mode.load(); }
void SetRunMode(int mode) { run_mode.store(mode); }
bool UsesLocalObjectNames() {
  int mode = RunMode();
  return (mode == 3 || mode == 4) && !automation_start.load();
}
void SetAutomationStart(bool automation) { automation_start.store(automation); }

std::string ObjectNameGuid() {
  std::lock_guard<std::mutex> guard(guid_lock);
  return object_name_guid;
}

void SetObjectNameGuid(std::string_view guid) {
  std::lock_guard<std::mutex> guard(guid_lock);
  object_name_guid.assign(guid.data(), guid.size());
}

std::string NewObjectNameGuid() {
  uint8_t b[16] = {};
  platform::system_random(b, sizeof b);  // on failure the zeros still make a valid, if known, name
  // Marks the bytes as a version 4, RFC 4122 variant GUID: 0xAB in b[6] becomes 0x4B, and 0xFF in
  // b[8] becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

ExchangeNames BuildExchangeNames() {
  ExchangeNames names;
  std::string g = ObjectNameGuid();
  names.local = UsesLocalObjectNames();
  std::string prefix = names.local ? "" : "Global\\";
  names.channel_base = "SM_" + g;
  names.command_mutex = prefix + "MU_" + g;
  names.request_event = prefix + "TR_" + g;
  names.done_event = prefix + "CO_" + g;
  return names;
}

}  // namespace cvpn::control
