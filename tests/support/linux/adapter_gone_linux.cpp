#include <cerrno>

#include "tests/support/adapter_gone.h"

namespace cvpn::test {

// A TAP descriptor whose interface was deleted.
std::error_code adapter_gone_error() { return std::error_code(EBADFD, std::generic_category()); }

}  // namespace cvpn::test
