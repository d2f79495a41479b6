// Known answers for the QR encoder: capacities, version choice, Reed-Solomon,
// block interleaving, symbol layout, masks, penalty and the SVG text.
#include "qr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamsel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the blank base that several tests start from: an empty symbol of the given version with
// only the function patterns drawn. Any module it leaves with function flag 0 is free for codeword
// bits. The size check elsewhere pins its side to 4v+17, so version 1 is 21 modules wide.
qrCode symbolWithPatterns(int version) {
  qrCode qr = detail::makeSymbol(version);
  detail::drawFunctionPatterns(qr, version);
  return qr;
}

// Reports a refused text as a failure through EXPECT, not ASSERT, so the calling test keeps
// running. When no code came back, it returns a default-constructed qrCode.
qrCode encodeOrFail(const std::string& text) {
  QRResult result = EncodeQR(text);
  EXPECT_TRUE(result.code.has_value()) << result.error;
  EXPECT_EQ(result.error, "");
  return result.code ? *result.code : qrCode{};
}

// Inverts size = 4v+17. A 21-module symbol gives (21-17)/4 = 1, and a 177-module one gives 160/4 =
// 40.
int versionOf(const qrCode& qr) {
  return (qr.size - 17) / 4;
}

// Counts the modules whose function flag is 0, meaning the modules left over for codeword and
// remainder bits.
int countNonFunction(const qrCode& qr) {
  int n = 0;
  for (const auto& row : qr.function) n += static_cast<int>(std::count(row.begin(), row.end(), 0));
  return n;
}

// Reads the 15 format bits back from the first copy around the top-left
// finder, bit 0 first.
int readFormatBits(const qrCode& qr) {
  // The pairs are (x, y) and are read as modules[y][x]. Bits 0 to 5 run down column 8, bits 6 and
  // 7 sit at rows 7 and 8, and bits 8 to 14 run left along row 8. Positions (8,6) and (6,8) are
  // skipped because they belong to the timing row and column.
  const std::pair<int, int> at[15] = {{8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4},
                                      {8, 5}, {8, 7}, {8, 8}, {7, 8}, {5, 8},
                                      {4, 8}, {3, 8}, {2, 8}, {1, 8}, {0, 8}};
  int bits = 0;
  // Each module is shifted into bit i, so the value holds only if modules are stored as 0 or 1.
  for (int i = 0; i < 15; ++i) bits |= qr.modules[at[i].second][at[i].first] << i;
  return bits;
}

// Bits 0 to 7 are read right to left along row 8, starting at the last column. Bits 8 to 14 are
// read down column 8 over rows size-7 to size-1. For version 2 (size 25) those rows are 18 to 24,
// which passes below the dark module at row 17.
int readSecondFormatCopy(const qrCode& qr) {
  int bits = 0;
  for (int i = 0; i < 8; ++i) bits |= qr.modules[8][qr.size - 1 - i] << i;
  for (int i = 8; i < 15; ++i) bits |= qr.modules[qr.size - 15 + i][8] << i;
  return bits;
}

// The mask whose format bits the symbol carries, or -1.
int maskOf(const qrCode& qr) {
  // Tries every mask and returns the first one whose formatBits equal the first copy. A symbol
  // whose format bits match none of them gives -1.
  for (int m = 0; m < 8; ++m)
    if (readFormatBits(qr) == detail::formatBits(m)) return m;
  return -1;
}

// ---------------------------------------------------------------- capacity

struct CapacityRow {
  int version;
  // Every codeword in the symbol, data and error correction together.
  int rawCodewords;
  int dataCodewords;
  // The most bytes that still fit this version. Version 1 holds 16 data codewords, or 128 bits;
  // less 4 mode bits and 8 count bits that leaves 116 bits, which is 14 whole bytes.
  int longestText;
};

class CapacityTest : public testing::TestWithParam<CapacityRow> {};

// Checks the capacity figures, then both sides of the version boundary. The longest text must
// choose this version and one byte more must choose the next one. At version 40 the next is 0,
// because a 2332-byte text is refused.
TEST_P(CapacityTest, MatchesTable) {
  const CapacityRow row = GetParam();
  EXPECT_EQ(detail::rawCodewords(row.version), row.rawCodewords);
  EXPECT_EQ(detail::dataCodewords(row.version), row.dataCodewords);
  EXPECT_EQ(detail::chooseVersion(row.longestText), row.version);
  const int next = row.version == 40 ? 0 : row.version + 1;
  EXPECT_EQ(detail::chooseVersion(row.longestText + 1), next);
}

INSTANTIATE_TEST_SUITE_P(Versions, CapacityTest,
                         testing::Values(CapacityRow{1, 26, 16, 14}, CapacityRow{2, 44, 28, 26},
                                         CapacityRow{3, 70, 44, 42}, CapacityRow{9, 292, 182, 180},
                                         CapacityRow{10, 346, 216, 213},
                                         CapacityRow{40, 3706, 2334, 2331}));

// The modules left free by the function patterns are exactly the codeword
// bits plus the remainder bits of ISO/IEC 18004 (0, 3, 4 or 7), which checks
// every pattern's footprint and the capacity formula of every version.
TEST(CapacityTest, FreeModulesMatchCodewordsPlusRemainderInEveryVersion) {
  for (int v = 1; v <= 40; ++v) {
    SCOPED_TRACE("version " + std::to_string(v));
    int remainder = 0;
    // Remainder bits per version range, as the capacity rule gives them. Versions outside every
    // range listed here have none.
    if (v >= 2 && v <= 6) remainder = 7;
    if ((v >= 14 && v <= 20) || (v >= 28 && v <= 34)) remainder = 3;
    if (v >= 21 && v <= 27) remainder = 4;
    const qrCode qr = symbolWithPatterns(v);
    EXPECT_EQ(qr.size, 4 * v + 17);
    // Version 1 works out like this: 441 modules, less 192 for the finders with separators, 10 for
    // timing and 31 for format bits and the dark module, leaves 208 = 8 × 26. Version 2 also loses
    // a 25-module alignment pattern and has longer timing lines: 625 - 192 - 18 - 25 - 31 = 359 =
    // 8 × 44 + 7.
    EXPECT_EQ(countNonFunction(qr), 8 * detail::rawCodewords(v) + remainder);
    // The data codewords plus all blocks' error correction must fill the symbol. Version 1 gives
    // 16 + 10 × 1 = 26.
    EXPECT_EQ(detail::dataCodewords(v) + detail::eccPerBlock(v) * detail::eccBlocks(v),
              detail::rawCodewords(v));
  }
}

// ------------------------------------------------------- version boundaries

struct LengthRow {
  std::string text;
  int version;  // 0: the text is refused
};

void PrintTo(const LengthRow& row, std::ostream* os) {
  *os << row.text.size() << " bytes";
}

class VersionChoiceTest : public testing::TestWithParam<LengthRow> {};

