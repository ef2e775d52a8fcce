/*
 * Converts text between UTF-8, UTF-16LE and wide strings for loading and saving documents.
 * DecodeDocumentBytes picks the input form by its byte-order mark, Utf8ToUtf16Le and WideToUtf8 go
 * the other ways, and every malformed sequence or stray surrogate becomes U+FFFD.
 */
#include "xml/encoding.h"

#include <cstdint>

namespace XML3 {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, uint32_t c) {
  // Surrogates and values above U+10FFFF become U+FFFD. For example, U+00E9 becomes C3 A9.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendUtf16Le(std::string& out, uint32_t c) {
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  // For example, U+1F600 less 0x10000 is 0xF600, giving the pair D83D DE00.
  if (c >= 0x10000) {
    c -= 0x10000;
    unit(0xD800 | (c >> 10));
    unit(0xDC00 | (c & 0x3FF));
  } else {
    unit(c);
  }
}

bool IsHigh(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes one UTF-8 sequence at s[i], advancing i; malformed input yields U+FFFD for one byte.
uint32_t NextUtf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length; a continuation byte or a lead byte of five or more bytes gives
  // 0.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 1) return ++i, b0;
  // Only one byte is consumed on an error, so decoding starts again at the next byte.
  if (len == 0 || i + len > s.size()) return ++i, kReplacement;
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  uint32_t c = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return ++i, kReplacement;
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms are refused: C0 80 decodes to 0, which is below the two-byte minimum of 0x80.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return ++i, kReplacement;
  i += len;
  return c;
}

std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // An odd last byte is dropped.
  const size_t units = bytes.size() / 2;
  auto unit = [&bytes](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k + 1])) << 8;
  };
  for (size_t k = 0; k < units; ++k) {
    const uint32_t u = unit(k);
    if (IsHigh(u) && k + 1 < units && IsLow(unit(k + 1))) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else {
      AppendUtf8(out, u);  // an unpaired surrogate becomes U+FFFD there
    }
  }
  return out;
}

}  // namespace

// Only the UTF-8 and UTF-16LE marks are recognised; anything else is returned unchanged.
std::string DecodeDocumentBytes(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return Utf16LeToUtf8(bytes.substr(2));
  return std::string(bytes);
}

std::string Utf8ToUtf16Le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (size_t i = 0; i < utf8.size();) AppendUtf16Le(out, NextUtf8(utf8, i));
  return out;
}

std::string WideToUtf8(const wchar_t* wide) {
  std::string out;
  if (!wide) return out;
  for (size_t k = 0; wide[k]; ++k) {
    auto u = static_cast<uint32_t>(wide[k]);
    // With 2-byte wchar_t, a surrogate pair is joined into one code point; wide[k + 1] is at most
    // the terminator. With 4-byte wchar_t each unit is taken as a code point.
    if constexpr (sizeof(wchar_t) == 2) {
      if (IsHigh(u) && IsLow(static_cast<uint32_t>(wide[k + 1]))) {
        u = 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(wide[k + 1]) - 0xDC00);
        ++k;
      }
    }
    AppendUtf8(out, u);
  }
  return out;
}

}  // namespace XML3
