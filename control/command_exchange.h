// The command exchange: a sender hands one command text to the service through the command
// channel and, for a status request, reads the reply back. Without a service reachable under
// the current names, the command runs inside the sending process.
//
// Objects (names from BuildExchangeNames): the command mutex serialises senders, the request
// event (manual-reset) tells the service a request waits in the channel, the done event
// (auto-reset) tells the sender that the service has finished it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "control/command_channel.h"
#include "platform/named_objects.h"

namespace XML3 {
class XML;
}

namespace cvpn::control {

// How long a sender waits for the command mutex and then for the service to finish.
inline constexpr int kCommandTimeoutMs = 20000;
// How often an idle service checks that its exchange objects are intact.
inline constexpr int kRepairCheckMs = 1000;

// Runs one command text and returns its reply text (empty when the command has none).
using CommandExecutor = std::function<std::string(const std::string& command_text)>;
// Sets the executor that the serving loop and the in-process path call (normally
// ExecuteCommand). Replaces any earlier one; an empty function removes it.
void SetCommandExecutor(CommandExecutor executor);
// Runs the executor on text, one call at a time in this process. Empty when none is set.
std::string RunCommandExecutor(const std::string& text);

// Sends one command text. With a service under the current exchange names: waits for the
// command mutex, writes the text into the channel, signals the request event and waits for the
// done event, each wait at most kCommandTimeoutMs; with want_reply, reply receives the text in
// the channel afterwards (the status reply; after another command, the request itself). With
// no such service: runs the executor here and reply receives its result.
// Errors: std::errc::message_size for a text of kChannelDataSize bytes or more (nothing is
// sent); the access errors of the named objects (a user outside the group "cvpn"; nothing runs
// in-process then); std::errc::timed_out when another sender kept the service busy past the
// time-out (nothing was sent); std::errc::stream_timeout when the command was delivered but the
// service did not finish it in time (reply holds whatever the channel held);
// std::errc::function_not_supported when no service answers and no executor is set.
std::error_code SendCommand(std::string_view text, bool want_reply, std::string& reply);
// The same for a document: with want_reply, a reply text replaces the document's content.
std::error_code SendCommand(XML3::XML& document, bool want_reply);

// The service side: the channel, the command mutex and the two events, held while it serves.
class CommandServer {
 public:
  CommandServer() = default;
  ~CommandServer() { Close(); }
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Attaches to the channel (kChannelSlots slots) and creates the command mutex, the request
  // event and the done event under the current exchange names.
  std::error_code Open();
  // Serves requests until stop is set: each request is read from the channel, run by the
  // executor, its reply (when not empty; cut to the data area) written back, and the done event
  // set. When a newer request is already waiting as a command ends, that command's sender has
  // given up: neither its reply nor its done is given to the new sender. A command that is
  // running when stop is set is finished first, but no wait on the channel outlasts stop. While
  // idle it checks every kRepairCheckMs that its objects are intact, and makes them again when
  // another process removed or damaged them. Returns the error of a failed wait, else nothing.
  std::error_code Serve(platform::NamedEvent& stop);
  void Close();
  // True while every object is still the one under its name, undamaged.
  bool Intact() const;

  CommandChannel& channel() { return channel_; }

 private:
  void Finish(const std::string& reply);
  void Repair();

  CommandChannel channel_;
  platform::NamedMutex command_mutex_;
  platform::NamedEvent request_event_;
  platform::NamedEvent done_event_;
};

// Open, Serve and Close in one call, as the service worker runs them.
std::error_code ServeCommands(platform::NamedEvent& stop);

}  // namespace cvpn::control
