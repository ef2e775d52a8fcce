// Whether a downloaded executable is a release this program trusts: the check every
// replacement with its verify flag set must pass. Linux releases carry a signature trailer
// checked against the built-in key; Windows releases an embedded Authenticode signature that
// the system checks.
#pragma once

#include <string>
#include <string_view>

namespace cvpn::update {

// Empty when the new file, written at path with content, is trusted; otherwise why not.
std::string ReleaseRefusal(const std::string& path, std::string_view content);

}  // namespace cvpn::update
