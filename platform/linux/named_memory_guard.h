// Mappings of files that other processes may cut short. Touching a page past the end of a
// shortened file raises SIGBUS, which would end the process: for a guarded range the handler
// instead puts private zero pages over the whole range and marks it broken, and the code that
// touched it carries on with memory nobody else sees. Other SIGBUS signals go on to the handler
// that was installed before (a crash report, a sanitizer) or to the default action.
#pragma once

#include <cstddef>

namespace cvpn::platform::detail {

// Guards [base, base + length); the handler is (re)installed when another took its place.
// Returns the guard's slot, or -1 when every slot is taken (the range is then unguarded).
int guard_mapping(void* base, size_t length);
// Ends the guard before the range is unmapped.
void unguard_mapping(int slot);
// True once a fault replaced the range.
bool mapping_broken(int slot);

}  // namespace cvpn::platform::detail
