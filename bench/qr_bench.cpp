// Encode + SVG of the three kinds of QR code the kiosk shows, next to
// libqrencode (level M, 8-bit mode) drawing the same texts into the same SVG
// form, so the two figures of each size can be read side by side.
#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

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

// The console table goes to standard error; the medians are kept for the results rows.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : benchmark::ConsoleReporter(OO_Tabular) {
    SetOutputStream(&std::cerr);
    SetErrorStream(&std::cerr);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
        repetitions = int(run.repetitions);
      }
    }
  }
  // Median microseconds per call of benchmark `name` ("BM_TamselEncode/0"), or 0.
  double medianOf(const std::string& name) const {
    auto it = medians.find(name);
    return it == medians.end() ? 0 : it->second;
  }
  // The repetitions behind each median.
  int repetitionCount() const { return repetitions; }

 private:
  std::map<std::string, double> medians;
  int repetitions = 0;
};

std::string microseconds(double us) {
  char text[32];
  std::snprintf(text, sizeof text, us < 10 ? "%.2f µs" : "%.1f µs", us);
  return text;
}

// Prints one results row per text and per operation: ours next to libqrencode.
void printRows(const MedianReporter& reporter) {
  const char* const operations[][4] = {
      {"encode + SVG", "BM_TamselEncodeSVG", "BM_LibqrencodeEncodeSVG",
       "libqrencode, same SVG writer"},
      {"encode only", "BM_TamselEncode", "BM_LibqrencodeEncode", "libqrencode"}};
  for (const auto& op : operations) {
    for (int kind = 0; kind < 3; ++kind) {
      std::string arg = "/" + std::to_string(kind);
      double ours = reporter.medianOf(op[1] + arg), theirs = reporter.medianOf(op[2] + arg);
      if (ours <= 0 || theirs <= 0) continue;
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, "%.2f×", ours / theirs);
      std::printf("| 6 | QR %s, %s (median of %d) | %s | %s (%s) | %s | ≤ 1.0× | %s |\n", op[0],
                  labelOf(kind), reporter.repetitionCount(), microseconds(ours).c_str(),
                  microseconds(theirs).c_str(), op[3], ratio,
                  ours <= theirs ? "met" : "**missed**");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  checkSameVersions();
  // Repetitions in random order, so the two encoders share the machine's noise; arguments
  // given on the command line come later and win.
  std::vector<char*> args = {argv[0]};
  char repetitions[] = "--benchmark_repetitions=9";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char minTime[] = "--benchmark_min_time=0.1";
  args.insert(args.end(), {repetitions, interleave, minTime});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printRows(reporter);
  return 0;
}
