// The last step of every download: check the new content and put it in place of the old file.
#pragma once

#include <string>

#include "update/update_session.h"

namespace cvpn::update {

// Checks content against entry's server hash and, when entry.verify is set, its release
// signature; then writes it to a new file beside the old one (created exclusively, with the
// old file's permissions), deletes an earlier moved-aside file, moves the old file aside to
// its path + kMovedAsideSuffix and the new file to the old name, moving the old file back when
// that fails. kOk or kFail; a failure leaves the old file in place and no new file behind.
HResult InstallFile(const FileEntry& entry, const std::string& content);

// True when a new file can be created beside path (and so take its name): probed by creating
// and removing one, so that an update that could never be installed is not downloaded.
bool CanReplace(const std::string& path);

// The whole local file, when it exists and holds at most max_bytes; empty otherwise.
std::string ReadLocalFile(const std::string& path, size_t max_bytes);

// The entries whose server hash is empty or differs from the local one.
std::vector<size_t> EntriesToFetch(const UpdateSession& session);

}  // namespace cvpn::update
