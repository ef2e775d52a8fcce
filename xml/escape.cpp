/*
 * Escapes and unescapes XML text by copying runs of plain bytes into out in one append each.
 * AppendEscaped scans eight bytes at a time with AnySpecial and steps byte by byte only where a
 * word holds a special character, and StartsWithCharRef decides whether an "&" is kept.
 * AppendUnescaped turns the four entities back into characters.
 */
#include "xml/escape.h"

#include <cstdint>
#include <cstring>

namespace XML3 {

std::string_view TrimXmlSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsXmlSpace(s[b])) ++b;
  while (e > b && IsXmlSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

namespace {

// Leaves out the surrogate range D800–DFFF, FFFE, FFFF and control characters other than tab, LF
// and CR.
bool IsLegalXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when s (starting at "&#") begins with a complete reference to a legal XML character.
bool StartsWithCharRef(std::string_view s) {
  // The shortest reference, such as "&#9;", needs four characters: "&#", one digit and ';'.
  if (s.size() < 4 || s[0] != '&' || s[1] != '#') return false;
  size_t i = 2;
  uint32_t base = 10;
  if (s[i] == 'x') base = 16, ++i;
  uint32_t value = 0;
  size_t digits = 0;
  for (; i < s.size(); ++i, ++digits) {
    int d = HexValue(s[i]);
    if (d < 0 || d >= static_cast<int>(base)) break;
    value = value * base + static_cast<uint32_t>(d);
    // Stopping here keeps value * base within 32 bits: at most 0x10FFFF * 16 + 15.
    if (value > 0x10FFFF) return false;
  }
  // For example, "&#65;" reads 6 and then 5, so value is 65 and i is 4 at ';': the result is true.
  // For "&#x;", digits is 0, so the result is false.
  return digits > 0 && i < s.size() && s[i] == ';' && IsLegalXmlChar(value);
}

struct SpecialChars {
  bool special[256] = {};
  constexpr SpecialChars() {
    for (unsigned char c : {'&', '<', '>', '"'}) special[c] = true;
  }
};
constexpr SpecialChars kSpecial;

const char* EscapeOf(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    default:
      return nullptr;
  }
}

}  // namespace

// True when any of the eight bytes of w needs escaping (never a false "no").
bool AnySpecial(uint64_t w) {
  return (MatchBytes(w, '&') | MatchBytes(w, '<') | MatchBytes(w, '>') | MatchBytes(w, '"')) != 0;
}

void AppendEscaped(std::string& out, std::string_view s) {
  const char* const b = s.data();
  const size_t n = s.size();
  size_t run = 0;  // start of the pending run of characters copied as they are
  for (size_t i = 0; i < n;) {
    // A word that holds a special byte is only handled for its first byte here, and the next word
    // starts one byte later.
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, b + i, 8);
      if (!AnySpecial(w)) {
        i += 8;
        continue;
      }
    }
    const char c = b[i];
    if (kSpecial.special[static_cast<unsigned char>(c)] && !(c == '&' && StartsWithCharRef(s.substr(i)))) {
      out.append(b + run, i - run);
      out.append(EscapeOf(c));
      run = i + 1;
    }
    ++i;
  }
  out.append(b + run, n - run);
}

void AppendUnescaped(std::string& out, std::string_view s) {
  static constexpr struct {
    std::string_view entity;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&quot;", '"'}, {"&gt;", '>'}, {"&lt;", '<'}};
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') continue;
    for (const auto& e : kEntities) {
      // compare clamps its count at the end of s, so an "&am" cut off at the end of the text does
      // not match "&amp;".
      if (s.compare(i, e.entity.size(), e.entity) != 0) continue;
      out.append(s.data() + run, i - run);
      out.push_back(e.c);
      // Moving i to the entity's last character lets the loop's ++i step past the entity. An
      // unknown reference is never matched, so it stays in the copied run.
      i += e.entity.size() - 1;
      run = i + 1;
      break;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace XML3
