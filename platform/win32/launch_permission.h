// The launch permission of the automation class's AppID.
#pragma once

#include <cstdint>
#include <vector>

namespace cvpn::platform::win32_detail {

// A self-relative security descriptor of 104 bytes whose DACL allows Everyone the COM execute
// right, with an account SID as owner and group.
std::vector<uint8_t> launch_permission_descriptor();

}  // namespace cvpn::platform::win32_detail
