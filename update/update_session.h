// The update client: asks the deployment's update endpoint whether a newer executable exists,
// fetches it whole (a ZIP archive) or by differences (the blocks the local file lacks), checks
// its SHA-1 and its release signature and swaps it in place of the old file.
//
// Wire forms: every request is a POST to the endpoint plus "?f=hash&e=" or "?f=zip&e=" and the
// product id, with a form body "f1=name&f2=name..." (values sent as they are, not
// percent-encoded); range requests add "from%u" and "size%u". Operations return HRESULT-style
// codes (below) and share the session's status with whoever may cancel them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cvpn::update {

using HResult = uint32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kRunning = 0x8000FFFF;  // status while an operation runs
inline constexpr HResult kNotImplemented = 0x80004001;
inline constexpr HResult kCancelled = 0x80004004;
inline constexpr HResult kFail = 0x80004005;         // network, file, hash or signature failure
inline constexpr HResult kBusy = 0x8000000A;         // the server answered state 1
inline constexpr HResult kBadArgument = 0x80070057;  // no file entries
inline constexpr HResult kUpdateNeeded = 1;          // CheckForUpdate: a server hash differs

inline constexpr char kProductId[] = "DUD4408A-V00O-496D-U40Z-I3670V20O537";
// The executable's name on the server (the target's, set by the build), and the name of its
// block signature.
inline constexpr char kRemoteName[] = CVPN_UPDATE_REMOTE_NAME;
inline constexpr char kSignatureName[] = CVPN_UPDATE_REMOTE_NAME ".sig";
// The old file is moved aside to its path followed by this.
inline constexpr char kMovedAsideSuffix[] = ".OLD{1DAE2EA5-922C-4049-AD37-0AA3E0EE7DC0}";
inline constexpr char kUserAgent[] = "Corvane Update Library";
// Transfers are read, and cancellation tested, in blocks of this size.
inline constexpr size_t kTransferBlock = 10000;

struct FileEntry {
  bool verify = true;          // the replacement must carry a valid release signature
  std::string local_path;      // the file to update
  std::string remote_name;     // its name on the server
  std::string signature_name;  // the name of its block signature on the server
  std::string server_hash;     // upper-case hex SHA-1 the server reported
  std::string local_hash;      // upper-case hex SHA-1 of the local file
};

// Bounds on what the server can make the client do. A dead server fails after the connect
// time-out; a stalled one when it sends under one byte per second for the stall time-out.
struct Limits {
  long connect_timeout_seconds = 20;
  long stall_timeout_seconds = 30;
  size_t max_reply_bytes = size_t{256} << 20;
  size_t max_file_bytes = size_t{256} << 20;
  size_t max_ranges = 65536;
  std::string ca_file;  // HTTPS: certificates to trust instead of the system's (tests)
};

class ProgressView;

struct UpdateSession {
  explicit UpdateSession(std::string endpoint_url = {}) : endpoint(std::move(endpoint_url)) {}
  UpdateSession(const UpdateSession&) = delete;
  UpdateSession& operator=(const UpdateSession&) = delete;

  // Sets the status to cancelled when an operation still runs: the transfer ends before its
  // next block and the operation returns kCancelled. Any thread.
  void Cancel() {
    HResult running = kRunning;
    status.compare_exchange_strong(running, kCancelled);
  }

  std::string endpoint;  // the URL of /update/u.php
  std::string product_id = kProductId;
  std::vector<FileEntry> files;  // entry i is numbered i + 1 on the wire
  // kRunning while an operation may go on; anything else ends the transfer under way.
  std::atomic<HResult> status{kRunning};
  ProgressView* progress = nullptr;  // set by RunWithProgress while its operation runs
  int mode = 0;                      // 0 check, 1 full download, 2 differential download
  Limits limits;
  std::atomic<uint64_t> bytes_received{0};  // reply bytes of every request so far
};

// The one entry of the program itself: the running executable (or path) under its remote names.
FileEntry ProgramEntry(const std::string& path);

struct FormField {
  std::string name, value;
};

// POSTs fields to url (HTTP or HTTPS; certificates checked, no proxy, no redirects) and appends
// the reply body to out. Reads in blocks of kTransferBlock, testing the session's status before
// each; with report_progress and a known length, shows "Downloading updates ... R/T KB" and the
// percentage on the session's progress view. Returns kOk; the status when it stopped being
// kRunning; kFail for a network failure, an HTTP status of 400 or more, a reply longer than
// limits.max_reply_bytes or a time-out.
HResult PostForm(UpdateSession& session, const std::string& url, const std::vector<FormField>& fields,
                 std::string& out, bool report_progress);

// Returns kUpdateNeeded when any server hash differs from its local file's SHA-1 (letter case
// ignored), kOk when none does, kBusy when the server answered state 1, kFail when the reply
// is not a document or lacks a file's hash, kBadArgument without entries, or the failed
// transfer's code. Fills server_hash and local_hash of every entry.
HResult CheckForUpdate(UpdateSession& session);

// Fetches every file whose server hash is empty or differs from the local one as one ZIP
// archive (one member per file, in request order), checks each member's SHA-1 and signature
// and replaces the local file (the old one moved aside). kOk, kCancelled or kFail; a failure
// leaves the local file as it was and no temporary file behind.
HResult DownloadFull(UpdateSession& session);

// The same result by differences: fetches the files' block signatures, finds which blocks of
// the new file the local file already holds, fetches only the missing ranges and builds the new
// file from both, then checks and replaces it exactly as DownloadFull does.
HResult DownloadDifferential(UpdateSession& session);

// The names a request uses: "?f=hash&e=" or "?f=zip&e=" and the product id after the endpoint.
std::string RequestUrl(const UpdateSession& session, const char* kind);

}  // namespace cvpn::update
