#include "qr.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tamsel {
namespace detail {
namespace {

constexpr int kMinVersion = 1;
constexpr int kMaxVersion = 40;

// Level M rows of ISO/IEC 18004 Table 9, indexed by version; index 0 unused.
constexpr std::array<int, 41> kEccPerBlock = {
    -1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
constexpr std::array<int, 41> kEccBlocks = {-1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,
                                            9,  10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25,
                                            26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};

constexpr std::uint8_t kPadFirst = 0xEC;
constexpr std::uint8_t kPadSecond = 0x11;

[[maybe_unused]] bool validVersion(int version) {
  return version >= kMinVersion && version <= kMaxVersion;
}

int countFieldBits(int version) {
  return version <= 9 ? 8 : 16;
}

int rawDataModules(int version) {
  int modules = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const int align = version / 7 + 2;
    modules -= (25 * align - 10) * align - 55;
    if (version >= 7) modules -= 36;
  }
  return modules;
}

// Appends bits most significant first; the final byte is zero-padded.
class BitWriter {
 public:
  explicit BitWriter(std::size_t byteCapacity) { bytes_.reserve(byteCapacity); }

  void append(std::uint32_t value, int bitCount) {
    assert(bitCount >= 0 && bitCount <= 31 && (value >> bitCount) == 0);
    for (int i = bitCount - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= 0x80 >> (bits_ % 8);
      ++bits_;
    }
  }

  std::size_t bitLength() const { return bits_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t bits_ = 0;
};

// Every product in GF(2^8), built once from gfMultiply so that the
// error-correction loop of a version 40 symbol is one lookup per term.
const std::array<std::array<std::uint8_t, 256>, 256>& productTable() {
  static const auto table = [] {
    std::array<std::array<std::uint8_t, 256>, 256> t{};
    for (int x = 0; x < 256; ++x)
      for (int y = 0; y < 256; ++y)
        t[x][y] = gfMultiply(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y));
    return t;
  }();
  return table;
}

void setModule(qrCode& qr, int x, int y, bool dark) {
  assert(x >= 0 && x < qr.size && y >= 0 && y < qr.size);
  qr.modules[y][x] = dark ? 1 : 0;
  qr.function[y][x] = 1;
}

bool bitAt(int value, int i) {
  return ((value >> i) & 1) != 0;
}

std::vector<int> alignmentPositions(int version, int size) {
  if (version == 1) return {};
  const int count = version / 7 + 2;
  const int step = 2 * ((8 * version + 3 * count + 5) / (4 * count - 4));
  std::vector<int> positions{6};
  for (int k = count - 2; k >= 0; --k) positions.push_back(size - 7 - k * step);
  return positions;
}

void drawAlignment(qrCode& qr, int cx, int cy) {
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx)
      setModule(qr, cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
}

void drawAlignmentPatterns(qrCode& qr, int version) {
  const std::vector<int> positions = alignmentPositions(version, qr.size);
  if (positions.empty()) return;
  const std::size_t last = positions.size() - 1;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    for (std::size_t j = 0; j < positions.size(); ++j) {
      // These three corners hold the finder patterns.
      if ((i == 0 && j == 0) || (i == 0 && j == last) || (i == last && j == 0)) continue;
      drawAlignment(qr, positions[i], positions[j]);
    }
  }
}

void drawVersion(qrCode& qr, int version) {
  const int bits = versionBits(version);
  for (int i = 0; i < 18; ++i) {
    const int a = qr.size - 11 + i % 3;
    const int c = i / 3;
    setModule(qr, a, c, bitAt(bits, i));
    setModule(qr, c, a, bitAt(bits, i));
  }
}

// Whether mask m inverts the data module at (x, y).
bool maskHolds(int mask, int x, int y) {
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
    case 7:
      return ((x + y) % 2 + x * y % 3) % 2 == 0;
    default:
      assert(false && "mask out of range");
      return false;
  }
}

