// The sender's side of the command exchange and the executor that runs commands in-process.
#include <cstring>
#include <exception>
#include <mutex>

#include "control/command_exchange.h"
#include "control/run_mode.h"
#include "engine/trace.h"
#include "xml/xml.h"

namespace cvpn::control {
namespace {

using platform::WaitStatus;

// Commands run one at a time in a process: the serving loop and in-process senders on other
// threads (a status refresh during a command) share the executor.
std::recursive_mutex executor_lock;
CommandExecutor executor;

bool run_executor(const std::string& text, std::string& reply) {
  std::lock_guard<std::recursive_mutex> guard(executor_lock);
  if (!executor) return false;
  try {
    reply = executor(text);
  } catch (const std::exception& e) {
    traceEvent(TRACE_ERROR, "command failed: %s", e.what());
    reply.clear();
  }
  return true;
}

// The service's exchange objects, opened for one exchange.
struct Exchange {
  platform::NamedMutex command_mutex;
  platform::NamedEvent request_event;
  platform::NamedEvent done_event;
};

// Opens the exchange objects; found is false when there is no service under these names.
// Any other failure (a user outside the service's group) is an error, not a reason to run the
// command here.
std::error_code open_exchange(const ExchangeNames& names, Exchange& x, bool& found) {
  std::error_code ec = x.command_mutex.open(names.command_mutex);
  if (!ec) ec = x.request_event.open(names.request_event);
  if (!ec) ec = x.done_event.open(names.done_event);
  found = !ec;
  return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
}

// One exchange with the service; the command mutex is held from before the channel is
// attached until after it is detached and the reply is read, so that senders take turns and a
// following request never overwrites a reply before it is read.
std::error_code exchange(const ExchangeNames& names, Exchange& x, std::string_view text, bool want_reply,
                         std::string& reply) {
  platform::WaitResult got = x.command_mutex.wait(kCommandTimeoutMs);
  if (got.status == WaitStatus::timed_out) {
    traceEvent(TRACE_WARNING, "command not sent: the service has been busy for %d ms", kCommandTimeoutMs);
    return std::make_error_code(std::errc::timed_out);
  }
  if (!got.acquired()) return got.error;
  if (got.status == WaitStatus::abandoned)
    traceEvent(TRACE_WARNING, "the command mutex was held by a sender that died; taken over");
  std::error_code result;
  {
    CommandChannel channel;
    result = OpenChannel(channel, names.channel_base, kChannelSlots, names.local);
    char* area = result ? nullptr : BeginWrite(channel);
    if (!result && !area) result = std::make_error_code(std::errc::io_error);
    if (area) {
      std::memcpy(area, text.data(), text.size());
      area[text.size()] = '\0';
      // Under the channel mutex, like the service's end of a command: a command whose sender
      // gave up cannot signal done for this one (see CommandServer::Finish).
      x.done_event.reset();
      x.request_event.set();
      EndWrite(channel);
      platform::WaitResult done = x.done_event.wait(kCommandTimeoutMs);
      if (done.status == WaitStatus::timed_out) {
        traceEvent(TRACE_WARNING, "the service did not finish the command within %d ms", kCommandTimeoutMs);
        result = std::make_error_code(std::errc::stream_timeout);
      } else if (!done.acquired()) {
        result = done.error;
      }
      if (want_reply) reply = ReadChannel(channel);
    }
  }
  x.command_mutex.release();
  return result;
}

}  // namespace

void SetCommandExecutor(CommandExecutor e) {
  std::lock_guard<std::recursive_mutex> guard(executor_lock);
  executor = std::move(e);
}

std::string RunCommandExecutor(const std::string& text) {
  std::string reply;
  run_executor(text, reply);
  return reply;
}

std::error_code SendCommand(std::string_view text, bool want_reply, std::string& reply) {
  reply.clear();
  if (text.size() >= kChannelDataSize) {
    traceEvent(TRACE_ERROR, "command refused: %zu bytes, more than the channel holds", text.size());
    return std::make_error_code(std::errc::message_size);
  }
  ExchangeNames names = BuildExchangeNames();
  Exchange x;
  bool found = false;
  if (auto ec = open_exchange(names, x, found)) {
    traceEvent(TRACE_ERROR, "cannot reach the service: %s", ec.message().c_str());
    return ec;
  }
  if (found) return exchange(names, x, text, want_reply, reply);
  std::string result;
  if (!run_executor(std::string(text), result)) {
    traceEvent(TRACE_ERROR, "no service answers and this process cannot run commands");
    return std::make_error_code(std::errc::function_not_supported);
  }
  if (want_reply) reply = std::move(result);
  return {};
}

std::error_code SendCommand(XML3::XML& document, bool want_reply) {
  std::string reply;
  std::error_code ec = SendCommand(document.Serialize(), want_reply, reply);
  if (want_reply && !reply.empty()) document.Parse(reply);
  return ec;
}

}  // namespace cvpn::control
