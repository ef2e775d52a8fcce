// The service's side of the command exchange: the serving loop.
#include <cstring>

#include "control/command_exchange.h"
#include "control/run_mode.h"
#include "engine/trace.h"

namespace cvpn::control {

using platform::NamedEvent;
using platform::WaitStatus;

std::error_code CommandServer::Open() {
  Close();
  ExchangeNames names = BuildExchangeNames();
  std::error_code ec = OpenChannel(channel_, names.channel_base, kChannelSlots, names.local);
  // The channel comes first: a sender that finds the exchange objects finds the service attached.
  if (!ec) ec = command_mutex_.create(names.command_mutex);
  if (!ec) ec = request_event_.create(names.request_event, NamedEvent::Mode::manual_reset, false);
  if (!ec) ec = done_event_.create(names.done_event, NamedEvent::Mode::auto_reset, false);
  if (ec) {
    traceEvent(TRACE_ERROR, "cannot serve commands under %s: %s", names.command_mutex.c_str(),
               ec.message().c_str());
    Close();
  }
  return ec;
}

// True while every object of the exchange is still the one under its name, undamaged.
bool CommandServer::Intact() const {
  const CommandChannel& c = channel_;
  return request_event_.intact() && done_event_.intact() && command_mutex_.intact() && c.mapping.intact() &&
         c.mutex.intact() && c.write_event.intact() && c.own_reader_event.intact() &&
         c.own_reader_done_event.intact();
}

std::error_code CommandServer::Serve(NamedEvent& stop) {
  channel_.stop = &stop;
  for (;;) {
    if (!request_event_.is_open()) {
      // Lost in a repair that failed: tried again while waiting for stop.
      if (stop.wait(kRepairCheckMs).status == WaitStatus::signalled) return {};
      Repair();
      continue;
    }
    NamedEvent* waits[] = {&request_event_, &stop};
    platform::WaitResult r = platform::wait_any(waits, kRepairCheckMs);
    if (r.status == WaitStatus::timed_out) {
      if (!Intact()) Repair();
      continue;
    }
    if (r.status != WaitStatus::signalled) {
      // The request event's file was cut short under the wait, most likely.
      if (!Intact()) {
        Repair();
        continue;
      }
      traceEvent(TRACE_ERROR, "serving commands: wait failed: %s", r.error.message().c_str());
      return r.error;
    }
    if (r.index != 0) return {};
    // Reset once, before reading: a request signalled while this one runs (its sender gave up
    // waiting) stays signalled and is served next.
    request_event_.reset();
    std::string text = ReadChannel(channel_);
    Finish(RunCommandExecutor(text));
  }
}

// Every member of the group can remove, replace, cut short or scribble over the exchange's
// files: the service then makes them again, so that it goes on serving.
void CommandServer::Repair() {
  traceEvent(TRACE_WARNING, "the command objects were removed or damaged by another process: made again");
  NamedEvent* stop = channel_.stop;
  Open();
  channel_.stop = stop;
}

// Writes the reply and signals done, both under the channel mutex. When a new request is
// already waiting, the sender of this command has given up (timed out or died) and the one
// waiting now must get neither this reply over its request nor this done for its own.
void CommandServer::Finish(const std::string& reply) {
  char* area = nullptr;
  if (!reply.empty())
    area = BeginWrite(channel_);
  else if (channel_.mutex.wait(kChannelLockMs, channel_.stop).acquired())
    area = channel_.data();
  if (!area) {
    traceEvent(TRACE_ERROR, "command channel unavailable: reply not written");
    done_event_.set();
    return;
  }
  if (request_event_.is_set()) {
    traceEvent(TRACE_WARNING, "a command finished after its sender gave up; not answered");
  } else {
    if (!reply.empty()) {
      size_t n = reply.size();
      if (n >= channel_.data_size) {
        traceEvent(TRACE_WARNING, "reply of %zu bytes cut to the channel's %u", n, channel_.data_size);
        n = channel_.data_size - 1;
      }
      std::memcpy(area, reply.data(), n);
      area[n] = '\0';
    }
    done_event_.set();
  }
  if (reply.empty())
    channel_.mutex.release();
  else
    EndWrite(channel_);
}

void CommandServer::Close() {
  done_event_.close();
  request_event_.close();
  command_mutex_.close();
  CloseChannel(channel_);
}

std::error_code ServeCommands(NamedEvent& stop) {
  CommandServer server;
  if (auto ec = server.Open()) return ec;
  return server.Serve(stop);
}

}  // namespace cvpn::control