// Calls put(x, y, dark) for both copies of the format bits of mask m and for
// the dark module, so that drawing and scoring share one layout.
template <typename Put>
void forEachFormatModule(int size, int mask, Put put) {
  const int bits = formatBits(mask);
  for (int i = 0; i <= 5; ++i) put(8, i, bitAt(bits, i));
  put(8, 7, bitAt(bits, 6));
  put(8, 8, bitAt(bits, 7));
  put(7, 8, bitAt(bits, 8));
  for (int i = 9; i < 15; ++i) put(14 - i, 8, bitAt(bits, i));

  for (int i = 0; i < 8; ++i) put(size - 1 - i, 8, bitAt(bits, i));
  for (int i = 8; i < 15; ++i) put(8, size - 15 + i, bitAt(bits, i));
  put(8, size - 8, true);
}

// Scoring works on rows packed into W 64-bit words, module x at bit x % 64 of
// word x / 64. The row rules then take whole words through shifts, and the
// column rules are ANDs of neighbouring rows, all columns at once. The mask
// search scores eight symbols, so this is where an encode spends its time.
template <int W>
struct Bits {
  std::array<std::uint64_t, W> w{};
};

template <int W>
Bits<W> operator&(Bits<W> a, const Bits<W>& b) {
  for (int i = 0; i < W; ++i) a.w[i] &= b.w[i];
  return a;
}

template <int W>
Bits<W> operator|(Bits<W> a, const Bits<W>& b) {
  for (int i = 0; i < W; ++i) a.w[i] |= b.w[i];
  return a;
}

template <int W>
Bits<W> operator^(Bits<W> a, const Bits<W>& b) {
  for (int i = 0; i < W; ++i) a.w[i] ^= b.w[i];
  return a;
}

template <int W>
Bits<W> operator~(Bits<W> a) {
  for (int i = 0; i < W; ++i) a.w[i] = ~a.w[i];
  return a;
}

// Bit i of the result is bit i - k of a: the module k places earlier along the
// line. Bits below k become 0.
template <int W>
Bits<W> earlier(const Bits<W>& a, int k) {
  assert(k > 0 && k < 64);
  Bits<W> r;
  for (int i = 0; i < W; ++i) r.w[i] = (a.w[i] << k) | (i > 0 ? a.w[i - 1] >> (64 - k) : 0);
  return r;
}

// Bit i of the result is bit i + k of a: the module k places later along the
// line. Bits past the end become 0.
template <int W>
Bits<W> later(const Bits<W>& a, int k) {
  assert(k > 0 && k < 64);
  Bits<W> r;
  for (int i = 0; i < W; ++i) r.w[i] = (a.w[i] >> k) | (i + 1 < W ? a.w[i + 1] << (64 - k) : 0);
  return r;
}

// Portable population count; compilers turn it into one instruction where
// the target has it, and it stays inline where it does not.
int countBits(std::uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((v * 0x0101010101010101ULL) >> 56);
}

template <int W>
long countBits(const Bits<W>& a) {
  long n = 0;
  for (int i = 0; i < W; ++i) n += countBits(a.w[i]);
  return n;
}

// The bits of modules 0 to count - 1.
template <int W>
Bits<W> lowBits(int count) {
  assert(count >= 0 && count <= 64 * W);
  Bits<W> r;
  for (int i = 0; i < W; ++i) {
    const int inWord = std::min(64, std::max(0, count - 64 * i));
    r.w[i] = inWord == 64 ? ~0ULL : (1ULL << inWord) - 1;
  }
  return r;
}

template <int W>
Bits<W> packRow(const std::vector<std::uint8_t>& row) {
  Bits<W> r;
  for (std::size_t x = 0; x < row.size(); ++x)
    r.w[x / 64] |= static_cast<std::uint64_t>(row[x] & 1) << (x % 64);
  return r;
}

template <int W>
void setBit(Bits<W>& a, int x, bool on) {
  const std::uint64_t bit = 1ULL << (x % 64);
  a.w[x / 64] = on ? (a.w[x / 64] | bit) : (a.w[x / 64] & ~bit);
}

