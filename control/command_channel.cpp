#include "control/command_channel.h"

#include <chrono>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "engine/trace.h"

namespace cvpn::control {
namespace {

using platform::NamedEvent;
using platform::WaitStatus;

// How long a writer waits for a reader before it checks whether the reader died mid-read.
constexpr int kReaderCheckMs = 500;
// How long a detaching attachment waits for the mutex to clear its slot, even when stopping.
constexpr int kDetachLockMs = 500;

uint32_t slot_field(const CommandChannel& c, uint32_t i, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, c.view + 1 + 8 * i + offset, sizeof v);
  return v;
}

void set_slot(CommandChannel& c, uint32_t i, uint32_t thread, uint32_t number) {
  std::memcpy(c.view + 1 + 8 * i, &thread, sizeof thread);
  std::memcpy(c.view + 5 + 8 * i, &number, sizeof number);
}

std::string slot_event_name(const std::string& base, uint32_t k) { return base + std::to_string(k); }

// Clears slot i of a holder that is gone. Opening its reader-done event removes that event
// too when nobody holds it any more.
void free_slot(CommandChannel& c, uint32_t i) {
  set_slot(c, i, 0, 0);
  NamedEvent left_over;
  left_over.open(slot_event_name(c.reader_done_event_base, i + 1));
}

bool lock_channel(CommandChannel& c, int timeout_ms = kChannelLockMs) {
  platform::WaitResult r = c.mutex.wait(timeout_ms, c.stop);
  if (r.status == WaitStatus::abandoned)
    traceEvent(TRACE_WARNING, "command channel %s: its mutex was held by a thread that died",
               c.base_name.c_str());
  else if (r.status == WaitStatus::timed_out)
    traceEvent(TRACE_WARNING, "command channel %s: its mutex has been held for %d ms; gave up",
               c.base_name.c_str(), timeout_ms);
  else if (r.status == WaitStatus::failed)
    traceEvent(TRACE_ERROR, "command channel %s: mutex wait failed: %s", c.base_name.c_str(),
               r.error.message().c_str());
  return r.acquired();
}

// A slot entry as anyone in the group may have written it: a free slot is (0, 0), a held one
// (thread, i + 1) with a thread id; anything else is garbage.
enum class Slot { free, held, garbage };
Slot slot_state(const CommandChannel& c, uint32_t i) {
  uint32_t thread = slot_field(c, i, 0), k = slot_field(c, i, 4);
  if (thread == 0 && k == 0) return Slot::free;
  return thread != 0 && k == i + 1 ? Slot::held : Slot::garbage;
}

// Under the channel mutex: frees the slots that hold garbage or whose holders are gone. A
// holder keeps its reader event open while attached, so a slot whose reader event no longer
// exists (or cannot be opened at all) was left by a process that died.
void reclaim_slots(CommandChannel& c) {
  for (uint32_t i = 0; i < c.slot_count; ++i) {
    Slot state = slot_state(c, i);
    if (state == Slot::free) continue;
    NamedEvent probe;
    if (state == Slot::held && !probe.open(slot_event_name(c.reader_event_base, i + 1))) continue;
    traceEvent(TRACE_WARNING, "command channel %s: slot %u freed, its reader is gone", c.base_name.c_str(),
               i + 1);
    free_slot(c, i);
  }
}

std::error_code attach(CommandChannel& c) {
  if (c.slot_count == 0 || c.slot_count > 64) return std::make_error_code(std::errc::invalid_argument);
  if (auto ec = c.mutex.create(c.mutex_name)) return ec;
  size_t size = 1 + 8 * static_cast<size_t>(c.slot_count) + c.data_size;
  if (auto ec = c.mapping.create(c.mapping_name, size)) return ec;
  if (c.mapping.size() != size) return std::make_error_code(std::errc::invalid_argument);
  c.created = c.mapping.created();
  if (auto ec = c.write_event.create(c.write_event_name, NamedEvent::Mode::auto_reset, false)) return ec;
  c.view = static_cast<uint8_t*>(c.mapping.data());

  if (!lock_channel(c)) return std::make_error_code(std::errc::io_error);
  reclaim_slots(c);
  std::error_code ec = std::make_error_code(std::errc::device_or_resource_busy);
  for (uint32_t i = 0; i < c.slot_count; ++i) {
    if (slot_state(c, i) != Slot::free) continue;
    uint32_t thread = platform::current_thread_id(), k = i + 1;
    ec = c.own_reader_event.create(slot_event_name(c.reader_event_base, k), NamedEvent::Mode::manual_reset,
                                   true);
    if (!ec)
      ec = c.own_reader_done_event.create(slot_event_name(c.reader_done_event_base, k),
                                          NamedEvent::Mode::auto_reset, false);
    if (ec) {
      c.own_reader_event.close();
      break;
    }
    c.own_reader_event.set();  // not reading, also when the event was still open elsewhere
    set_slot(c, i, thread, k);
    c.slot_thread = thread;
    c.slot_number = k;
    break;
  }
  c.mutex.release();
  return ec;
}

// Under the channel mutex: waits until every attached reader is idle, one after the other (a
// reader event is manual-reset: waiting consumes nothing). A reader that is not idle and whose
// event nobody but this writer holds any more died mid-read; one that is still reading after
// kReaderWaitMs is taken for stuck. Either loses its slot and is not waited for. False when the
// wait failed or stop was set.
bool wait_for_readers(CommandChannel& c, std::vector<NamedEvent>& events, std::vector<uint32_t>& slots) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReaderWaitMs);
  for (size_t j = 0; j < events.size(); ++j) {
    NamedEvent* waits[] = {&events[j], c.stop};
    for (;;) {
      platform::WaitResult r = platform::wait_any(std::span(waits, c.stop ? 2 : 1), kReaderCheckMs);
      if (r.status == WaitStatus::signalled && r.index == 0) break;
      if (r.status == WaitStatus::signalled) return false;  // stop
      if (r.status != WaitStatus::timed_out) {
        traceEvent(TRACE_ERROR, "command channel %s: wait for readers failed: %s", c.base_name.c_str(),
                   r.error.message().c_str());
        return false;
      }
      bool dead = !events[j].is_set() && !events[j].open_elsewhere();
      bool stuck = std::chrono::steady_clock::now() >= give_up;
      if (!dead && !stuck) continue;
      traceEvent(TRACE_WARNING, "command channel %s: the reader of slot %u %s; its slot is freed",
                 c.base_name.c_str(), slots[j] + 1,
                 dead ? "died while reading" : "has been reading too long");
      free_slot(c, slots[j]);
      break;
    }
  }
  return true;
}

}  // namespace

