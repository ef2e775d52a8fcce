// CheckForUpdate: the server's hashes against the local files'.
#include <cctype>

#include "engine/trace.h"
#include "update/sha1.h"
#include "update/update_session.h"
#include "xml/xml.h"

namespace cvpn::update {
namespace {

// Accepts exactly 40 hex digits, in either case.
bool IsSha1Hex(const std::string& text) {
  if (text.size() != 40) return false;
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

}  // namespace

FileEntry ProgramEntry(const std::string& path) {
  FileEntry entry;
  entry.local_path = path;
  entry.remote_name = kRemoteName;
  entry.signature_name = kSignatureName;
  return entry;
}

std::string RequestUrl(const UpdateSession& session, const char* kind) {
  return session.endpoint + "?f=" + kind + "&e=" + session.product_id;
}

HResult CheckForUpdate(UpdateSession& session) {
  // With no files there is nothing to ask the server about.
  if (session.files.empty()) return kBadArgument;
  std::vector<FormField> fields;
  for (size_t i = 0; i < session.files.size(); ++i)
    fields.push_back({"f" + std::to_string(i + 1), session.files[i].remote_name});
  std::string reply;
  if (HResult rc = PostForm(session, RequestUrl(session, "hash"), fields, reply, false)) return rc;
  XML3::XML doc;
  if (doc.Parse(reply) != XML3::XML_ERROR::OK) {
    traceEvent(TRACE_WARNING, "update check: the reply is not a document");
    return kFail;
  }
  XML3::XMLElement& root = *doc.GetRootElement();
  XML3::XMLVariablePtr state = root.GetVariable("state");
  // A state of 1 means the server is busy, and it is returned before any hash is read.
  if (state && state->GetValueInt() == 1) return kBusy;
  bool needed = false;
  for (size_t i = 0; i < session.files.size(); ++i) {
    FileEntry& entry = session.files[i];
    XML3::XMLVariablePtr hash = root.GetVariable("f" + std::to_string(i + 1));
    // One missing or malformed hash fails the whole check, even when other files already compared.
    if (!hash || !IsSha1Hex(hash->GetValue())) {
      traceEvent(TRACE_WARNING, "update check: no hash of %s in the reply", entry.remote_name.c_str());
      return kFail;
    }
    entry.server_hash = hash->GetValue();
    entry.local_hash = FileSha1Hex(entry.local_path);
    // The local hash is recomputed on each check; a single differing file makes the result
    // kUpdateNeeded.
    needed |= !SameHash(entry.server_hash, entry.local_hash);
  }
  return needed ? kUpdateNeeded : kOk;
}

}  // namespace cvpn::update