// Rules 1 and 2 along one row: runs scored by counting the modules that end
// five equal ones (k - 4 of them in a run of k) plus 2 for each run, and
// finder-like places by AND-ing shifted copies. Shifts bring in 0 for modules
// outside the symbol, which is neither dark nor light.
template <int W>
long scoreRow(const Bits<W>& dark, const Bits<W>& valid) {
  const Bits<W> light = valid & ~dark;
  const Bits<W> same = valid & earlier(valid, 1) & ~(dark ^ earlier(dark, 1));
  const Bits<W> five = same & earlier(same, 1) & earlier(same, 2) & earlier(same, 3);
  const Bits<W> runStarts = five & ~earlier(five, 1);
  const Bits<W> finder = dark & later(light, 1) & later(dark, 2) & later(dark, 3) & later(dark, 4) &
                         later(light, 5) & later(dark, 6);
  const Bits<W> lightBefore =
      earlier(light, 1) & earlier(light, 2) & earlier(light, 3) & earlier(light, 4);
  const Bits<W> lightAfter = later(light, 7) & later(light, 8) & later(light, 9) & later(light, 10);
  return countBits(five) + 2 * countBits(runStarts) +
         40 * countBits(finder & (lightBefore | lightAfter));
}

// Rule 1 down every column at once, for the modules of row y: columns whose
// rows y - 4 ... y are equal, and the same counting as along a row.
template <int W>
long scoreColumnRuns(const std::vector<Bits<W>>& same, int y) {
  if (y < 4) return 0;
  const Bits<W> five = same[y] & same[y - 1] & same[y - 2] & same[y - 3];
  const Bits<W> fiveBefore =
      y >= 5 ? same[y - 1] & same[y - 2] & same[y - 3] & same[y - 4] : Bits<W>{};
  return countBits(five) + 2 * countBits(five & ~fiveBefore);
}

// Rule 2 down every column at once, for the places that start at row j.
template <int W>
long scoreColumnFinders(const std::vector<Bits<W>>& dark, const std::vector<Bits<W>>& light,
                        int j) {
  const int size = static_cast<int>(dark.size());
  if (j + 7 > size) return 0;
  const Bits<W> finder =
      dark[j] & light[j + 1] & dark[j + 2] & dark[j + 3] & dark[j + 4] & light[j + 5] & dark[j + 6];
  Bits<W> lightSide{};
  if (j >= 4) lightSide = light[j - 1] & light[j - 2] & light[j - 3] & light[j - 4];
  if (j + 11 <= size)
    lightSide = lightSide | (light[j + 7] & light[j + 8] & light[j + 9] & light[j + 10]);
  return 40 * countBits(finder & lightSide);
}

// Rule 3 between rows y - 1 and y: one-colour 2 x 2 squares. same[y] is 0
// past the last column, so no square hangs over the edge.
template <int W>
long scoreBlocks(const std::vector<Bits<W>>& dark, const std::vector<Bits<W>>& same, int y) {
  const Bits<W> alongRow = ~(dark[y] ^ later(dark[y], 1));
  return 3 * countBits(same[y] & later(same[y], 1) & alongRow);
}

// Rule 4: 10 for every full 5% step by which the dark share strays from half.
long balancePenalty(long dark, int size) {
  const long total = static_cast<long>(size) * size;
  const long k = (std::labs(20 * dark - 10 * total) + total - 1) / total;
  return k >= 2 ? 10 * (k - 1) : 0;
}

// Holds the per-row bit sets that scoring needs, reused across the masks.
template <int W>
class RowScorer {
 public:
  explicit RowScorer(int size) : size_(size), valid_(lowBits<W>(size)), light_(size), same_(size) {}

  long score(const std::vector<Bits<W>>& dark) {
    assert(static_cast<int>(dark.size()) == size_);
    for (int y = 0; y < size_; ++y) {
      light_[y] = valid_ & ~dark[y];
      // same_[y]: the columns where row y repeats row y - 1.
      same_[y] = y > 0 ? valid_ & ~(dark[y] ^ dark[y - 1]) : Bits<W>{};
    }
    long score = 0;
    long darkCount = 0;
    for (int y = 0; y < size_; ++y) {
      score += scoreRow(dark[y], valid_);
      score += scoreColumnRuns(same_, y);
      score += scoreColumnFinders(dark, light_, y);
      if (y > 0) score += scoreBlocks(dark, same_, y);
      darkCount += countBits(dark[y]);
    }
    return score + balancePenalty(darkCount, size_);
  }