// A row with version 0 expects no code and the refusal message. Any other row expects a symbol
// whose side and row count are both 4v+17.
TEST_P(VersionChoiceTest, PicksSmallestVersionOrRefuses) {
  const LengthRow& row = GetParam();
  const QRResult result = EncodeQR(row.text);
  if (row.version == 0) {
    EXPECT_FALSE(result.code.has_value());
    EXPECT_EQ(result.error, "texto longo demais para um QR Code");
    return;
  }
  ASSERT_TRUE(result.code.has_value()) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.code->size, 4 * row.version + 17);
  EXPECT_EQ(result.code->modules.size(), static_cast<std::size_t>(result.code->size));
}

// n letters a to z, over and over.
std::string letters(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  // Cycles a to z by index, so letters(28) is the alphabet followed by "ab". Every byte is a
  // lowercase letter, so the length in bytes is n.
  return text;
}

std::string repeat(std::size_t n, const std::string& tail = "") {
  // Pads with 'a' before the tail, so the byte count is n plus the tail's UTF-8 length.
  return std::string(n, 'a') + tail;
}

// The rows straddle each capacity edge: 14/15, 26/27, 42/43, 180/181, 213/214 and 2331/2332 bytes.
// The ç rows show that bytes are counted rather than characters: 2329 + 2 bytes still fits version
// 40, and 2330 + 2 is refused.
INSTANTIATE_TEST_SUITE_P(
    Lengths, VersionChoiceTest,
    testing::Values(LengthRow{"", 1}, LengthRow{repeat(14), 1}, LengthRow{repeat(15), 2},
                    LengthRow{repeat(26), 2}, LengthRow{repeat(27), 3}, LengthRow{repeat(42), 3},
                    LengthRow{repeat(43), 4}, LengthRow{repeat(180), 9}, LengthRow{repeat(181), 10},
                    LengthRow{repeat(213), 10}, LengthRow{repeat(214), 11},
                    LengthRow{repeat(2331), 40}, LengthRow{repeat(2332), 0},
                    LengthRow{repeat(5000), 0},
                    // "ç" is two bytes: 13 characters make 14 bytes, 14 make 15.
                    LengthRow{repeat(12, "ç"), 1}, LengthRow{repeat(13, "ç"), 2},
                    LengthRow{repeat(2329, "ç"), 40}, LengthRow{repeat(2330, "ç"), 0}));

// ------------------------------------------------------------ data codewords

struct DataRow {
  std::string text;
  int version;
  Bytes expected;
};

void PrintTo(const DataRow& row, std::ostream* os) {
  *os << row.text.size() << " bytes in version " << row.version;
}

class DataCodewordsTest : public testing::TestWithParam<DataRow> {};

// Compares the whole data codeword sequence for a text forced into a given version. That sequence
// is the mode, the count, the bytes, the terminator and the pads.
TEST_P(DataCodewordsTest, MatchesKnownBits) {
  const DataRow& row = GetParam();
  EXPECT_EQ(detail::encodeData(row.text, row.version), row.expected);
}

// head, then pad codewords 0xEC, 0x11, ... up to total bytes.
Bytes padded(Bytes head, std::size_t total) {
  // Alternates 0xEC and 0x11, starting with 0xEC, until the total is reached. padded({0x40, 0x16,
  // 0x10}, 16) appends thirteen pads that start and end with 0xEC.
  for (bool first = true; head.size() < total; first = !first) head.push_back(first ? 0xEC : 0x11);
  return head;
}

