// Finding the TAP interface that carries an adapter GUID.
#pragma once

#include <string>
#include <system_error>

namespace cvpn::platform::linux_detail {

// The name of the TAP interface, in the calling thread's network namespace, whose alias
// (ifalias) is exactly adapter_guid; failing that, of the TAP interface named adapter_guid.
// Empty with err = no_such_device when there is none. Asks the kernel over rtnetlink
// rather than reading /sys/class/net, which shows the namespace the sysfs was mounted in,
// not the one the thread is in.
std::string find_tap_interface(const std::string& adapter_guid, std::error_code& err);

}  // namespace cvpn::platform::linux_detail
