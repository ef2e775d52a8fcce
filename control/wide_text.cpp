/*
 * Converts text between UTF-8 and wide strings by decoding each input character to a code point
 * and encoding it again, with U+FFFD for anything malformed or out of range. Where wchar_t is two
 * bytes, wide text is treated as UTF-16, so code points above U+FFFF become surrogate pairs on the
 * way in and pairs are joined on the way out; otherwise each wchar_t holds one code point.
 * EqualsAsciiNoCase folds only A to Z.
 */
#include "control/wide_text.h"

#include <cstdint>

namespace cvpn::control {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The callers pass only values up to 0x10FFFF with no surrogates; e.g. U+00E9 gives
// 0xC0|(0xE9>>6)=0xC3 and 0x80|(0xE9&0x3F)=0xA9, so C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_wide(std::wstring& out, char32_t c) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (c >= 0x10000) {
      c -= 0x10000;
      // For example, U+1F600 minus 0x10000 is 0xF600: 0xF600>>10 is 0x3D, giving D83D, and
      // 0xF600&0x3FF is 0x200, giving DE00.
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
      return;
    }
  }
  out += static_cast<wchar_t>(c);
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Decodes one character at s[i], advancing i past it; malformed sequences yield U+FFFD and skip
// one byte.
char32_t next_utf8(std::string_view s, size_t& i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  // The lead byte sets the length; a stray continuation byte (10xxxxxx) or a byte from F8 up gets
  // 0, which is malformed.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // i moves one byte before any check, so every failure below skips just the lead byte and
  // decoding picks up again at the next byte.
  ++i;
  if (len == 1) return b0;
  if (len == 0 || i - 1 + len > s.size()) return kReplacement;
  // This keeps the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  char32_t c = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<uint8_t>(s[i - 1 + k]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (b & 0x3F);
  }
  // This rejects overlong forms: C0 80 decodes to 0, which is below kMin[2]=0x80, so it becomes
  // U+FFFD.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || is_surrogate(c)) return kReplacement;
  i += len - 1;
  return c;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) append_wide(out, next_utf8(utf8, i));
  return out;
}

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    auto c = static_cast<char32_t>(wide[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
        auto low = static_cast<char32_t>(wide[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
    }
    append_utf8(out, c > 0x10FFFF || is_surrogate(c) ? kReplacement : c);
  }
  return out;
}

bool EqualsAsciiNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  // Adding 32 maps 'A'..'Z' onto 'a'..'z'; all other characters, non-ASCII included, must match
  // exactly.
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace cvpn::control
