// Escaping of names, attribute values and text, and the reverse on reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace XML3 {

// Space, tab, carriage return and line feed: the only whitespace the layout knows.
inline bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bit 7 of each byte of w that equals c (exact up to the first match; bytes above a match may
// be flagged too). Lets the scanners look at eight bytes at a time.
inline uint64_t MatchBytes(uint64_t w, unsigned char c) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & (kOnes << 7);
}

// s without whitespace at either end.
std::string_view TrimXmlSpace(std::string_view s);

// Appends s with "&" as "&amp;", "<" as "&lt;", ">" as "&gt;" and the double quote as "&quot;".
// An "&" that starts a character reference to a legal XML character ("&#65;", "&#x41;") is kept,
// so such a reference passes through unchanged; any other "&" is escaped so that the output
// stays well-formed. Everything else (apostrophes, CR, LF) is written as it is.
void AppendEscaped(std::string& out, std::string_view s);

// Appends s with "&amp;", "&quot;", "&gt;" and "&lt;" turned back into their characters; every
// other reference is left as written. Reverses AppendEscaped exactly.
void AppendUnescaped(std::string& out, std::string_view s);

}  // namespace XML3
