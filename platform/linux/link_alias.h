// Setting an interface's alias (ifalias) over rtnetlink.
#pragma once

#include <string>
#include <system_error>

namespace cvpn::platform::linux_detail {

// Gives the interface with that index, in the calling thread's network namespace, the alias
// text (shorter than IFALIASZ; empty removes it). Waits for the kernel's answer.
std::error_code set_link_alias(unsigned ifindex, const std::string& alias);

}  // namespace cvpn::platform::linux_detail
