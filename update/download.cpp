// DownloadFull and DownloadDifferential: both end in InstallFile.
#include <string_view>

#include "engine/trace.h"
#include "update/block_signature.h"
#include "update/install.h"
#include "update/update_session.h"
#include "update/zip_archive.h"

namespace cvpn::update {
namespace {

// Numbered("f", 3) gives "f3".
std::string Numbered(const char* name, size_t i) { return name + std::to_string(i); }

// POSTs fields as a ZIP request and opens the reply; every member must be there, in order.
HResult FetchZip(UpdateSession& session, const std::vector<FormField>& fields, size_t members,
                 std::vector<std::string>& out) {
  std::string reply;
  if (HResult rc = PostForm(session, RequestUrl(session, "zip"), fields, reply, true)) return rc;
  std::optional<std::vector<std::string>> read = ReadZipMembers(reply, session.limits.max_file_bytes);
  if (!read) {
    traceEvent(TRACE_WARNING, "update: the reply is not a readable ZIP archive");
    return kFail;
  }
  // Members are matched to requests by position, so any other count fails.
  if (read->size() != members) {
    traceEvent(TRACE_WARNING, "update: the archive holds %zu members, %zu were asked for", read->size(),
               members);
    return kFail;
  }
  out = std::move(*read);
  return kOk;
}

// One file of the differential method: its signature, where its blocks lie locally, and which
// ranges the server must send.
struct Plan {
  size_t entry = 0;
  BlockSignature sig;
  std::string local;
  std::vector<int64_t> located;
  std::vector<ByteRange> missing;
  size_t first_range = 0;  // index of its first range among all requested
};

// The new file from local blocks and the fetched ranges; false when a range is not the size
// asked for.
bool Assemble(const Plan& plan, const std::vector<std::string>& ranges, std::string& out) {
  // The buffer starts zeroed at the new file's size; missing ranges and located blocks then
  // overwrite it, and together they cover every block.
  out.assign(plan.sig.file_size, '\0');
  for (size_t i = 0; i < plan.missing.size(); ++i) {
    const ByteRange& r = plan.missing[i];
    const std::string& data = ranges[plan.first_range + i];
    // Ranges are replaced at equal length, so a wrong size is rejected rather than shifting the
    // content.
    if (data.size() != r.size) return false;
    out.replace(r.from, r.size, data);
  }
  const uint64_t bs = plan.sig.block_size;
  for (size_t b = 0; b < plan.located.size(); ++b) {
    if (plan.located[b] < 0) continue;
    // With block size 1024 and file size 2500, block 2 starts at 2048 and takes 452 bytes.
    uint64_t from = b * bs, size = std::min<uint64_t>(bs, plan.sig.file_size - from);
    out.replace(from, size, plan.local, static_cast<size_t>(plan.located[b]), size);
  }
  return true;
}

}  // namespace

HResult DownloadFull(UpdateSession& session) {
  // Only the entries that need fetching; an empty list means there is nothing to download.
  std::vector<size_t> wanted = EntriesToFetch(session);
  if (wanted.empty()) return kOk;
  std::vector<FormField> fields;
  for (size_t k = 0; k < wanted.size(); ++k)
    fields.push_back({Numbered("f", k + 1), session.files[wanted[k]].remote_name});
  std::vector<std::string> members;
  // Member k of the reply belongs to wanted[k], in request order.
  if (HResult rc = FetchZip(session, fields, wanted.size(), members)) return rc;
  for (size_t k = 0; k < wanted.size(); ++k)
    if (InstallFile(session.files[wanted[k]], members[k]) != kOk) return kFail;
  return kOk;
}

HResult DownloadDifferential(UpdateSession& session) {
  std::vector<size_t> wanted = EntriesToFetch(session);
  if (wanted.empty()) return kOk;
  std::vector<FormField> fields;
  for (size_t k = 0; k < wanted.size(); ++k)
    fields.push_back({Numbered("f", k + 1), session.files[wanted[k]].signature_name});
  std::vector<std::string> sigs;
  if (HResult rc = FetchZip(session, fields, wanted.size(), sigs)) return rc;

  std::vector<Plan> plans(wanted.size());
  fields.clear();
  size_t range_count = 0;
  for (size_t k = 0; k < wanted.size(); ++k) {
    Plan& plan = plans[k];
    const FileEntry& entry = session.files[wanted[k]];
    plan.entry = wanted[k];
    std::optional<BlockSignature> sig = ParseBlockSignature(sigs[k], session.limits.max_file_bytes);
    if (!sig) {
      traceEvent(TRACE_WARNING, "update: the block signature of %s is malformed", entry.remote_name.c_str());
      return kFail;
    }
    plan.sig = std::move(*sig);
    plan.local = ReadLocalFile(entry.local_path, session.limits.max_file_bytes);
    plan.located = FindLocalBlocks(plan.sig, plan.local);
    plan.missing = MissingRanges(plan.sig, plan.located);
    plan.first_range = range_count;
    for (const ByteRange& r : plan.missing) {
      // Ranges are counted across all files, so exceeding max_ranges fails before any range is
      // requested.
      if (++range_count > session.limits.max_ranges) return kFail;
      // A range's three fields share its running number, so the n-th range overall is reply member
      // n-1. For example, if file A needs two ranges, file B's first_range is 2 and its first
      // range is sent as "f3".
      fields.push_back({Numbered("f", range_count), entry.remote_name});
      fields.push_back({Numbered("from", range_count), std::to_string(r.from)});
      fields.push_back({Numbered("size", range_count), std::to_string(r.size)});
    }
  }
  std::vector<std::string> ranges;
  // When every block is found locally there is no second request, and Assemble reads no ranges.
  if (range_count > 0)
    if (HResult rc = FetchZip(session, fields, range_count, ranges)) return rc;
  for (const Plan& plan : plans) {
    std::string content;
    if (!Assemble(plan, ranges, content)) {
      traceEvent(TRACE_WARNING, "update: a range of %s came back shorter or longer than asked",
                 session.files[plan.entry].remote_name.c_str());
      return kFail;
    }
    if (InstallFile(session.files[plan.entry], content) != kOk) return kFail;
  }
  return kOk;
}

}  // namespace cvpn::update