// head, then count copies of fill, then tail.
Bytes joined(Bytes head, std::size_t count, std::uint8_t fill, const Bytes& tail) {
  // Appends count copies of fill, then the tail. With head and tail of 2 and 1 bytes and 13 fills,
  // the result is the 16 codewords of version 1.
  head.insert(head.end(), count, fill);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Mode 0100, count 00000000 and terminator 0000 give 0x40 0x00, followed by 14 pad bytes. The same
// codewords are reused to rebuild the empty text's symbol by hand.
const Bytes kEmptyTextCodewords = padded({0x40, 0x00}, 16);

INSTANTIATE_TEST_SUITE_P(
    Texts, DataCodewordsTest,
    testing::Values(DataRow{"", 1, kEmptyTextCodewords},
                    // 0100, count 00001110, then 0x41 x 14 and the terminator fill the
                    // capacity exactly: no pad codeword.
                    DataRow{std::string(14, 'A'), 1, joined({0x40, 0xE4}, 13, 0x14, {0x10})},
                    DataRow{"a", 1, padded({0x40, 0x16, 0x10}, 16)},
                    // The count field is 8 bits up to version 9 and 16 bits from 10.
                    DataRow{std::string(180, 'a'), 9, joined({0x4B, 0x46}, 179, 0x16, {0x10})},
                    DataRow{std::string(181, 'a'), 10,
                            padded(joined({0x40, 0x0B, 0x56}, 180, 0x16, {0x10}), 216)}));

// ---------------------------------------------------------------- GF(2^8)

struct ProductRow {
  std::uint8_t x, y, product;
};

class MultiplyTest : public testing::TestWithParam<ProductRow> {};

TEST_P(MultiplyTest, MatchesKnownProducts) {
  const ProductRow row = GetParam();
  // Both argument orders are checked, so an asymmetric multiply would fail either way.
  EXPECT_EQ(detail::gfMultiply(row.x, row.y), row.product);
  EXPECT_EQ(detail::gfMultiply(row.y, row.x), row.product);
}

// 0x02 times 0x80 overflows to 0x100, and reducing by 0x11D leaves 0x1D. That row pins the field's
// reducing polynomial.
INSTANTIATE_TEST_SUITE_P(Products, MultiplyTest,
                         testing::Values(ProductRow{0x00, 0x9A, 0x00}, ProductRow{0x01, 0x9A, 0x9A},
                                         ProductRow{0x02, 0x80, 0x1D}, ProductRow{0x80, 0x80, 0x13},
                                         ProductRow{0x53, 0xCA, 0x8F}));

// Multiplies by 2 up to 255 times. The power must not return to 1 before step 255, so 2 generates
// all 255 nonzero elements. It must equal 3 at step 25, which fixes the log table entry for 3.
TEST(MultiplyTest, TwoGeneratesTheWholeFieldWithLogOfThreeAt25) {
  std::uint8_t power = 1;
  for (int k = 1; k <= 255; ++k) {
    power = detail::gfMultiply(power, 0x02);
    if (k == 25) {
      EXPECT_EQ(power, 0x03);
    }
    if (k < 255) {
      EXPECT_NE(power, 1) << "order of 2 is " << k;
    }
  }
  EXPECT_EQ(power, 1);
}

// ------------------------------------------------------------ Reed-Solomon

struct DivisorRow {
  // The generator is monic, so its leading 1 is left out of the list. That is why degree 1, (x +
  // 1), is just {0x01}.
  int degree;
  Bytes coefficients;
};

class DivisorTest : public testing::TestWithParam<DivisorRow> {};

// Degree 2 is (x+1)(x+2) = x² + 3x + 2, giving {0x03, 0x02}. Multiplying by (x+4) gives the degree
// 3 row: 3^4 = 7, 2^(3·4) = 2^0x0C = 0x0E, and 2·4 = 8.
TEST_P(DivisorTest, MatchesGeneratorPolynomial) {
  EXPECT_EQ(detail::rsDivisor(GetParam().degree), GetParam().coefficients);
}

// Degrees 7 and 10 are the generators alpha^87 ... alpha^21 and
// alpha^251 ... alpha^45 as published tables list them.
INSTANTIATE_TEST_SUITE_P(
    Degrees, DivisorTest,
    testing::Values(DivisorRow{1, {0x01}}, DivisorRow{2, {0x03, 0x02}},
                    DivisorRow{3, {0x07, 0x0E, 0x08}},
                    DivisorRow{7, {0x7F, 0x7A, 0x9A, 0xA4, 0x0B, 0x44, 0x75}},
                    DivisorRow{10, {0xD8, 0xC2, 0x9F, 0x6F, 0xC7, 0x5E, 0x5F, 0x71, 0x9D, 0xC1}}));

struct RemainderRow {
  std::string name;
  Bytes data;
  Bytes ecc;
};

class RemainderTest : public testing::TestWithParam<RemainderRow> {};

TEST_P(RemainderTest, MatchesPublishedExample) {
  const RemainderRow& row = GetParam();
  // Both examples are version 1 level M blocks, which carry 10 error correction codewords, hence
  // the degree 10 divisor.
  EXPECT_EQ(detail::rsRemainder(row.data, detail::rsDivisor(10)), row.ecc);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, RemainderTest,
    testing::Values(
        // ISO/IEC 18004 annex example: "01234567", version 1-M.
        RemainderRow{"Numeric01234567",
                     {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC,
                      0x11, 0xEC, 0x11},
                     {0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55}},
        // "HELLO WORLD" in alphanumeric mode, version 1-M.
        RemainderRow{"HelloWorld",
                     {0x20, 0x5B, 0x0B, 0x78, 0xD1, 0x72, 0xDC, 0x4D, 0x43, 0x40, 0xEC, 0x11, 0xEC,
                      0x11, 0xEC, 0x11},
                     {196, 35, 39, 119, 235, 215, 231, 226, 93, 23}}),
    [](const testing::TestParamInfo<RemainderRow>& row) { return row.param.name; });

// A codeword is data followed by its remainder; it must vanish at every root
// alpha^0 ... alpha^(d-1) of the generator.
TEST(RemainderTest, CodewordVanishesAtEveryRoot) {
  // The degrees 10 to 30 cover error correction lengths used by the blocks. Each message has 50 +
  // degree random bytes, so the message is always longer than the divisor.
  std::mt19937 rng(7);
  for (int degree : {10, 18, 26, 28, 30}) {
    Bytes message(50 + degree);
    for (auto& b : message) b = static_cast<std::uint8_t>(rng());
    Bytes codeword = message;
    const Bytes ecc = detail::rsRemainder(message, detail::rsDivisor(degree));
    ASSERT_EQ(ecc.size(), static_cast<std::size_t>(degree));
    codeword.insert(codeword.end(), ecc.begin(), ecc.end());
    // Starts at alpha^0 = 1 and is multiplied by 2 after each check, which walks the roots alpha^0
    // to alpha^(degree-1).
    std::uint8_t root = 1;
    for (int i = 0; i < degree; ++i) {
      std::uint8_t value = 0;  // Horner, highest power first
      // Evaluates the codeword polynomial at root with its first byte as the highest power. A
      // correct remainder makes the whole sum zero.
      for (std::uint8_t c : codeword) value = detail::gfMultiply(value, root) ^ c;
      EXPECT_EQ(value, 0) << "degree " << degree << ", root alpha^" << i;
      root = detail::gfMultiply(root, 0x02);
    }
  }
}

// ------------------------------------------------------- block structure

struct BlockRow {
  int version;
  int blocks;
  int eccPerBlock;
  int shortBlocks;
  // Version 10 has 4 short blocks of 43 and 1 long block of 44: 4 × 43 + 44 = 216 data codewords.
  int shortData;  // data codewords of a short block; a long block has one more
};

class BlockTest : public testing::TestWithParam<BlockRow> {};

// Splits made-up data by the expected layout and checks that the output
// takes data column by column, then each block's error correction the same
// way.
TEST_P(BlockTest, InterleavesBlocksColumnByColumn) {
  const BlockRow row = GetParam();
  const int v = row.version;
  ASSERT_EQ(detail::eccBlocks(v), row.blocks);
  ASSERT_EQ(detail::eccPerBlock(v), row.eccPerBlock);

  Bytes data(detail::dataCodewords(v));
  std::mt19937 rng(v);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::vector<Bytes> blocks;
  auto next = data.begin();
  for (int i = 0; i < row.blocks; ++i) {
    // The first shortBlocks blocks are short and the rest are one codeword longer. For version 40
    // that is 18 × 47 + 31 × 48 = 2334.
    const int length = row.shortData + (i < row.shortBlocks ? 0 : 1);
    blocks.emplace_back(next, next + length);
    next += length;
  }
  // Proves that the table row's block sizes add up to the data length before the output is judged.
  ASSERT_EQ(next, data.end()) << "the table row does not add up to the data codewords";

  const Bytes out = detail::addEccAndInterleave(data, v);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(detail::rawCodewords(v)));
  std::size_t at = 0;
  // k runs up to shortData inclusive so that the extra last column of the long blocks is read.
  // Short blocks skip that column through the size test.
  for (int k = 0; k <= row.shortData; ++k)
    for (const Bytes& block : blocks)
      if (k < static_cast<int>(block.size())) {
        ASSERT_EQ(out[at++], block[k]) << "data column " << k;
      }
  std::vector<Bytes> ecc;
  for (const Bytes& block : blocks)
    ecc.push_back(detail::rsRemainder(block, detail::rsDivisor(row.eccPerBlock)));
  // Every block has the same number of error correction codewords, so these columns take one byte
  // from each block with no skipping.
  for (int k = 0; k < row.eccPerBlock; ++k)
    for (const Bytes& e : ecc) ASSERT_EQ(out[at++], e[k]) << "ecc column " << k;
  // Confirms that the layout consumed the whole output. For version 10 that is 216 + 5 × 26 = 346
  // bytes.
  EXPECT_EQ(at, out.size());
}

INSTANTIATE_TEST_SUITE_P(Versions, BlockTest,
                         testing::Values(BlockRow{1, 1, 10, 1, 16}, BlockRow{5, 2, 24, 2, 43},
                                         BlockRow{10, 5, 26, 4, 43}, BlockRow{40, 49, 28, 18, 47}));

