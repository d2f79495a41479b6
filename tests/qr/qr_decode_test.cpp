// A real decoder reads what we draw: every SVG is rendered to PNG with
// rsvg-convert and read back with zbarimg, and the decoded bytes must equal
// the text. Both tools come from scripts/setup-debian.sh (Debian packages
// librsvg2-bin and zbar-tools).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <ostream>
#include <random>
#include <string>

#include "qr.h"
#include "support/temp_dir.h"

namespace tamsel {
namespace {

bool onPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; returns its exit status, or -1 when it did not exit.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DecodeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    toolsMissing_.clear();
    for (const char* tool : {"rsvg-convert", "zbarimg"})
      if (!onPath(tool)) toolsMissing_ += std::string(" ") + tool;
  }

  // Encodes text, draws it and decodes it; returns the decoded bytes.
  std::string roundTrip(const std::string& text) {
    const QRResult result = EncodeQR(text);
    EXPECT_TRUE(result.code.has_value()) << result.error;
    if (!result.code) return {};
    const std::string svg = dir_.file("code.svg");
    const std::string png = dir_.file("code.png");
    const std::string out = dir_.file("decoded.bin");
    test::writeFile(svg, result.code->SVG());
    // 4 pixels per module: the viewBox is in modules and sets the size.
    EXPECT_EQ(run("rsvg-convert -z 4 -o '" + png + "' '" + svg + "'"), 0) << "rsvg-convert failed";
    // -Sbinary keeps the bytes as they are, with no character-set guess and
    // no trailing newline; exit status 4 means no symbol was found.
    const int status =
        run("zbarimg --nodbus --quiet --raw -Sbinary '" + png + "' > '" + out + "' 2>/dev/null");
    EXPECT_EQ(status, 0) << "zbarimg found no QR code in a version " << (result.code->size - 17) / 4
                         << " symbol";
    return test::readFile(out);
  }

  void SetUp() override {
    ASSERT_TRUE(toolsMissing_.empty())
        << "missing" << toolsMissing_
        << ": run scripts/setup-debian.sh (Debian packages librsvg2-bin, zbar-tools)";
  }

  static std::string toolsMissing_;
  test::TempDir dir_;
};

std::string DecodeTest::toolsMissing_;

struct Sample {
  const char* name;
  std::string text;
};

void PrintTo(const Sample& sample, std::ostream* os) {
  *os << sample.name;
}

class KnownTextDecodeTest : public DecodeTest, public testing::WithParamInterface<Sample> {};

TEST_P(KnownTextDecodeTest, DecodesToSameBytes) {
  const std::string& text = GetParam().text;
  EXPECT_EQ(roundTrip(text), text) << text.size() << " bytes";
}

std::string letters(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// Each length class: the edges of versions 1, 2, 9 (last 8-bit count) and 10
// (first 16-bit count), a middle size and the longest text.
INSTANTIATE_TEST_SUITE_P(
    Texts, KnownTextDecodeTest,
    testing::Values(
        Sample{"Empty", ""}, Sample{"OneByte", "x"}, Sample{"Version1Full", letters(14)},
        Sample{"Version2First", letters(15)}, Sample{"Version9Full", letters(180)},
        Sample{"Version10First", letters(181)}, Sample{"Version10Full", letters(213)},
        Sample{"Version11First", letters(214)}, Sample{"Middle", letters(1000)},
        Sample{"Longest", letters(2331)},
        Sample{"LocalUploadLink", "http://192.168.1.23:47801/u/k3J9xQ2mVtP8"},
        Sample{"Utf8", "Impressão rápida: ç ã é ü — 日本語 😀"},
        Sample{"Utf8FifteenBytes", "aaaaaaaaaaaaaç"}, Sample{"Wifi", "WIFI:T:WPA;S:Loja;P:senha;;"},
        Sample{"WifiEscaped", "WIFI:T:WPA;S:Café\\;Loja;P:s3nh\\:a\\\\;;"},
        Sample{"PixCopyPaste",
               "00020126580014br.gov.bcb.pix0136123e4567-e12b-12d1-a456-426655440000"
               "52040000530398654043.505802BR5907DORVELA6009SAO PAULO62200516TAMSEL7K2M9QX4WB"
               "6304154C"},
        Sample{"AllByteValues",
               [] {
                 std::string all;
                 for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
                 return all;
               }()}),
    [](const testing::TestParamInfo<Sample>& row) { return std::string(row.param.name); });

// Random bytes of random length up to the limit, one seed per case so that a
// failure names the text that failed and can be replayed.
class RandomTextDecodeTest : public DecodeTest, public testing::WithParamInterface<int> {};

TEST_P(RandomTextDecodeTest, DecodesToSameBytes) {
  std::mt19937 rng(1000 + GetParam());
  const std::size_t length = rng() % (detail::kMaxTextBytes + 1);
  std::string text(length, '\0');
  for (char& c : text) c = static_cast<char>(rng());
  EXPECT_EQ(roundTrip(text), text) << "seed " << 1000 + GetParam() << ", " << length << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTextDecodeTest, testing::Range(0, 40));

}  // namespace
}  // namespace tamsel
