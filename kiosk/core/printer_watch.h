// The kiosk's view of the printer that its browser prints to: whether it is ready, asked at
// most every few seconds and never waited for longer than a bound, and whether a print
// reached it, in the spooler's own word.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform.h"

namespace tamsel {

// The refusal that checkout, the free print and voucher redemption give while the printer
// is not ready.
inline constexpr char kPrinterNotReady[] = "A impressora não está pronta. Chame o atendente.";

// Where the printer's answers come from: the platform layer in the kiosk, fakes in tests.
struct PrinterQueries {
  std::function<platform::PrinterStatus()> status;
  std::function<platform::SpooledJobs(std::int64_t unixSeconds)> jobsSince;
};

// The spooler's word on one print.
struct PrintVerdict {
  bool printed = true;
  std::string message;  // when not printed: why, a finished sentence for the screen and staff
};

// A failed print as staff see it.
struct PrintFailure {
  std::string message;    // "" when no print has failed since the kiosk started
  std::int64_t atMs = 0;  // when, in milliseconds since the Unix epoch
};

class PrinterWatch {
 public:
  // Answers kept this long serve every caller without asking the printer again.
  static constexpr std::chrono::seconds kCacheFor{3};
  // A query that has not answered by then counts as unknown; it may finish later.
  static constexpr std::chrono::seconds kQueryLimit{5};
  // How long a new job has to appear and show no fault before the print counts as done.
  static constexpr std::chrono::seconds kJobWindow{30};

  // Asks the platform layer.
  PrinterWatch();
  ~PrinterWatch();
  PrinterWatch(const PrinterWatch&) = delete;
  PrinterWatch& operator=(const PrinterWatch&) = delete;

  // Replaces where the answers come from and forgets the cached one (tests, fake services).
  void useQueries(PrinterQueries queries);
  // Replaces the bounds above (tests only); `poll` is the pause between two job listings.
  void useLimits(std::chrono::milliseconds queryLimit, std::chrono::milliseconds jobWindow,
                 std::chrono::milliseconds poll);
  // Replaces the monotonic clock of the cache (tests only).
  void useClock(std::function<std::chrono::steady_clock::time_point()> now);

  // Returns the default printer's state, at most kCacheFor old, after at most kQueryLimit.
  // Unknown (no answer in time, no printing system) is logged once per reason.
  platform::PrinterStatus status();

  // Returns true unless the printer is known to be unable to print: unknown counts as ready,
  // as a false refusal would stop a working kiosk.
  bool ready();

  // Follows the jobs of the default printer created from `sinceUnixSeconds` on, for up to
  // kJobWindow: a job that fails, or a printer that stops while a job waits, is a failure;
  // a job that completes, or one still on its way at the end, is printed. A print that
  // never showed up fails only where the spooler keeps finished jobs. Records failures.
  PrintVerdict checkPrint(std::int64_t sinceUnixSeconds);

  // Returns the last failure that checkPrint found.
  PrintFailure lastFailure();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Returns the state of the printer in staff's words: "pronta", "desligada", "sem papel",
// "pausada", "erro", "nenhuma impressora padrão" or "sem resposta".
const char* printerStateWords(platform::PrinterCondition condition);

}  // namespace tamsel
