// SHA-1 as the update server reports it: 40 upper-case hex digits.
#pragma once

#include <string>
#include <string_view>

namespace cvpn::update {

std::string Sha1Hex(std::string_view data);
// Empty when the file cannot be read.
std::string FileSha1Hex(const std::string& path);
// True when both are the same hex text, letter case ignored.
bool SameHash(std::string_view a, std::string_view b);

}  // namespace cvpn::update