TEST(BlockTest, VersionOneIsDataThenErrorCorrection) {
  // Version 1 has a single block, so interleaving must leave it as data followed by its ten error
  // correction codewords. The data is the same as the numeric remainder example.
  const Bytes data = {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11,
                      0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
  Bytes expected = data;
  expected.insert(expected.end(), {0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55});
  EXPECT_EQ(detail::addEccAndInterleave(data, 1), expected);
}

// -------------------------------------------------- format and version bits

class FormatBitsTest : public testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(FormatBitsTest, MatchesLevelMTableAndIsDrawnTwice) {
  const int mask = GetParam().first;
  // Parses the expected 15-bit word from its binary string, most significant bit first.
  const int expected = std::stoi(GetParam().second, nullptr, 2);
  EXPECT_EQ(detail::formatBits(mask), expected);

  // Draws onto a symbol without function patterns, so the only function modules are the format
  // bits and the dark module.
  qrCode qr = detail::makeSymbol(2);
  detail::drawFormatBits(qr, mask);
  EXPECT_EQ(readFormatBits(qr), expected);
  EXPECT_EQ(readSecondFormatCopy(qr), expected);
  EXPECT_EQ(qr.modules[qr.size - 8][8], 1) << "dark module";
  // Version 2 gives 625 - 31 = 594. A format bit drawn anywhere extra, or left unflagged, changes
  // the count.
  EXPECT_EQ(countNonFunction(qr), qr.size * qr.size - 31) << "15 + 15 bits and the dark module";
}

INSTANTIATE_TEST_SUITE_P(
    Masks, FormatBitsTest,
    testing::Values(std::make_pair(0, "101010000010010"), std::make_pair(1, "101000100100101"),
                    std::make_pair(2, "101111001111100"), std::make_pair(3, "101101101001011"),
                    std::make_pair(4, "100010111111001"), std::make_pair(5, "100000011001110"),
                    std::make_pair(6, "100111110010111"), std::make_pair(7, "100101010100000")));

TEST(VersionBitsTest, MatchesTable) {
  // Each value is the 18-bit version word for versions 7, 8 and 40.
  EXPECT_EQ(detail::versionBits(7), 0b000111110010010100);
  EXPECT_EQ(detail::versionBits(8), 0x085BC);
  EXPECT_EQ(detail::versionBits(40), 0x28C69);
}

TEST(VersionBitsTest, VersionSevenHasBothBlocksAndVersionSixNone) {
  const qrCode v7 = symbolWithPatterns(7);
  const int expected = 0b000111110010010100;
  // Bit i goes to row i/3 and column size-11 + i%3 in the top-right block, and to the transposed
  // place in the bottom-left block. For version 7 (size 45) the columns are 34 to 36.
  for (int i = 0; i < 18; ++i) {
    const int a = v7.size - 11 + i % 3;
    const int c = i / 3;
    EXPECT_EQ(v7.modules[c][a], (expected >> i) & 1) << "top-right block, bit " << i;
    EXPECT_EQ(v7.modules[a][c], (expected >> i) & 1) << "bottom-left block, bit " << i;
    EXPECT_EQ(v7.function[c][a], 1);
    EXPECT_EQ(v7.function[a][c], 1);
  }
  // Version 6 must leave the same six-by-three area free, because only versions from 7 on carry
  // version blocks.
  const qrCode v6 = symbolWithPatterns(6);
  for (int i = 0; i < 18; ++i)
    EXPECT_EQ(v6.function[i / 3][v6.size - 11 + i % 3], 0) << "version 6 has no version block";
}

// --------------------------------------------------------- function patterns

TEST(FunctionPatternTest, FinderHasSeparatorAndTimingAlternates) {
  // Each row is 8 modules wide so it includes the light separator: the last column and last row
  // are 0.
  const qrCode qr = symbolWithPatterns(1);
  const char* finder[8] = {"11111110", "10000010", "10111010", "10111010",
                           "10111010", "10000010", "11111110", "00000000"};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const int expected = finder[y][x] - '0';
      EXPECT_EQ(qr.modules[y][x], expected) << "top-left (" << x << "," << y << ")";
      // Mirrors x, or y on the next line, to check the other two finders against the same picture.
      EXPECT_EQ(qr.modules[y][qr.size - 1 - x], expected) << "top-right";
      EXPECT_EQ(qr.modules[qr.size - 1 - y][x], expected) << "bottom-left";
    }
  }
  // The timing lines run between the separators, from 8 to size-9, and are dark on even indexes.
  for (int i = 8; i < qr.size - 8; ++i) {
    EXPECT_EQ(qr.modules[6][i], i % 2 == 0) << "timing row at " << i;
    EXPECT_EQ(qr.modules[i][6], i % 2 == 0) << "timing column at " << i;
  }
}

struct AlignmentRow {
  int version;
  std::vector<int> positions;
};

class AlignmentTest : public testing::TestWithParam<AlignmentRow> {};

TEST_P(AlignmentTest, PatternsSitAtAnnexPositions) {
  const AlignmentRow& row = GetParam();
  const qrCode qr = symbolWithPatterns(row.version);
  const int first = row.positions.front();
  const int last = row.positions.back();
  for (int x : row.positions) {
    for (int y : row.positions) {
      // These three places overlap the finders and carry no alignment pattern.
      if ((x == first && y == first) || (x == first && y == last) || (x == last && y == first))
        continue;
      SCOPED_TRACE("alignment at " + std::to_string(x) + "," + std::to_string(y));
      // Samples each ring of the 5 × 5 pattern: the centre is dark, the ring next to it is light
      // and the outer ring is dark. A corner of the outer ring must also be flagged as function.
      EXPECT_EQ(qr.modules[y][x], 1);
      EXPECT_EQ(qr.modules[y][x + 1], 0);
      EXPECT_EQ(qr.modules[y - 1][x - 1], 0);
      EXPECT_EQ(qr.modules[y + 2][x - 2], 1);
      EXPECT_EQ(qr.function[y + 2][x + 2], 1);
    }
  }
}

