// Conversions between the wide texts shown to the user and the UTF-8 texts written to files,
// devices and the network.
#pragma once

#include <string>
#include <string_view>

namespace cvpn::control {

// Malformed UTF-8 bytes and unpaired surrogates become U+FFFD.
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// ASCII letters compared without case; every other character exactly.
bool EqualsAsciiNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace cvpn::control
