// Office documents into PDFs: the warm pool of the converter against LibreOffice started cold
// for each file (`soffice --headless --convert-to pdf`), the same 3-page .docx in the same run,
// interleaved; then 20 documents at once on a pool of 2, and the peak memory of each process.
//
// Usage: convert_bench CORPUS_SCRIPT [ROUNDS]
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "office_converter.h"

namespace fs = std::filesystem;
using bench::Clock;
using tamsel::convert::Failure;
using tamsel::convert::OfficeConverter;

namespace {

// Returns the pids of LibreOffice's office processes whose command line mentions `needle`.
std::vector<pid_t> officeProcesses(const std::string& needle) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find("soffice.bin") != std::string::npos && line.find(needle) != std::string::npos)
      pids.push_back(pid_t(std::stol(name)));
  }
  return pids;
}

// Converts `docx` into `outDir` with a LibreOffice started for it alone, on the profile
// `profile` (made by an earlier run); returns the seconds, or -1 when it failed.
double coldConversion(const std::string& office, const fs::path& profile, const fs::path& docx,
                      const fs::path& outDir) {
  fs::remove_all(outDir);
  fs::create_directories(outDir);
  std::string command = "'" + office + "' -env:UserInstallation=file://" + profile.string() +
                        " --headless --convert-to pdf --outdir '" + outDir.string() + "' '" +
                        docx.string() + "' >/dev/null 2>&1";
  auto start = Clock::now();
  int status = std::system(command.c_str());
  double seconds = bench::secondsSince(start);
  bool made = fs::exists(outDir / (docx.stem().string() + ".pdf"));
  return status == 0 && made ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: convert_bench CORPUS_SCRIPT [ROUNDS]\n";
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::optional<fs::path> office = tamsel::convert::findOffice();
  if (!office) {
    bench::note("LibreOffice is not installed");
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / ("convert-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string make = "python3 '" + std::string(argv[1]) + "' '" + (dir / "corpus").string() + "'";
  if (std::system(make.c_str()) != 0) return 1;
  fs::path docx = dir / "corpus" / "curriculo.docx";

  tamsel::convert::ConverterOptions options;
  options.office = *office;
  options.workDir = dir / "pool";
  options.processes = 2;
  auto pool = std::make_unique<OfficeConverter>(options);
  OfficeConverter& converter = *pool;
  // Both sides start from a profile made before: the pool's first answers, and one cold run.
  if (converter.convert(docx, "docx", dir / "warm.pdf").failure != Failure::none ||
      converter.convert(docx, "docx", dir / "warm.pdf").failure != Failure::none ||
      coldConversion(office->string(), dir / "cold-profile", docx, dir / "cold") < 0) {
    bench::note("a first conversion failed");
    return 1;
  }
  std::vector<double> warm, cold;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    if (converter.convert(docx, "docx", dir / "warm.pdf").failure != Failure::none) return 1;
    warm.push_back(bench::secondsSince(start));
    double seconds = coldConversion(office->string(), dir / "cold-profile", docx, dir / "cold");
    if (seconds < 0) return 1;
    cold.push_back(seconds);
    bench::note("round " + std::to_string(round + 1) + ": warm " + bench::fixed(warm.back(), 3) +
                " s, cold " + bench::fixed(seconds, 3) + " s");
  }
  double ratio = bench::median(warm) / bench::median(cold);
  bench::printRow({"12", "A 3-page .docx into a PDF (median of " + std::to_string(rounds) + ")",
                   bench::fixed(bench::median(warm) * 1000, 0) + " ms (warm pool)",
                   bench::fixed(bench::median(cold) * 1000, 0) +
                       " ms (soffice --headless --convert-to pdf, started cold)",
                   bench::fixed(ratio, 2) + "×", "≤ 0.3×", ratio <= 0.3});

  // Twenty documents at once on the pool of two.
  const char* names[] = {"curriculo.docx", "aula.pptx", "vendas.xlsx", "trabalho.odt", "utf8.txt"};
  std::vector<Failure> failures(20, Failure::unavailable);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int n = 0; n < 20; ++n)
    threads.emplace_back([&, n] {
      fs::path input = dir / "corpus" / names[n % 5];
      std::string extension = input.extension().string().substr(1);
      failures[n] =
          converter.convert(input, extension, dir / ("many" + std::to_string(n) + ".pdf")).failure;
    });
  for (auto& thread : threads) thread.join();
  double together = bench::secondsSince(start);
  int failed = 0;
  for (Failure f : failures) failed += f != Failure::none;
  bench::printRow({"12",
                   "20 documents at once (.docx, .pptx, .xlsx, .odt, .txt) on a pool of 2, " +
                       std::to_string(std::thread::hardware_concurrency()) + " cores",
                   bench::fixed(together, 1) + " s, " + std::to_string(failed) + " failed", "—",
                   "—", "no failure", failed == 0});
  long peak = 0;
  for (pid_t pid : officeProcesses(options.workDir.string()))
    peak = std::max(peak, bench::statusKiB(pid, "VmHWM"));
  bench::printRow({"12", "Peak resident memory of one office process (VmHWM, after the runs above)",
                   bench::fixed(double(peak) / 1024, 0) + " MiB", "—", "—", "—", std::nullopt});
  pool.reset();  // its processes end before their folder goes
  std::error_code error;
  fs::remove_all(dir, error);
  return 0;
}