// ISO/IEC 18004 Annex E, every version with alignment patterns.
INSTANTIATE_TEST_SUITE_P(
    Versions, AlignmentTest,
    testing::Values(
        AlignmentRow{2, {6, 18}}, AlignmentRow{3, {6, 22}}, AlignmentRow{4, {6, 26}},
        AlignmentRow{5, {6, 30}}, AlignmentRow{6, {6, 34}}, AlignmentRow{7, {6, 22, 38}},
        AlignmentRow{8, {6, 24, 42}}, AlignmentRow{9, {6, 26, 46}}, AlignmentRow{10, {6, 28, 50}},
        AlignmentRow{11, {6, 30, 54}}, AlignmentRow{12, {6, 32, 58}}, AlignmentRow{13, {6, 34, 62}},
        AlignmentRow{14, {6, 26, 46, 66}}, AlignmentRow{15, {6, 26, 48, 70}},
        AlignmentRow{16, {6, 26, 50, 74}}, AlignmentRow{17, {6, 30, 54, 78}},
        AlignmentRow{18, {6, 30, 56, 82}}, AlignmentRow{19, {6, 30, 58, 86}},
        AlignmentRow{20, {6, 34, 62, 90}}, AlignmentRow{21, {6, 28, 50, 72, 94}},
        AlignmentRow{22, {6, 26, 50, 74, 98}}, AlignmentRow{23, {6, 30, 54, 78, 102}},
        AlignmentRow{24, {6, 28, 54, 80, 106}}, AlignmentRow{25, {6, 32, 58, 84, 110}},
        AlignmentRow{26, {6, 30, 58, 86, 114}}, AlignmentRow{27, {6, 34, 62, 90, 118}},
        AlignmentRow{28, {6, 26, 50, 74, 98, 122}}, AlignmentRow{29, {6, 30, 54, 78, 102, 126}},
        AlignmentRow{30, {6, 26, 52, 78, 104, 130}}, AlignmentRow{31, {6, 30, 56, 82, 108, 134}},
        AlignmentRow{32, {6, 34, 60, 86, 112, 138}}, AlignmentRow{33, {6, 30, 58, 86, 114, 142}},
        AlignmentRow{34, {6, 34, 62, 90, 118, 146}},
        AlignmentRow{35, {6, 30, 54, 78, 102, 126, 150}},
        AlignmentRow{36, {6, 24, 50, 76, 102, 128, 154}},
        AlignmentRow{37, {6, 28, 54, 80, 106, 132, 158}},
        AlignmentRow{38, {6, 32, 58, 84, 110, 136, 162}},
        AlignmentRow{39, {6, 26, 54, 82, 110, 138, 166}},
        AlignmentRow{40, {6, 30, 58, 86, 114, 142, 170}}));

// ------------------------------------------------------- codeword placement

struct PlacementRow {
  // Index into the codeword bit stream. Bit 0 is the most significant bit of codeword 0.
  int bit;
  int x, y;
};

class PlacementTest : public testing::TestWithParam<PlacementRow> {};

// Sets one bit of the codewords of a version 1 symbol and finds where it lands:
// up the right edge, skipping the timing column, ending in column 0.
TEST_P(PlacementTest, BitLandsOnItsModule) {
  const PlacementRow row = GetParam();
  qrCode qr = symbolWithPatterns(1);
  const qrCode blank = qr;
  Bytes codewords(26, 0);
  // bit/8 picks the codeword and 0x80 >> bit%8 picks the bit inside it, so bit 23 is codeword 2
  // with 0x01.
  codewords[row.bit / 8] = static_cast<std::uint8_t>(0x80 >> (row.bit % 8));
  detail::drawCodewords(qr, codewords);
  std::vector<std::pair<int, int>> changed;
  for (int y = 0; y < qr.size; ++y)
    for (int x = 0; x < qr.size; ++x)
      if (qr.modules[y][x] != blank.modules[y][x]) changed.emplace_back(x, y);
  // Exactly one module may change, which also shows that no codeword bit landed on a function
  // module.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], std::make_pair(row.x, row.y));
}

// Columns 20/19 take bits 0 to 23 upward from row 20 to row 9, and 18/17 come back down from bit
// 24. Bit 96 starts column pair 12/11, which spans the full height minus timing row 6, so bit 124
// lands at row 5. Bits 176 to 183 fill column pair 8/7 at rows 12 to 9. Pair 5/4 follows, skipping
// the timing column, and pair 1/0 ends with bit 207 at (0,12): 208 = 26 × 8 bits.
INSTANTIATE_TEST_SUITE_P(VersionOne, PlacementTest,
                         testing::Values(PlacementRow{0, 20, 20}, PlacementRow{1, 19, 20},
                                         PlacementRow{2, 20, 19}, PlacementRow{23, 19, 9},
                                         PlacementRow{24, 18, 9}, PlacementRow{47, 17, 20},
                                         PlacementRow{48, 16, 20}, PlacementRow{96, 12, 20},
                                         PlacementRow{124, 12, 5}, PlacementRow{136, 10, 0},
                                         PlacementRow{176, 8, 12}, PlacementRow{184, 5, 9},
                                         PlacementRow{192, 3, 12}, PlacementRow{207, 0, 12}));

// Versions 2, 14 and 21 leave 7, 3 and 4 remainder modules. All-0xFF codewords must darken exactly
// 8 × raw free modules and leave those few light.
TEST(PlacementTest, RemainderModulesStayLight) {
  for (int v : {2, 14, 21}) {
    qrCode qr = symbolWithPatterns(v);
    detail::drawCodewords(qr, Bytes(detail::rawCodewords(v), 0xFF));
    int dark = 0;
    for (int y = 0; y < qr.size; ++y)
      for (int x = 0; x < qr.size; ++x) dark += !qr.function[y][x] && qr.modules[y][x];
    EXPECT_EQ(dark, 8 * detail::rawCodewords(v)) << "version " << v;
    EXPECT_LT(dark, countNonFunction(qr)) << "version " << v << " has remainder modules";
  }
}

// ------------------------------------------------------------------ masks