CommandChannel::~CommandChannel() { CloseChannel(*this); }

std::error_code OpenChannel(CommandChannel& c, std::string_view base_name, uint32_t slot_count, bool local) {
  CloseChannel(c);
  std::string base(base_name);
  std::string prefix = local ? "" : "Global\\";
  c.base_name = base;
  c.mutex_name = prefix + base + "_cwmn";
  c.mapping_name = prefix + base + "_fmn";
  c.write_event_name = prefix + base + "_evwn";
  c.reader_event_base = prefix + base + "_evrn";
  c.reader_done_event_base = prefix + base + "_evrn2";
  c.data_size = kChannelDataSize;
  c.slot_count = slot_count;
  std::error_code ec = attach(c);
  if (ec) {
    traceEvent(TRACE_ERROR, "command channel %s: cannot attach: %s", base.c_str(), ec.message().c_str());
    CloseChannel(c);
  }
  return ec;
}

char* BeginWrite(CommandChannel& c) {
  if (!c.view || !lock_channel(c)) return nullptr;
  std::vector<NamedEvent> events;
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < c.slot_count; ++i) {
    Slot state = slot_state(c, i);
    if (state == Slot::free) continue;
    NamedEvent e;
    std::error_code ec = state == Slot::held ? e.open(slot_event_name(c.reader_event_base, i + 1))
                                             : std::make_error_code(std::errc::invalid_argument);
    if (ec) {
      traceEvent(TRACE_WARNING, "command channel %s: slot %u freed, its reader is gone (%s)",
                 c.base_name.c_str(), i + 1, ec.message().c_str());
      free_slot(c, i);
      continue;
    }
    events.push_back(std::move(e));
    slots.push_back(i);
  }
  if (!wait_for_readers(c, events, slots)) {
    c.mutex.release();
    return nullptr;
  }
  c.write_event.reset();
  return c.data();
}

void EndWrite(CommandChannel& c) {
  c.mutex.release();
  c.write_event.set();
}

std::error_code WriteChannel(CommandChannel& c, std::string_view text, bool cut) {
  if (c.data_size == 0) return std::make_error_code(std::errc::not_connected);
  size_t n = text.size();
  if (n >= c.data_size) {
    if (!cut) return std::make_error_code(std::errc::message_size);
    n = c.data_size - 1;
  }
  char* area = BeginWrite(c);
  if (!area) return std::make_error_code(std::errc::io_error);
  std::memcpy(area, text.data(), n);
  area[n] = '\0';
  EndWrite(c);
  return {};
}

std::string ReadChannel(CommandChannel& c) {
  if (!c.view || !lock_channel(c)) return {};
  // A reader with a slot marks itself busy and reads without the mutex; one without a slot
  // (attaching failed) keeps the mutex while it reads, so that no writer overwrites the text.
  bool has_slot = c.own_reader_event.is_open();
  if (has_slot) {
    c.own_reader_event.reset();
    c.mutex.release();
  }
  const char* d = c.data();
  const void* end = std::memchr(d, 0, c.data_size);
  std::string text(d, end ? static_cast<const char*>(end) - d : c.data_size);
  if (has_slot) {
    c.own_reader_event.set();
    c.own_reader_done_event.set();
  } else {
    c.mutex.release();
  }
  return text;
}

void CloseChannel(CommandChannel& c) {
  platform::NamedEvent* stop = std::exchange(c.stop, nullptr);  // a stopping service still detaches
  if (c.view && c.slot_number != 0 && lock_channel(c, kDetachLockMs)) {
    uint32_t i = c.slot_number - 1;
    if (i < c.slot_count && slot_field(c, i, 0) == c.slot_thread && slot_field(c, i, 4) == c.slot_number)
      set_slot(c, i, 0, 0);
    c.mutex.release();
  }
  c.view = nullptr;
  c.slot_thread = 0;
  c.slot_number = 0;
  c.created = false;
  c.own_reader_done_event.close();
  c.write_event.close();
  c.own_reader_event.close();
  c.mapping.close();
  c.mutex.close();
  c.stop = stop;
}

}  // namespace cvpn::control
