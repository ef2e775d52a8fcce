// The engine's trace log: one line per event, shared by every engine thread.
#pragma once

#include <cstddef>
#include <string>

namespace cvpn {

enum TraceLevel : int {
  TRACE_ERROR = 0,
  TRACE_WARNING = 1,
  TRACE_NORMAL = 2,
  TRACE_INFO = 3,
  TRACE_DEBUG = 4,  // never written
};

inline constexpr int kTraceMaxLevel = 3;
inline constexpr size_t kTraceDefaultMaxBytes = 4u << 20;

// The most detailed level written at run time: kTraceMaxLevel, or less when the environment
// has CVPN_TRACE_LEVEL=N (read once). A line above it costs one load, no formatting.
int trace_level();

// Writes "time [file:line] PREFIXmessage\r\n" to the trace file. Levels above 3 are dropped
// before any formatting; trailing line feeds of the message are removed.
void write_trace(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Starts tracing to path (rotating to "<path>.1" past max_bytes). fresh: the previous log
// becomes "<path>.1" and this run starts a new file. Without a file, lines are dropped.
bool trace_open(const std::string& path, bool fresh, size_t max_bytes = kTraceDefaultMaxBytes);
void trace_close();
// Writes buffered info lines now (they otherwise reach the file within a second).
void trace_flush();
std::string trace_path();

// The file name of the trace log in the given folder.
std::string trace_file_name();

}  // namespace cvpn

// Logs an engine event with this source file and line.
#define traceEvent(level, ...)                                                 \
  do {                                                                         \
    if ((level) <= ::cvpn::kTraceMaxLevel && (level) <= ::cvpn::trace_level()) \
      ::cvpn::write_trace((level), __FILE__, __LINE__, __VA_ARGS__);           \
  } while (0)
