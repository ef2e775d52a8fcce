// A file created only when nothing is at its path yet.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace cvpn::platform {

// Creates the file at path (UTF-8) and writes content to it. Fails with
// std::errc::file_exists when anything is there already, a link included (which is never
// followed); a failed write leaves the file behind for the caller to remove.
std::error_code write_new_file(const std::string& path, std::string_view content);

}  // namespace cvpn::platform
