// Office documents (Word, Excel, PowerPoint, OpenDocument, text) into PDFs, by a small pool of
// warm LibreOffice processes. Each process has its own profile, converts one document at a time,
// never runs macros nor fetches linked content, and is killed and replaced when a document takes
// longer than the time limit. On Windows there is no converter: convert answers `unavailable`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tamsel::convert {

enum class Failure { none, unreadable, tooManyPages, timedOut, unavailable };

// The customer's text for a failure: unreadable -> "Não foi possível abrir o documento. Envie em
// PDF."; tooManyPages -> "Documento grande demais para imprimir aqui."; timedOut, unavailable ->
// "Não foi possível converter o documento. Envie em PDF."; none -> "".
std::string failureText(Failure failure);

// Returns the failure's name for logs and answers: "none", "unreadable", "tooManyPages",
// "timedOut" or "unavailable".
std::string failureName(Failure failure);

// What one conversion came to: pages is the PDF's page count when failure is none.
struct Outcome {
  Failure failure = Failure::none;
  int pages = 0;
  std::string detail;  // for logs
};

struct ConverterOptions {
  std::filesystem::path office;        // soffice to run
  std::filesystem::path workDir;       // profiles and temporary files live under it
  int processes = 2;                   // warm processes
  std::chrono::seconds timeLimit{60};  // per document; the process is killed and replaced after it
  int maxPages = 500;
  std::size_t maxQueued = 64;  // conversions waiting beyond this fail at once as unavailable
  std::filesystem::path python = "/usr/bin/python3";  // the Python that has LibreOffice's UNO
  bool isolateNetwork = true;  // run each process in a private network namespace where permitted
  std::uint64_t memoryLimitBytes = 4ULL << 30;  // address space of each process
  std::chrono::seconds cpuLimit{3600};          // CPU time of each process over its life
};

// Returns LibreOffice's soffice program on this machine, or nullopt.
std::optional<std::filesystem::path> findOffice();

class OfficeConverter {
 public:
  // Starts the options' number of processes in the background; a document waits for one.
  explicit OfficeConverter(ConverterOptions options);
  ~OfficeConverter();  // ends its processes
  OfficeConverter(const OfficeConverter&) = delete;
  OfficeConverter& operator=(const OfficeConverter&) = delete;

  // Converts the office document at `input` (known by `extension`, from officeExtensionOf) into a
  // PDF at `output`; blocks until done; thread-safe; removes every temporary file on every way out.
  Outcome convert(const std::filesystem::path& input, const std::string& extension,
                  const std::filesystem::path& output);

  // Returns whether the processes run without network access (a private network namespace).
  bool networkIsolated() const;

  // Returns how many processes were started so far, replacements included.
  int processesStarted() const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tamsel::convert
