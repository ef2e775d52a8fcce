// The process-wide error text that the user interface shows after a failed operation.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace cvpn::control {

// Appends "\r\n%u -" with the error's code, the system's text for it and, when given,
// ": " and what failed. Thread-safe.
void AppendLastError(const std::error_code& err, std::wstring_view what = {});

// The text collected so far.
std::wstring LastErrorText();
void ClearLastErrorText();

}  // namespace cvpn::control
