// The error a read of the adapter device gives once the system has removed the adapter.
#pragma once

#include <system_error>

namespace cvpn::test {

std::error_code adapter_gone_error();

}  // namespace cvpn::test
