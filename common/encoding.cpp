/*
 * Encodes bytes as standard or URL-safe base64 and as lower-case hex, and decodes standard padded
 * base64. Both base64 encoders share one routine that takes the alphabet and whether to pad. The
 * decoder accepts only the standard alphabet, so text that uses "-" or "_" is refused.
 */
#include "encoding.h"

#include <array>
#include <cstdint>

namespace tamsel {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeBase64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for every started group of three bytes is the padded length, and so an upper
  // bound for the unpadded one.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // Whole groups are done here, so rest is 0, 1 or 2. For "Ma" (rest 2) the tail gives "TWE", plus
  // "=" when padded. For "M" (rest 1) it gives "TQ", plus "==".
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint8_t(bytes[i]) << 16;
  if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

int valueOfStd(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Std(std::string_view bytes) {
  return encodeBase64(bytes, kStdAlphabet, true);
}

std::string base64Url(std::string_view bytes) {
  return encodeBase64(bytes, kUrlAlphabet, false);
}

std::optional<std::string> decodeBase64Std(std::string_view text) {
  // Empty text passes this check and decodes to an empty string rather than nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pads = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last quantum and only at its third or fourth place. The shift
      // keeps the remaining bits aligned, so the bytes are taken from the same positions as in a
      // full quantum.
      if (c == '=' && last && j >= 2) {
        ++pads;
        v <<= 6;
        continue;
      }
      int d = valueOfStd(c);
      // A real character after a "=" fails, so "TW=E" is refused while "TW==" is not.
      if (d < 0 || pads > 0) return std::nullopt;
      v = (v << 6) | uint32_t(d);
    }
    // Two pads leave one byte, one pad leaves two: "TWE=" gives "Ma".
    out += char(v >> 16);
    if (pads < 2) out += char((v >> 8) & 0xff);
    if (pads < 1) out += char(v & 0xff);
  }
  return out;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    out += kDigits[uint8_t(c) >> 4];
    out += kDigits[uint8_t(c) & 15];
  }
  return out;
}

}  // namespace tamsel
