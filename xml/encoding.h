// Byte-order marks and UTF-16 for document files, and wide path names.
#pragma once

#include <string>
#include <string_view>

namespace XML3 {

// The UTF-8 text of a file's bytes: a leading EF BB BF is dropped; bytes starting with FF FE are
// UTF-16 little-endian and are converted (unpaired surrogates become U+FFFD, an odd last byte is
// ignored); anything else is taken as it is.
std::string DecodeDocumentBytes(std::string_view bytes);

// UTF-16 little-endian bytes of UTF-8 text, without a byte-order mark. Malformed UTF-8 bytes
// become U+FFFD.
std::string Utf8ToUtf16Le(std::string_view utf8);

// UTF-8 form of a wide string (UTF-32 where wchar_t has 32 bits, UTF-16 where it has 16).
std::string WideToUtf8(const wchar_t* wide);

}  // namespace XML3