 private:
  int size_;
  Bits<W> valid_;
  std::vector<Bits<W>> light_;
  std::vector<Bits<W>> same_;
};

template <int W>
std::vector<Bits<W>> packModules(const qrCode& qr) {
  std::vector<Bits<W>> rows(qr.size);
  for (int y = 0; y < qr.size; ++y) rows[y] = packRow<W>(qr.modules[y]);
  return rows;
}

template <int W>
long penaltyPacked(const qrCode& qr) {
  return RowScorer<W>(qr.size).score(packModules<W>(qr));
}

// The rows that mask m inverts. Every mask repeats every 6 columns and every
// 12 rows, so row y uses entry y % 12, and each entry is 6 modules copied
// along the row.
template <int W>
std::array<Bits<W>, 12> maskRows(int mask, int size) {
  std::array<Bits<W>, 12> rows;
  for (int r = 0; r < 12; ++r) {
    Bits<W> row;
    for (int x = 0; x < 6; ++x) row.w[0] |= static_cast<std::uint64_t>(maskHolds(mask, x, r)) << x;
    for (int period = 6; period < 64; period *= 2)
      row = row | earlier(row, period);                    // 12, 24, 48, 96 bits filled
    if (W > 1) row = row | earlier(earlier(row, 48), 48);  // up to 192
    rows[r] = row & lowBits<W>(size);
  }
  return rows;
}

// Scores the eight masks as applyMask and drawFormatBits would leave the
// symbol, without touching it; returns the lowest-scoring mask, the lower
// number on a tie.
template <int W>
int chooseMaskPacked(const qrCode& qr) {
  const int size = qr.size;
  const Bits<W> valid = lowBits<W>(size);
  const std::vector<Bits<W>> base = packModules<W>(qr);
  std::vector<Bits<W>> data(size);
  for (int y = 0; y < size; ++y) data[y] = valid & ~packRow<W>(qr.function[y]);

  RowScorer<W> scorer(size);
  std::vector<Bits<W>> masked(size);
  int best = 0;
  long bestScore = 0;
  for (int mask = 0; mask < 8; ++mask) {
    const std::array<Bits<W>, 12> invert = maskRows<W>(mask, size);
    for (int y = 0; y < size; ++y) masked[y] = base[y] ^ (invert[y % 12] & data[y]);
    forEachFormatModule(size, mask,
                        [&masked](int x, int y, bool dark) { setBit(masked[y], x, dark); });
    const long score = scorer.score(masked);
    if (mask == 0 || score < bestScore) {  // a tie keeps the lower mask
      best = mask;
      bestScore = score;
    }
  }
  return best;
}

int wordsFor(int size) {
  return (size + 63) / 64;
}

int chooseMask(const qrCode& qr) {
  switch (wordsFor(qr.size)) {
    case 1:
      return chooseMaskPacked<1>(qr);
    case 2:
      return chooseMaskPacked<2>(qr);
    default:
      assert(wordsFor(qr.size) == 3);
      return chooseMaskPacked<3>(qr);
  }
}

// How the raw codewords of a version split into error-correction blocks.
struct BlockLayout {
  int blocks;       // number of blocks
  int ecc;          // error-correction codewords per block
  int shortBlocks;  // blocks one data codeword shorter, which come first
  int shortLength;  // codewords of a short block, error correction included
};

BlockLayout layoutOf(int version) {
  const int blocks = eccBlocks(version);
  const int raw = rawCodewords(version);
  return {blocks, eccPerBlock(version), blocks - raw % blocks, raw / blocks};
}

