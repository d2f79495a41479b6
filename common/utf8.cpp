/*
 * Converts between UTF-8 and code points, and builds cutting and trimming on that. decodeOne reads
 * one sequence and reports its width. On bad input it falls back to a width of one byte and
 * U+FFFD, so decode and trimSpace step past bad input one byte at a time. appendOne writes the
 * shortest UTF-8 form of one code point and replaces values that are not scalar values.
 */
#include "utf8.h"

#include <cstdint>

namespace tamsel::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `s[i]`; sets `width` to the bytes used (1 for an invalid byte).
char32_t decodeOne(std::string_view s, size_t i, size_t& width) {
  uint8_t b0 = uint8_t(s[i]);
  width = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong two-byte forms, and F5 to FF would exceed U+10FFFF, so
  // none of them starts a valid sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  // The last continuation byte is s[i + need], which must lie inside s.
  if (i + need >= s.size()) return kReplacement;
  for (size_t k = 1; k <= need; ++k) {
    uint8_t b = uint8_t(s[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms such as E0 80 80. width stays 1 on any failure, so E2 82 41 gives
  // U+FFFD, U+FFFD, 'A'.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  width = need + 1;
  return cp;
}

void appendOne(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    // For example, U+00E9 gives C3 A9.
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::u32string decode(std::string_view text) {
  std::u32string out;
  // Text never holds more code points than bytes, so this reserve is an upper bound.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t width;
    out += decodeOne(text, i, width);
    i += width;
  }
  return out;
}

std::string encode(std::u32string_view points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t cp : points) appendOne(out, cp);
  return out;
}

std::string cut(std::string_view text, std::size_t limit) {
  std::u32string points = decode(text);
  // limit counts code points, so no sequence is split. The text is re-encoded even when it is
  // short, and a limit of 0 gives "".
  if (points.size() > limit) points.resize(limit);
  return encode(points);
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimSpace(std::string_view text) {
  // Byte offset where each code point starts; invalid bytes count as one non-space point.
  size_t begin = text.size();
  size_t end = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t width;
    char32_t cp = decodeOne(text, i, width);
    if (!isSpace(cp)) {
      if (begin == text.size()) begin = i;
      end = i + width;
    }
    i += width;
  }
  // begin stays at text.size() when no non-space point exists, empty input included, which makes
  // begin >= end.
  if (begin >= end) return "";
  // This slices the original bytes, so invalid bytes inside the kept range are returned unchanged.
  return std::string(text.substr(begin, end - begin));
}

}  // namespace tamsel::utf8
