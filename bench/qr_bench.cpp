// Encode + SVG of the three kinds of QR code the kiosk shows, next to
// libqrencode (level M, 8-bit mode) drawing the same texts into the same SVG
// form, so the two figures of each size can be read side by side.
#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "qr.h"

namespace {

// A local upload link: 40 bytes, version 3.
const char kShortLink[] = "http://192.168.1.23:47801/u/k3J9xQ2mVtP8";

// A PIX copy-and-paste code of 153 bytes with a valid CRC.
const char kPixCode[] =
    "00020126580014br.gov.bcb.pix0136123e4567-e12b-12d1-a456-426655440000"
    "52040000530398654043.505802BR5907DORVELA6009SAO PAULO62200516TAMSEL7K2M9"
    "QX4WB6304154C";

// The longest text a symbol holds: 2331 bytes, version 40.
std::string longestText() {
  std::mt19937 rng(2331);
  std::uniform_int_distribution<int> printable(0x20, 0x7E);
  std::string text(2331, ' ');
  for (char& c : text) c = static_cast<char>(printable(rng));
  return text;
}

const std::string& textOf(int kind) {
  static const std::string texts[] = {kShortLink, kPixCode, longestText()};
  return texts[kind];
}

const char* labelOf(int kind) {
  static const char* const labels[] = {"link-v3", "pix-153B", "max-2331B"};
  return labels[kind];
}

char* writeNumber(char* p, int value) {
  return std::to_chars(p, p + 3, value).ptr;
}

char* writeText(char* p, const char* text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(p, text, length);
  return p + length;
}

// The same text as qrCode::SVG, written from libqrencode's module array with
// the same one-buffer technique, so that only the encoders differ.
std::string svgOf(const QRcode& qr) {
  const int size = qr.width;
  std::size_t dark = 0;
  for (int i = 0; i < size * size; ++i) dark += qr.data[i] & 1;
  std::string out(256 + 16 * dark, '\0');
  char* p = &out[0];
  p = writeText(p, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ");
  p = writeNumber(p, size + 8);
  *p++ = ' ';
  p = writeNumber(p, size + 8);
  p = writeText(p,
                "\" shape-rendering=\"crispEdges\">"
                "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
                "<path fill=\"#000\" d=\"");
  for (int y = 0; y < size; ++y) {
    char rowEnd[16];
    char* end = rowEnd;
    *end++ = ',';
    end = writeNumber(end, y + 4);
    end = writeText(end, "h1v1h-1z");
    const std::size_t rowEndLength = end - rowEnd;
    for (int x = 0; x < size; ++x) {
      if (!(qr.data[y * size + x] & 1)) continue;
      *p++ = 'M';
      p = writeNumber(p, x + 4);
      std::memcpy(p, rowEnd, rowEndLength);
      p += rowEndLength;
    }
  }
  p = writeText(p, "\"/></svg>");
  out.resize(p - &out[0]);
  return out;
}

QRcode* encodeWithLibqrencode(const std::string& text) {
  return QRcode_encodeData(static_cast<int>(text.size()),
                           reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
}

void BM_TamselEncode(benchmark::State& state) {
  const std::string& text = textOf(static_cast<int>(state.range(0)));
  state.SetLabel(labelOf(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    tamsel::QRResult result = tamsel::EncodeQR(text);
    if (!result.code) {
      state.SkipWithError(result.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}

void BM_TamselEncodeSVG(benchmark::State& state) {
  const std::string& text = textOf(static_cast<int>(state.range(0)));
  state.SetLabel(labelOf(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    tamsel::QRResult result = tamsel::EncodeQR(text);
    if (!result.code) {
      state.SkipWithError(result.error.c_str());
      break;
    }
    std::string svg = result.code->SVG();
    benchmark::DoNotOptimize(svg);
  }
}

void BM_LibqrencodeEncode(benchmark::State& state) {
  const std::string& text = textOf(static_cast<int>(state.range(0)));
  state.SetLabel(labelOf(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    QRcode* qr = encodeWithLibqrencode(text);
    if (qr == nullptr) {
      state.SkipWithError("libqrencode failed");
      break;
    }
    benchmark::DoNotOptimize(qr->data);
    QRcode_free(qr);
  }
}

void BM_LibqrencodeEncodeSVG(benchmark::State& state) {
  const std::string& text = textOf(static_cast<int>(state.range(0)));
  state.SetLabel(labelOf(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    QRcode* qr = encodeWithLibqrencode(text);
    if (qr == nullptr) {
      state.SkipWithError("libqrencode failed");
      break;
    }
    std::string svg = svgOf(*qr);
    benchmark::DoNotOptimize(svg);
    QRcode_free(qr);
  }
}

// The figures only mean something if both sides draw the same version.
void checkSameVersions() {
  for (int kind = 0; kind < 3; ++kind) {
    const tamsel::QRResult ours = tamsel::EncodeQR(textOf(kind));
    QRcode* theirs = encodeWithLibqrencode(textOf(kind));
    if (!ours.code || theirs == nullptr || ours.code->size != theirs->width)
      fprintf(stderr, "warning: %s is drawn at different sizes\n", labelOf(kind));
    if (theirs != nullptr) QRcode_free(theirs);
  }
}

BENCHMARK(BM_TamselEncode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibqrencodeEncode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TamselEncodeSVG)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibqrencodeEncodeSVG)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  checkSameVersions();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