// Cuts the data into its blocks and appends each block's error correction.
// A short block gets a placeholder byte before it, so that every block is
// shortLength + 1 bytes long and the columns line up.
std::vector<std::vector<std::uint8_t>> splitIntoBlocks(const std::vector<std::uint8_t>& data,
                                                       const BlockLayout& layout) {
  const std::vector<std::uint8_t> divisor = rsDivisor(layout.ecc);
  std::vector<std::vector<std::uint8_t>> blocks;
  blocks.reserve(layout.blocks);
  auto next = data.begin();
  for (int i = 0; i < layout.blocks; ++i) {
    const bool isShort = i < layout.shortBlocks;
    const int dataLength = layout.shortLength - layout.ecc + (isShort ? 0 : 1);
    std::vector<std::uint8_t> block(next, next + dataLength);
    next += dataLength;
    const std::vector<std::uint8_t> ecc = rsRemainder(block, divisor);
    if (isShort) block.push_back(0);
    block.insert(block.end(), ecc.begin(), ecc.end());
    assert(static_cast<int>(block.size()) == layout.shortLength + 1);
    blocks.push_back(std::move(block));
  }
  assert(next == data.end());
  return blocks;
}

}  // namespace

int rawCodewords(int version) {
  assert(validVersion(version));
  return rawDataModules(version) / 8;
}

int eccPerBlock(int version) {
  assert(validVersion(version));
  return kEccPerBlock[version];
}

int eccBlocks(int version) {
  assert(validVersion(version));
  return kEccBlocks[version];
}

int dataCodewords(int version) {
  return rawCodewords(version) - eccPerBlock(version) * eccBlocks(version);
}

int chooseVersion(int byteCount) {
  assert(byteCount >= 0);
  for (int v = kMinVersion; v <= kMaxVersion; ++v) {
    const long needed = 4L + countFieldBits(v) + 8L * byteCount;
    if (needed <= 8L * dataCodewords(v)) return v;
  }
  return 0;
}

std::vector<std::uint8_t> encodeData(const std::string& text, int version) {
  const std::size_t capacityBytes = dataCodewords(version);
  const std::size_t capacityBits = 8 * capacityBytes;
  BitWriter bits(capacityBytes);
  bits.append(0x4, 4);  // byte mode
  bits.append(static_cast<std::uint32_t>(text.size()), countFieldBits(version));
  for (unsigned char byte : text) bits.append(byte, 8);
  assert(bits.bitLength() <= capacityBits);
  const std::size_t terminator = std::min<std::size_t>(4, capacityBits - bits.bitLength());
  bits.append(0, static_cast<int>(terminator));
  bits.append(0, static_cast<int>((8 - bits.bitLength() % 8) % 8));
  for (bool first = true; bits.bitLength() < capacityBits; first = !first)
    bits.append(first ? kPadFirst : kPadSecond, 8);
  std::vector<std::uint8_t> data = bits.take();
  assert(data.size() == capacityBytes);
  return data;
}

std::uint8_t gfMultiply(std::uint8_t x, std::uint8_t y) {
  int z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    if ((y >> i) & 1) z ^= x;
  }
  assert((z >> 8) == 0);
  return static_cast<std::uint8_t>(z);
}

std::vector<std::uint8_t> rsDivisor(int degree) {
  assert(degree >= 1 && degree <= 255);
  std::vector<std::uint8_t> result(degree, 0);
  result.back() = 1;
  std::uint8_t root = 1;
  const auto& product = productTable();
  for (int step = 0; step < degree; ++step) {
    // Multiply the running product by (x - root).
    for (int j = 0; j < degree; ++j) {
      result[j] = product[result[j]][root];
      if (j + 1 < degree) result[j] ^= result[j + 1];
    }
    root = product[root][0x02];
  }
  return result;
}

std::vector<std::uint8_t> rsRemainder(const std::vector<std::uint8_t>& data,
                                      const std::vector<std::uint8_t>& divisor) {
  const auto& product = productTable();
  const std::size_t degree = divisor.size();
  std::vector<std::uint8_t> result(degree, 0);
  for (std::uint8_t byte : data) {
    const auto& times = product[byte ^ result[0]];
    // Shift the remainder one place towards the higher powers.
    std::copy(result.begin() + 1, result.end(), result.begin());
    result[degree - 1] = 0;
    for (std::size_t j = 0; j < degree; ++j) result[j] ^= times[divisor[j]];
  }
  return result;
}

