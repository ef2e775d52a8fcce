// Text conversions between the program's UTF-8 and the system's UTF-16, and system errors.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace cvpn::platform::win32_detail {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
// GetLastError() (or the code given) as an error of the system category.
std::error_code last_error();
std::error_code system_error(unsigned long code);

}  // namespace cvpn::platform::win32_detail
