/*
 * Formats trace lines and appends them to one process-wide log file. write_trace filters by a
 * level read once from the environment, formats the message, and prefixes it with a per-thread
 * cached time and the source file's base name. It then hands the line to the log file with a flag
 * set for every level more important than info. The open, close, flush and path functions act on
 * that same file object.
 */
#include "engine/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/log_file.h"

namespace cvpn {

namespace {
platform::LogFile& log_file() {
  static platform::LogFile f;
  return f;
}

// The time text changes once a second; each thread keeps the last one it formatted.
const char* time_text() {
  thread_local time_t cached_at = -1;
  thread_local char text[32];
  time_t now = std::time(nullptr);
  // Reformats only when the second changes; if formatting fails, the text stays empty for that
  // second.
  if (now != cached_at) {
    if (platform::format_local_time(now, "%d/%b/%Y %H:%M:%S", text, sizeof text) == 0) text[0] = 0;
    cached_at = now;
  }
  return text;
}

const char* base_name(const char* file) {
  const char* b = file;
  for (const char* p = file; *p; ++p)
    if (*p == '\\' || *p == '/') b = p + 1;
  return b;
}
}  // namespace

namespace {
int level_from_environment() {
  const char* v = std::getenv("CVPN_TRACE_LEVEL");
  // Unset, or not starting with a digit, gives the full level 3; "2" gives 2, and "7" is capped to
  // 3.
  if (!v || *v < '0' || *v > '9') return kTraceMaxLevel;
  return std::min(std::atoi(v), kTraceMaxLevel);
}
}  // namespace

int trace_level() {
  static const int level = level_from_environment();
  return level;
}

void write_trace(int level, const char* file, int line, const char* format, ...) {
  if (level > trace_level()) return;
  char message[2048];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = std::strlen(message);
  while (len > 0 && message[len - 1] == '\n') message[--len] = 0;

  const char* prefix = level == TRACE_ERROR ? "ERROR: " : level == TRACE_WARNING ? "WARNING: " : "";
  char out[640];
  int m = std::snprintf(out, sizeof out, "%s [%11s:%4d] %s%s\r\n", time_text(), base_name(file), line, prefix,
                        message);
  if (m < 0) return;
  size_t out_len = static_cast<size_t>(m);
  // If the line would need 700 bytes, snprintf kept 639 and out_len becomes 639; bytes 637 and 638
  // are overwritten with CR LF.
  if (out_len >= sizeof out) {
    // Cut to fit, keeping the line's own end.
    out_len = sizeof out - 1;
    out[out_len - 2] = '\r';
    out[out_len - 1] = '\n';
  }
  // Info lines (the per-packet ones) are buffered; anything more important is written at once.
  log_file().append(out, out_len, level < TRACE_INFO);
}

bool trace_open(const std::string& path, bool fresh, size_t max_bytes) {
  return log_file().open(path, max_bytes, fresh);
}

void trace_close() { log_file().close(); }

void trace_flush() { log_file().flush(); }

std::string trace_path() { return log_file().path(); }

std::string trace_file_name() { return "cvpn{5B81F3C5-3A00-47DA-9303-37805472AE64}.log"; }

}  // namespace cvpn
