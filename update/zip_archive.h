// ZIP archives in memory, as the update server sends them: one member per requested item.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvpn::update {

// Every member's content, in archive order. Nothing when archive is not a ZIP archive, holds a
// member larger than max_member_bytes (as declared or as inflated), or a member fails its CRC.
std::optional<std::vector<std::string>> ReadZipMembers(std::string_view archive, size_t max_member_bytes);

// An archive of the named members, deflated, in the order given. Nothing on failure.
std::optional<std::string> WriteZip(const std::vector<std::pair<std::string, std::string_view>>& members);

}  // namespace cvpn::update
