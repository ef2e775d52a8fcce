// The command channel: a named shared-memory area in which one writer at a time leaves a
// zero-terminated text (a command document or a status reply) for every attached reader.
//
// Shared layout (host byte order), 1 + 8 * slots + data size bytes, zero-filled by its creator:
//   0            1 byte     reserved, 0
//   1 + 8i       4 bytes    slot i: thread id of the attached reader, 0 when free
//   5 + 8i       4 bytes    slot i: slot number i + 1 while attached, 0 when free
//   1 + 8*slots  data size  the text, zero-terminated
// The channel mutex guards the slot table and the data area. Each attached reader has a reader
// event (manual-reset; set while it is not reading) so that a writer can wait for every reader
// to finish before it overwrites the text.
//
// Every member of the service's group can write all of it: the slot table and the text are
// untrusted input to the service. A slot counts only as (thread id not 0, number i + 1) or
// (0, 0); anything else is cleared. Every wait is bounded (kChannelLockMs, kReaderWaitMs) and
// gives up when the attachment's stop event is set, so that no sender can hold up the service
// or keep it from stopping: a reader that stays "reading" longer than kReaderWaitMs loses its
// slot and the writer goes on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/named_objects.h"

namespace cvpn::control {

inline constexpr uint32_t kChannelDataSize = 0x100000;  // 1,048,576 bytes, the zero included
inline constexpr uint32_t kChannelSlots = 2;
// The longest wait for the channel mutex, and for a reader to finish reading.
inline constexpr int kChannelLockMs = 5000;
inline constexpr int kReaderWaitMs = 3000;

// One attachment to a channel. Closed (detached) on destruction.
struct CommandChannel {
  CommandChannel() = default;
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  std::string mutex_name;
  std::string mapping_name;
  std::string reader_event_base;       // R: the reader event of slot k is R + k
  std::string reader_done_event_base;  // D: the reader-done event of slot k is D + k
  std::string write_event_name;
  std::string base_name;
  bool created = false;                        // this attachment created the mapping
  platform::NamedEvent own_reader_done_event;  // auto-reset, set after each read
  platform::NamedEvent write_event;            // auto-reset, set by a writer after writing
  platform::NamedMutex mutex;                  // the channel mutex
  platform::NamedEvent own_reader_event;       // manual-reset, set while not reading
  platform::NamedMapping mapping;
  uint32_t data_size = 0;
  uint32_t slot_count = 0;
  uint8_t* view = nullptr;   // the whole shared layout
  uint32_t slot_thread = 0;  // what this attachment wrote in its slot: thread id and number k;
  uint32_t slot_number = 0;  // 0 when it holds no slot
  // Set by the service: every wait of this attachment also ends when it is set. Kept by Close.
  platform::NamedEvent* stop = nullptr;

  char* data() const { return view ? reinterpret_cast<char*>(view + 1 + 8 * slot_count) : nullptr; }
};

// Attaches to the channel named after base_name ("SM_" + GUID), creating its objects when they
// do not exist: machine-wide names unless local. Fails with std::errc::device_or_resource_busy
// when every slot is held; a slot whose holder died is taken back first. On failure the channel
// is closed again.
std::error_code OpenChannel(CommandChannel& channel, std::string_view base_name, uint32_t slot_count,
                            bool local);

// Waits until no attached reader is reading and returns the data area with the channel mutex
// held; the caller copies its text and calls EndWrite. Null when the mutex or the readers cannot
// be waited for, or stop was set (nothing is held then). A reader that died mid-read, or that has
// read for longer than kReaderWaitMs, is not waited for: its slot is freed.
char* BeginWrite(CommandChannel& channel);
// Releases the channel mutex and signals the write event.
void EndWrite(CommandChannel& channel);

// Writes text with its terminating zero. A text that does not fit (text.size() + 1 > data size)
// is refused with std::errc::message_size before anything is copied, unless cut is set: then its
// first data size - 1 bytes are written.
std::error_code WriteChannel(CommandChannel& channel, std::string_view text, bool cut = false);

// Reads the text in the data area (up to its zero, at most the data size). Empty when detached.
std::string ReadChannel(CommandChannel& channel);

// Frees this attachment's slot, unmaps the channel and closes its objects.
void CloseChannel(CommandChannel& channel);

}  // namespace cvpn::control
