// The command dispatcher: every operation on the engines arrives as a small XML document whose
// root element names the command. Only status requests produce a reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace cvpn::control {

inline constexpr size_t kMaxReplyBytes = 1048576;  // including the terminating zero

// Executes one command document; returns the status reply text for status, statusclip and
// statusfile, an empty text for every other command (and for text that names none).
// Calls from several threads of one process are taken one at a time.
std::string ExecuteCommand(const std::string& command_text);

// Stops the edge: asks it to stop, waits for it (bounded waits that log when exceeded; the
// edge's stop always completes, so the thread is joined, never killed).
void StopClient();

// Set by a portableoff command; the window of a hidden process reads and clears it.
extern std::atomic<bool> PortableOffRequested;

// Stops every engine the dispatcher started (service shutdown, end of tests).
void StopAllEngines();

// The status reply document's text as it stands now.
std::string BuildStatusReply();

}  // namespace cvpn::control
