// Finding the TAP interface that carries an adapter GUID.
#pragma once

#include <cstddef>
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

namespace cvpn::platform::linux_detail {

// Whether a descriptor other than own (of this process) is attached to the TAP interface called
// name in the calling thread's network namespace. A single-queue interface refuses a second
// attach itself (EBUSY); a multi-queue one takes a descriptor from anyone allowed to open
// /dev/net/tun, so exclusive use has to look. Scans every process's descriptors (the tun driver
// names the interface in fdinfo); a descriptor whose interface name matches is checked for the
// namespace of its interface too, and counts as attached when that cannot be told. Processes
// and descriptors that vanish meanwhile are skipped; others' descriptors are only seen by root.
bool tap_attached_elsewhere(const std::string& name, const int* own, size_t own_count);

}  // namespace cvpn::platform::linux_detail
