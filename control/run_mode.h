// Process-wide settings fixed at start that decide where commands go: the run mode and the
// GUID in the names of the objects that carry commands between processes.
#pragma once

#include <string>
#include <string_view>

namespace cvpn::control {

// The GUID text of the service's objects.
inline constexpr std::string_view kServiceObjectNameGuid = "{CF8ABC04-E8E5-46E3-A85F-58145ED2AC3F}";

// 0: service, plain start or command line; 1: portable; 2: hidden; 3: portable with local object
// names; 4: hidden with local object names. Initially 0. Safe to read from any thread.
int RunMode();
void SetRunMode(int mode);
// True in run modes 3 and 4: the command objects are named in the caller's own name space;
// not for an automation start, which reaches the service under its machine-wide names in run
// mode 4 as well: the session bus starts the object as its desktop user, who reaches the
// service as with the command-line verbs (as a member of the service's group) or is refused.
bool UsesLocalObjectNames();
// Set by an automation start; keeps the machine-wide names in every run mode.
void SetAutomationStart(bool automation);

// The braced GUID text in every command object name; initially kServiceObjectNameGuid.
std::string ObjectNameGuid();
void SetObjectNameGuid(std::string_view guid);
// A fresh random braced GUID text (upper case), for a process that nobody else may reach.
std::string NewObjectNameGuid();

// The names of the command exchange, built from the current ObjectNameGuid and RunMode.
struct ExchangeNames {
  std::string channel_base;   // "SM_" + G
  std::string command_mutex;  // "Global\MU_" + G, or "MU_" + G when local
  std::string request_event;  // "Global\TR_" + G, or "TR_" + G
  std::string done_event;     // "Global\CO_" + G, or "CO_" + G
  bool local = false;
};
ExchangeNames BuildExchangeNames();

}  // namespace cvpn::control
