// The access list of the named objects (events, mutexes, mappings) this program creates.
#pragma once

#include <string>

namespace cvpn::platform {

// SDDL of a protected access list: full access for the system, the Administrators and
// creator_sid; read, write and wait for group_sid. An empty SID leaves its entry out.
std::wstring named_object_sddl(const std::wstring& creator_sid, const std::wstring& group_sid);

}  // namespace cvpn::platform
