// QR Code model 2 symbols for the kiosk screen: upload links, the shop Wi-Fi
// code and PIX charges. Always one byte-mode segment at level M; encoding
// builds a qrCode, and rendering it as SVG is a separate step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {

// One QR symbol. Rows are plain bytes rather than std::vector<bool> so that
// the mask search and the SVG writer read each row as a flat array.
struct qrCode {
  // Modules per side: 4 * version + 17, from 21 to 177.
  int size = 0;
  // Colour of each module, indexed [y][x]; 1 = dark, 0 = light.
  std::vector<std::vector<std::uint8_t>> modules;
  // 1 where the module belongs to a function pattern, which data and masks
  // never touch; indexed [y][x].
  std::vector<std::vector<std::uint8_t>> function;

  // Returns the symbol as one line of SVG text with a 4-module light margin;
  // never fails.
  std::string SVG() const;
};

// What EncodeQR gives back: a symbol, or no symbol and the message for the
// screen.
struct QRResult {
  std::optional<qrCode> code;  // empty when the text was refused
  std::string error;           // empty on success
};

// Returns the level-M, byte-mode symbol of the smallest version (1 to 40) that
// holds the UTF-8 bytes of text; for texts over 2331 bytes returns no symbol
// and the error "texto longo demais para um QR Code". Thread-safe.
QRResult EncodeQR(const std::string& text);

// Building blocks of EncodeQR, exposed so that tests can check them against
// known answers. Not for use outside the QR code.
namespace detail {

// Longest text, in bytes, that fits in a version 40 symbol.
constexpr int kMaxTextBytes = 2331;

// Returns the codewords left for data and error correction in version v
// (1 to 40): 26 for version 1 up to 3706 for version 40.
int rawCodewords(int version);

// Returns the data codewords of version v (1 to 40) at level M.
int dataCodewords(int version);

// Returns the error-correction codewords per block of version v at level M.
int eccPerBlock(int version);

// Returns the number of error-correction blocks of version v at level M.
int eccBlocks(int version);

// Returns the smallest version (1 to 40) that holds byteCount bytes, or 0 when
// none does.
int chooseVersion(int byteCount);

// Returns the data codewords of text in the given version: mode, count, the
// bytes, terminator and pad codewords; exactly dataCodewords(version) bytes.
// The text must fit in that version.
std::vector<std::uint8_t> encodeData(const std::string& text, int version);

// Returns the product of x and y in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1.
std::uint8_t gfMultiply(std::uint8_t x, std::uint8_t y);

// Returns the Reed-Solomon generator polynomial of the given degree (1 to 255)
// as degree bytes, highest power first, without the leading 1.
std::vector<std::uint8_t> rsDivisor(int degree);

// Returns the error-correction codewords of one block's data for the divisor:
// as many bytes as the divisor has, highest power first.
std::vector<std::uint8_t> rsRemainder(const std::vector<std::uint8_t>& data,
                                      const std::vector<std::uint8_t>& divisor);

// Returns all rawCodewords(version) codewords, data and error correction
// interleaved in placement order. data must hold exactly
// dataCodewords(version) bytes.
std::vector<std::uint8_t> addEccAndInterleave(const std::vector<std::uint8_t>& data, int version);

// Returns an all-light symbol of version v (1 to 40) with no function modules.
qrCode makeSymbol(int version);

// Draws timing, finder and alignment patterns, reserves the format area and,
// from version 7, writes the version information.
void drawFunctionPatterns(qrCode& qr, int version);

// Draws a finder pattern with its light separator centred on (cx, cy),
// skipping the modules that fall outside the symbol.
void drawFinder(qrCode& qr, int cx, int cy);

// Returns the 15 format bits of level M with mask m (0 to 7).
int formatBits(int mask);

// Writes both copies of the format bits for mask m (0 to 7) and the dark
// module.
void drawFormatBits(qrCode& qr, int mask);

// Returns the 18 version-information bits of version v (7 to 40).
int versionBits(int version);

// Places the interleaved codewords in the zigzag order; modules left over stay
// light. The codewords must fit in the non-function modules.
void drawCodewords(qrCode& qr, const std::vector<std::uint8_t>& codewords);

// Inverts the non-function modules selected by mask m (0 to 7); applying the
// same mask again undoes it.
void applyMask(qrCode& qr, int mask);

// Returns the penalty score of the symbol as it stands (0 or more); lower is
// better.
long penalty(const qrCode& qr);

// Returns the run and finder-like part of the penalty for one row or column of
// 1 to 177 modules (1 = dark), modules outside the line taking no part.
long linePenalty(const std::vector<std::uint8_t>& line);

}  // namespace detail
}  // namespace tamsel