std::vector<std::uint8_t> addEccAndInterleave(const std::vector<std::uint8_t>& data, int version) {
  assert(data.size() == static_cast<std::size_t>(dataCodewords(version)));
  const BlockLayout layout = layoutOf(version);
  const std::vector<std::vector<std::uint8_t>> blocks = splitIntoBlocks(data, layout);

  // Read the blocks column by column, skipping the placeholders.
  std::vector<std::uint8_t> result;
  result.reserve(rawCodewords(version));
  for (int k = 0; k <= layout.shortLength; ++k) {
    for (int i = 0; i < layout.blocks; ++i) {
      if (k == layout.shortLength - layout.ecc && i < layout.shortBlocks) continue;
      result.push_back(blocks[i][k]);
    }
  }
  assert(static_cast<int>(result.size()) == rawCodewords(version));
  return result;
}

qrCode makeSymbol(int version) {
  assert(validVersion(version));
  qrCode qr;
  qr.size = 4 * version + 17;
  qr.modules.assign(qr.size, std::vector<std::uint8_t>(qr.size, 0));
  qr.function.assign(qr.size, std::vector<std::uint8_t>(qr.size, 0));
  return qr;
}

void drawFunctionPatterns(qrCode& qr, int version) {
  assert(qr.size == 4 * version + 17);
  for (int i = 0; i < qr.size; ++i) {
    setModule(qr, 6, i, i % 2 == 0);
    setModule(qr, i, 6, i % 2 == 0);
  }
  drawFinder(qr, 3, 3);
  drawFinder(qr, qr.size - 4, 3);
  drawFinder(qr, 3, qr.size - 4);
  drawAlignmentPatterns(qr, version);
  drawFormatBits(qr, 0);  // reserves the area until the mask is chosen
  if (version >= 7) drawVersion(qr, version);
}

void drawFinder(qrCode& qr, int cx, int cy) {
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      const int x = cx + dx;
      const int y = cy + dy;
      if (x < 0 || x >= qr.size || y < 0 || y >= qr.size) continue;
      const int d = std::max(std::abs(dx), std::abs(dy));
      setModule(qr, x, y, d != 2 && d != 4);
    }
  }
}

int formatBits(int mask) {
  assert(mask >= 0 && mask <= 7);
  const int data = mask;  // level M is 00 in the two bits above the mask
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  const int bits = ((data << 10) | rem) ^ 0x5412;
  assert((bits >> 15) == 0);
  return bits;
}

void drawFormatBits(qrCode& qr, int mask) {
  forEachFormatModule(qr.size, mask, [&qr](int x, int y, bool dark) { setModule(qr, x, y, dark); });
}

int versionBits(int version) {
  assert(version >= 7 && version <= kMaxVersion);
  int rem = version;
  for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
  const int bits = (version << 12) | rem;
  assert((bits >> 18) == 0);
  return bits;
}

void drawCodewords(qrCode& qr, const std::vector<std::uint8_t>& codewords) {
  const std::size_t totalBits = 8 * codewords.size();
  std::size_t i = 0;
  for (int right = qr.size - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;  // the vertical timing column is skipped
    const bool upward = ((right + 1) & 2) == 0;
    for (int step = 0; step < qr.size; ++step) {
      const int y = upward ? qr.size - 1 - step : step;
      for (int x = right; x >= right - 1; --x) {
        if (qr.function[y][x] || i >= totalBits) continue;
        qr.modules[y][x] = (codewords[i / 8] >> (7 - i % 8)) & 1;
        ++i;
      }
    }
  }
  assert(i == totalBits);
}

void applyMask(qrCode& qr, int mask) {
  assert(mask >= 0 && mask <= 7);
  for (int y = 0; y < qr.size; ++y) {
    // Every mask repeats every 6 columns: work out one period per row.
    std::uint8_t period[6];
    for (int x = 0; x < 6; ++x) period[x] = maskHolds(mask, x, y);
    std::uint8_t* row = qr.modules[y].data();
    const std::uint8_t* fixed = qr.function[y].data();
    for (int x = 0, phase = 0; x < qr.size; ++x, phase = phase == 5 ? 0 : phase + 1)
      row[x] ^= (fixed[x] ^ 1) & period[phase];
  }
}