bool maskCondition(int mask, int x, int y) {
  switch (mask) {
    case 0:
      return (x + y) % 2 == 0;
    case 1:
      return y % 2 == 0;
    case 2:
      return x % 3 == 0;
    case 3:
      return (x + y) % 3 == 0;
    case 4:
      return (x / 3 + y / 2) % 2 == 0;
    case 5:
      return x * y % 2 + x * y % 3 == 0;
    case 6:
      return (x * y % 2 + x * y % 3) % 2 == 0;
    default:
      return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

class MaskTest : public testing::TestWithParam<int> {};

// Only modules with function flag 0 that meet the mask's formula may flip. A second application
// must restore the symbol, which the mask replay in the encode tests relies on.
TEST_P(MaskTest, InvertsDataModulesOnlyAndUndoesItself) {
  const int mask = GetParam();
  for (int v : {2, 7, 40}) {
    qrCode qr = symbolWithPatterns(v);
    const qrCode before = qr;
    detail::applyMask(qr, mask);
    for (int y = 0; y < qr.size; ++y) {
      for (int x = 0; x < qr.size; ++x) {
        const bool inverted = !qr.function[y][x] && maskCondition(mask, x, y);
        ASSERT_EQ(qr.modules[y][x], before.modules[y][x] ^ inverted)
            << "version " << v << " (" << x << "," << y << ")";
      }
    }
    detail::applyMask(qr, mask);
    EXPECT_EQ(qr.modules, before.modules);
  }
}

INSTANTIATE_TEST_SUITE_P(AllMasks, MaskTest, testing::Range(0, 8));

// ---------------------------------------------------------------- penalty

// The rules written out module by module, as a second opinion on the
// word-wide scorer.
long referenceLine(const std::vector<int>& line) {
  const int n = static_cast<int>(line.size());
  long score = 0;
  for (int i = 0; i < n;) {
    int j = i;
    while (j < n && line[j] == line[i]) ++j;
    // A run of 5 scores 3 and a run of 6 scores 4.
    if (j - i >= 5) score += j - i - 2;
    i = j;
  }
  const int pattern[7] = {1, 0, 1, 1, 1, 0, 1};
  for (int j = 0; j + 7 <= n; ++j) {
    if (!std::equal(pattern, pattern + 7, line.begin() + j)) continue;
    // The side must lie inside the line, so a place near the edge counts as light only if four
    // real light modules exist there.
    bool before = j >= 4, after = j + 11 <= n;
    for (int k = 1; k <= 4 && before; ++k) before = line[j - k] == 0;
    for (int k = 7; k <= 10 && after; ++k) after = line[j + k] == 0;
    if (before || after) score += 40;
  }
  return score;
}

// Scores rows and columns, then adds 3 for every 2 × 2 block of one colour. It then adds 10 for
// every whole 5% step, rounded up, that the dark share strays from half, minus one step.
long referencePenalty(const qrCode& qr) {
  const int n = qr.size;
  long score = 0;
  long dark = 0;
  for (int i = 0; i < n; ++i) {
    std::vector<int> row(n), column(n);
    for (int k = 0; k < n; ++k) {
      row[k] = qr.modules[i][k];
      column[k] = qr.modules[k][i];
      dark += row[k];
    }
    score += referenceLine(row) + referenceLine(column);
  }
  for (int y = 0; y + 1 < n; ++y)
    for (int x = 0; x + 1 < n; ++x) {
      const int c = qr.modules[y][x];
      if (c == qr.modules[y][x + 1] && c == qr.modules[y + 1][x] && c == qr.modules[y + 1][x + 1])
        score += 3;
    }
  const long total = static_cast<long>(n) * n;
  // k rounds |20·dark − 10·total| / total up. With all 441 modules dark that is 4410/441 = 10,
  // giving 90. With 147 dark it is (1470 + 440)/441 = 4, giving 30. Exactly half gives 0, which
  // adds nothing.
  const long k = (std::labs(20 * dark - 10 * total) + total - 1) / total;
  if (k >= 2) score += 10 * (k - 1);
  return score;
}

Bytes lineOf(const std::string& bits) {
  Bytes line;
  // Any character other than '1' becomes a light module.
  for (char c : bits) line.push_back(c == '1');
  return line;
}

class LinePenaltyTest : public testing::TestWithParam<std::pair<std::string, long>> {};

TEST_P(LinePenaltyTest, MatchesHandCount) {
  EXPECT_EQ(detail::linePenalty(lineOf(GetParam().first)), GetParam().second);
}

// "00000100000" holds two runs of 5, giving 3 + 3. The wide cases have runs of 60 and 110 around
// one finder-like place: 58 + 108 + 40 = 206.
INSTANTIATE_TEST_SUITE_P(
    Lines, LinePenaltyTest,
    testing::Values(
        std::make_pair("0000", 0L), std::make_pair("00000", 3L), std::make_pair("000000", 4L),
        std::make_pair("111111111", 7L), std::make_pair("00000100000", 6L),
        std::make_pair("10111010000", 40L), std::make_pair("00001011101", 40L),
        // Light on both sides still scores once.
        std::make_pair("000010111010000", 40L),
        // The edge of the symbol is not light.
        std::make_pair("0001011101", 0L), std::make_pair("1011101000", 0L),
        std::make_pair("0001011101000", 0L), std::make_pair("1011101", 0L),
        std::make_pair("00000101110100000", 46L), std::make_pair("00001011101000010111010000", 80L),
        // Across the 64- and 128-module word boundaries of a wide line.
        std::make_pair(std::string(60, '0') + "1011101" + std::string(110, '0'), 206L),
        std::make_pair(std::string(125, '0') + "1011101" + std::string(45, '0'), 206L)));

// size must be 4v+17 for some version. Every module is overwritten, including the places where
// function patterns would sit, because none are drawn.
qrCode patternedSymbol(int size, bool (*dark)(int x, int y)) {
  qrCode qr = detail::makeSymbol((size - 17) / 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) qr.modules[y][x] = dark(x, y);
  return qr;
}

// Alternate rows: 21 one-colour rows give 399, no squares, and 11 of 21 rows dark, whose balance
// step k is 1, so nothing is added. The checkerboard scores 0 on every rule.
TEST(PenaltyTest, MatchesHandCountsOnPatterns) {
  // 42 lines of 21 equal modules score 19 each; 400 squares score 3; all of
  // one colour strays 50% from half: 10 x 9.
  EXPECT_EQ(detail::penalty(patternedSymbol(21, [](int, int) { return false; })), 2088);
  EXPECT_EQ(detail::penalty(patternedSymbol(21, [](int, int) { return true; })), 2088);
  EXPECT_EQ(detail::penalty(patternedSymbol(21, [](int x, int y) { return (x + y) % 2 == 0; })), 0);
  EXPECT_EQ(detail::penalty(patternedSymbol(21, [](int, int y) { return y % 2 == 0; })), 399);
  EXPECT_EQ(detail::penalty(patternedSymbol(21, [](int x, int) { return x % 2 == 0; })), 399);
  // 21 one-colour columns, 7 light double columns of 20 squares, 33% dark.
  EXPECT_EQ(detail::penalty(patternedSymbol(21, [](int x, int) { return x % 3 == 0; })), 849);
}

// Random symbols on both sides of every word boundary (64 and 128 modules),
// in several densities so that runs and finder-like places all occur.
TEST(PenaltyTest, AgreesWithModuleByModuleCount) {
  // Versions 11/12 are 61/65 modules wide and 27/28 are 125/129, so every case sits just below or
  // just above a 64- or 128-module word edge.
  std::mt19937 rng(20240);
  for (int version : {1, 2, 11, 12, 27, 28, 40}) {
    for (int percentDark : {10, 50, 80}) {
      qrCode qr = detail::makeSymbol(version);
      for (auto& row : qr.modules)
        for (auto& m : row) m = static_cast<int>(rng() % 100) < percentDark;
      EXPECT_EQ(detail::penalty(qr), referencePenalty(qr))
          << "version " << version << ", " << percentDark << "% dark";
    }
  }
  // Real encoded symbols are added, so finder and timing structure is scored as well as noise.
  for (const char* text : {"", "https://kiosk.example/u/abc", "WIFI:T:WPA;S:Loja;P:senha;;"}) {
    const qrCode qr = encodeOrFail(text);
    EXPECT_EQ(detail::penalty(qr), referencePenalty(qr)) << text;
  }
}

// Swaps only the modules; the function flags are copied unchanged, and the penalty reads only
// modules.
qrCode transposed(const qrCode& qr) {
  qrCode t = qr;
  for (int y = 0; y < qr.size; ++y)
    for (int x = 0; x < qr.size; ++x) t.modules[y][x] = qr.modules[x][y];
  return t;
}

// Every rule treats rows and columns alike, so turning a symbol over its
// diagonal keeps its score; with the row rules pinned down above, this pins
// the column rules. Each symbol repeats one line in every row, the edge
// cases included, so that every column of the turned symbol is that line.
TEST(PenaltyTest, ColumnsScoreLikeRows) {
  // Each line is 21 modules long to fit a version 1 symbol. The notes say where the finder-like
  // place sits against the edge and which sides are light.
  const std::string lines21[] = {
      "010101010100001011101",  // light before a place at the far edge
      "010101010110111010000",  // light after, ending at the far edge
      "010101010101011011101",  // a place at the far edge, nothing light
      "001011101000101010101",  // two light modules, then the edge
      "010101010101011101000",  // three light modules after, then the edge
  };
  for (const std::string& line : lines21) {
    const qrCode qr = patternedSymbol(21, [](int, int) { return false; });
    qrCode rows = qr;
    for (auto& row : rows.modules) row = lineOf(line);
    // Every row is the same line, so each column of the transposed symbol is that line and the
    // column scorer meets the edge cases directly.
    EXPECT_EQ(detail::penalty(transposed(rows)), detail::penalty(rows)) << line;
    EXPECT_EQ(detail::penalty(rows), referencePenalty(rows)) << line;
  }
  std::mt19937 rng(5);
  for (int version : {1, 12, 28, 40}) {
    qrCode qr = detail::makeSymbol(version);
    for (auto& row : qr.modules)
      for (auto& m : row) m = rng() % 3 == 0;
    EXPECT_EQ(detail::penalty(transposed(qr)), detail::penalty(qr)) << "version " << version;
  }
}

TEST(PenaltyTest, RandomLinesAgreeWithModuleByModuleCount) {
  std::mt19937 rng(99);
  // Covers every line length from 1 to 177, so each partial-word length and the longest line are
  // scored.
  for (int n = 1; n <= 177; ++n) {
    Bytes line(n);
    std::vector<int> reference(n);
    for (int i = 0; i < n; ++i) reference[i] = line[i] = rng() % 3 == 0;  // finder-friendly
    EXPECT_EQ(detail::linePenalty(line), referenceLine(reference)) << "length " << n;
  }
}

// ------------------------------------------------------------- EncodeQR

const std::string kTexts[] = {
    "",
    // Two masks share the lowest score: 2 and 6 for the first, 4 and 6 for
    // the second.
    "q.547q",
    "hcba1ba",
    "a",
    "https://kiosk.example/u/k3J9xQ2mVtP8",
    "WIFI:T:WPA;S:Loja;P:senha;;",
    "Impressão de fotos: ç, ã, é",
    "00020126580014br.gov.bcb.pix0136123e4567-e12b-12d1-a456-4266554400005204000053039865802BR5913"
    "Fulano de Tal6008BRASILIA62070503***63041D3D",
    // Symbols of one, two and three 64-bit words per row, the wider ones
    // past 96 and 128 modules.
    letters(300),
    letters(700),
    letters(1100),
    letters(2331),
};

class EncodeTest : public testing::TestWithParam<std::string> {};

// Replays the mask choice through the step functions: the mask EncodeQR drew
// into the format bits must score lowest, the lower number on a tie.
void expectLowestPenaltyMask(const std::string& text) {
  // Replays the encoder's last steps through the step functions. The result must equal EncodeQR's
  // output, and the kept mask must score lowest.
  const qrCode qr = encodeOrFail(text);
  const int chosen = maskOf(qr);
  ASSERT_NE(chosen, -1) << "no valid format bits";
  EXPECT_EQ(readSecondFormatCopy(qr), detail::formatBits(chosen));

  qrCode unmasked = qr;
  // Masks undo themselves, so applying the chosen mask again recovers the unmasked codewords. The
  // old format bits stay in place until drawFormatBits overwrites them in each trial.
  detail::applyMask(unmasked, chosen);
  long scores[8];
  for (int m = 0; m < 8; ++m) {
    qrCode trial = unmasked;
    detail::applyMask(trial, m);
    detail::drawFormatBits(trial, m);
    scores[m] = detail::penalty(trial);
    if (m == chosen) {
      // The chosen mask's trial must rebuild the encoded symbol exactly, which ties the replay to
      // the real output.
      EXPECT_EQ(trial.modules, qr.modules) << "format bits or mask differ from a replay";
    }
  }
  // min_element returns the first minimum, so on a tie the lower mask number counts as best.
  const int best = static_cast<int>(std::min_element(scores, scores + 8) - scores);
  EXPECT_EQ(chosen, best) << "scores " << scores[0] << " " << scores[1] << " " << scores[2] << " "
                          << scores[3] << " " << scores[4] << " " << scores[5] << " " << scores[6]
                          << " " << scores[7];
}

TEST_P(EncodeTest, KeepsLowestPenaltyMask) {
  expectLowestPenaltyMask(GetParam());
}

TEST(EncodeTest, KeepsLowestPenaltyMaskForRandomTexts) {
  std::mt19937 rng(4);
  for (int i = 0; i < 40; ++i) {
    // Lengths run from 0 to kMaxTextBytes inclusive, and the bytes are arbitrary, including zero
    // and high values.
    std::string text(rng() % (detail::kMaxTextBytes + 1), '\0');
    for (char& c : text) c = static_cast<char>(rng());
    SCOPED_TRACE(std::to_string(text.size()) + " random bytes");
    expectLowestPenaltyMask(text);
  }
}

TEST(EncodeTest, TieKeepsLowerMask) {
  struct Tie {
    const char* text;
    int lower, higher;
  };
  // For these texts two masks score the same. The lower mask must be kept, and the scores must
  // still tie, so that the case keeps testing the tie rule.
  for (const Tie& tie : {Tie{"q.547q", 2, 6}, Tie{"hcba1ba", 4, 6}}) {
    const qrCode qr = encodeOrFail(tie.text);
    EXPECT_EQ(maskOf(qr), tie.lower) << tie.text;
    qrCode unmasked = qr;
    detail::applyMask(unmasked, tie.lower);
    long scores[2];
    int i = 0;
    for (int m : {tie.lower, tie.higher}) {
      qrCode trial = unmasked;
      detail::applyMask(trial, m);
      detail::drawFormatBits(trial, m);
      scores[i++] = detail::penalty(trial);
    }
    EXPECT_EQ(scores[0], scores[1]) << tie.text << " no longer ties";
  }
}

// Masking must not touch the finder corner, the dark module or the timing lines, whatever mask was
// chosen.
TEST_P(EncodeTest, FixedModulesSurviveMasking) {
  const qrCode qr = encodeOrFail(GetParam());
  EXPECT_EQ(qr.modules[0][0], 1) << "top-left finder corner";
  EXPECT_EQ(qr.modules[qr.size - 8][8], 1) << "dark module";
  for (int i = 8; i < qr.size - 8; ++i) {
    EXPECT_EQ(qr.modules[6][i], i % 2 == 0) << "timing row at " << i;
    EXPECT_EQ(qr.modules[i][6], i % 2 == 0) << "timing column at " << i;
  }
}

// Encodes the text again after another text and in a second thread. State kept between calls or
// shared across threads would show up as a different SVG.
TEST_P(EncodeTest, SameTextGivesSameSymbolAndSvg) {
  const std::string text = GetParam();
  const std::string first = encodeOrFail(text).SVG();
  encodeOrFail("something else in between");
  std::string fromThread;
  std::thread other([&] { fromThread = encodeOrFail(text).SVG(); });
  const std::string second = encodeOrFail(text).SVG();
  other.join();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, fromThread);
}

INSTANTIATE_TEST_SUITE_P(Texts, EncodeTest, testing::ValuesIn(kTexts),
                         [](const testing::TestParamInfo<std::string>& row) {
                           // Names each case by index and byte count, for example Text0Of0Bytes,
                           // because the raw texts are not valid test names.
                           return "Text" + std::to_string(row.index) + "Of" +
                                  std::to_string(row.param.size()) + "Bytes";
                         });

// The empty text's symbol is its 16 codewords (0x40, 0x00, then pads) with
// their error correction, placed and masked: nothing else.
TEST(EncodeTest, EmptyTextCarriesItsCodewords) {
  const qrCode qr = encodeOrFail("");
  ASSERT_EQ(versionOf(qr), 1);
  const int mask = maskOf(qr);
  ASSERT_NE(mask, -1);
  qrCode expected = symbolWithPatterns(1);
  // Rebuilds the symbol by hand: interleave with error correction, place, mask with the same mask,
  // draw the format bits. Any other change the encoder made would show as a difference.
  detail::drawCodewords(expected, detail::addEccAndInterleave(kEmptyTextCodewords, 1));
  detail::applyMask(expected, mask);
  detail::drawFormatBits(expected, mask);
  EXPECT_EQ(qr.modules, expected.modules);
}

// -------------------------------------------------------------------- SVG

const std::string kSvgStart = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
// The white rect fills the whole view and one black path holds every dark module, so light modules
// draw nothing.
const std::string kSvgMiddle =
    "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
    "<path fill=\"#000\" d=\"";

TEST(SvgTest, HandDrawnSymbolGivesExactText) {
  qrCode qr = detail::makeSymbol(1);
  qr.modules[0][0] = 1;
  qr.modules[3][5] = 1;
  qr.modules[3][12] = 1;
  qr.modules[20][20] = 1;
  // Module (x, y) is read as modules[y][x] and drawn at x+4, y+4, so modules[3][5] becomes M9,7.
  // The view is 21 + 8 = 29 modules wide because of the margin.
  EXPECT_EQ(qr.SVG(), kSvgStart + "29 29" + kSvgMiddle +
                          "M4,4h1v1h-1zM9,7h1v1h-1zM16,7h1v1h-1zM24,24h1v1h-1z\"/></svg>");
}

TEST(SvgTest, EmptySymbolHasEmptyPath) {
  // Version 40 is 177 modules plus 8 of margin, or 185. With no dark module the path data is
  // empty.
  EXPECT_EQ(detail::makeSymbol(40).SVG(), kSvgStart + "185 185" + kSvgMiddle + "\"/></svg>");
}

struct SvgRow {
  std::string text;
  std::string viewBox;
};

void PrintTo(const SvgRow& row, std::ostream* os) {
  *os << row.text.size() << " bytes";
}

class SvgTest : public testing::TestWithParam<SvgRow> {};

// Reads the path back and redraws the symbol from it: every dark module is
// one square, in row order, shifted by the 4-module margin.
TEST_P(SvgTest, PathRedrawsTheSymbolInRowOrder) {
  const qrCode qr = encodeOrFail(GetParam().text);
  const std::string svg = qr.SVG();
  // The first square is the top-left finder corner at 4,4, which is dark in every encoded symbol,
  // so it can be part of the fixed prefix.
  const std::string prefix = kSvgStart + GetParam().viewBox + kSvgMiddle + "M4,4h1v1h-1z";
  ASSERT_EQ(svg.compare(0, prefix.size(), prefix), 0) << svg.substr(0, prefix.size());
  const std::string suffix = "\"/></svg>";
  ASSERT_GE(svg.size(), prefix.size() + suffix.size());
  ASSERT_EQ(svg.compare(svg.size() - suffix.size(), suffix.size(), suffix), 0);
  EXPECT_EQ(svg.find_first_of(" \n\t\r", prefix.size() - 12), std::string::npos)
      << "white space inside the path";

  std::vector<std::vector<std::uint8_t>> redrawn(qr.size, std::vector<std::uint8_t>(qr.size, 0));
  // Steps back 12 characters, the length of "M4,4h1v1h-1z", so the loop parses the first square
  // too.
  std::size_t at = prefix.size() - 12;
  long last = -1;
  while (at < svg.size() - suffix.size()) {
    int x = 0, y = 0, used = 0;
    // %n does not count as a conversion, so a full match returns 2 and used holds the characters
    // consumed.
    ASSERT_EQ(std::sscanf(svg.c_str() + at, "M%d,%dh1v1h-1z%n", &x, &y, &used), 2)
        << svg.substr(at, 20);
    // sscanf returns 2 even when the literal tail fails to match, leaving used at 0. This compare
    // confirms that the square ended as "h1v1h-1z".
    ASSERT_EQ(svg.compare(at + used - 8, 8, "h1v1h-1z"), 0);
    x -= 4;
    y -= 4;
    ASSERT_TRUE(x >= 0 && x < qr.size && y >= 0 && y < qr.size) << x << "," << y;
    // The squares must come in strictly increasing row-major order, which also rules out drawing a
    // module twice.
    const long order = static_cast<long>(y) * qr.size + x;
    ASSERT_GT(order, last) << "squares out of row order";
    last = order;
    redrawn[y][x] = 1;
    at += used;
  }
  // The redrawn grid must equal the symbol, so every dark module has a square and every square is
  // a dark module.
  EXPECT_EQ(redrawn, qr.modules);
}

// 200 bytes is past version 9's 180, so it picks version 10: 57 modules plus 8 of margin gives 65.
INSTANTIATE_TEST_SUITE_P(Versions, SvgTest,
                         testing::Values(SvgRow{"", "29 29"}, SvgRow{repeat(14), "29 29"},
                                         SvgRow{repeat(200), "65 65"},
                                         SvgRow{repeat(2331), "185 185"}));

}  // namespace
}  // namespace tamsel