long penalty(const qrCode& qr) {
  switch (wordsFor(qr.size)) {
    case 1:
      return penaltyPacked<1>(qr);
    case 2:
      return penaltyPacked<2>(qr);
    default:
      assert(wordsFor(qr.size) == 3);
      return penaltyPacked<3>(qr);
  }
}

long linePenalty(const std::vector<std::uint8_t>& line) {
  const int size = static_cast<int>(line.size());
  assert(size >= 1 && size <= 177);
  switch (wordsFor(size)) {
    case 1:
      return scoreRow(packRow<1>(line), lowBits<1>(size));
    case 2:
      return scoreRow(packRow<2>(line), lowBits<2>(size));
    default:
      return scoreRow(packRow<3>(line), lowBits<3>(size));
  }
}

}  // namespace detail

namespace {

// Writes value (0 to 999) in decimal at p; returns the end.
char* writeNumber(char* p, int value) {
  assert(value >= 0 && value < 1000);
  return std::to_chars(p, p + 3, value).ptr;
}

char* writeText(char* p, const char* text, std::size_t length) {
  std::memcpy(p, text, length);
  return p + length;
}

constexpr char kSvgOpen[] = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
constexpr char kSvgBody[] =
    "\" shape-rendering=\"crispEdges\">"
    "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
    "<path fill=\"#000\" d=\"";
constexpr char kSvgClose[] = "\"/></svg>";
constexpr char kSquareEnd[] = "h1v1h-1z";
// "M" + 3 digits + "," + 3 digits + "h1v1h-1z"
constexpr std::size_t kLongestSquare = 16;

}  // namespace

std::string qrCode::SVG() const {
  std::size_t dark = 0;
  for (const auto& row : modules)
    for (std::uint8_t m : row) dark += m;
  // One buffer sized for the longest possible text, written through a
  // pointer and cut to length at the end: a version 40 symbol has some
  // 15,000 squares, and appending them one by one costs more than drawing.
  std::string out(sizeof kSvgOpen + 8 + sizeof kSvgBody + sizeof kSvgClose + kLongestSquare * dark,
                  '\0');
  char* p = &out[0];
  const int width = size + 8;
  p = writeText(p, kSvgOpen, sizeof kSvgOpen - 1);
  p = writeNumber(p, width);
  *p++ = ' ';
  p = writeNumber(p, width);
  p = writeText(p, kSvgBody, sizeof kSvgBody - 1);
  for (int y = 0; y < size; ++y) {
    // Everything after the x coordinate is the same along a row.
    char rowEnd[16];
    char* end = rowEnd;
    *end++ = ',';
    end = writeNumber(end, y + 4);
    end = writeText(end, kSquareEnd, sizeof kSquareEnd - 1);
    const std::size_t rowEndLength = end - rowEnd;
    const std::uint8_t* row = modules[y].data();
    for (int x = 0; x < size; ++x) {
      if (!row[x]) continue;
      *p++ = 'M';
      p = writeNumber(p, x + 4);
      p = writeText(p, rowEnd, rowEndLength);
    }
  }
  p = writeText(p, kSvgClose, sizeof kSvgClose - 1);
  assert(p <= &out[0] + out.size());
  out.resize(p - &out[0]);
  return out;
}

QRResult EncodeQR(const std::string& text) {
  // Past the limit no version can fit; checked first so the count stays an int.
  const int version = text.size() > static_cast<std::size_t>(detail::kMaxTextBytes)
                          ? 0
                          : detail::chooseVersion(static_cast<int>(text.size()));
  if (version == 0) return {std::nullopt, "texto longo demais para um QR Code"};

  const std::vector<std::uint8_t> data = detail::encodeData(text, version);
  qrCode qr = detail::makeSymbol(version);
  detail::drawFunctionPatterns(qr, version);
  detail::drawCodewords(qr, detail::addEccAndInterleave(data, version));
  const int mask = detail::chooseMask(qr);
  detail::applyMask(qr, mask);
  detail::drawFormatBits(qr, mask);
  return {std::move(qr), ""};
}

}  // namespace tamsel
