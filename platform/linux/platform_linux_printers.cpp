// Linux printers through CUPS: the queues the user sees and the user's own default, which the
// kiosk browser prints to.
#include <cups/cups.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform.h"

namespace tamsel::platform {
namespace {

// The destinations of the default CUPS server, with the user's lpoptions applied; freed on
// every path.
class Dests {
 public:
  Dests() { count_ = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests_); }
  ~Dests() { cupsFreeDests(count_, dests_); }
  Dests(const Dests&) = delete;
  Dests& operator=(const Dests&) = delete;

  int count() const { return count_; }
  cups_dest_t* dests() const { return dests_; }

 private:
  int count_ = 0;
  cups_dest_t* dests_ = nullptr;
};

// A server with no queue answers "not found"; only failures above that are errors.
bool listingFailed() {
  ipp_status_t status = cupsLastError();
  return status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND;
}

bool isOffline(const cups_dest_t& dest) {
  // IPP printer-state 5 is "stopped" (cupsdisable); a queue may also refuse jobs (cupsreject).
  const char* state = cupsGetOption("printer-state", dest.num_options, dest.options);
  const char* accepting =
      cupsGetOption("printer-is-accepting-jobs", dest.num_options, dest.options);
  return (state && std::strcmp(state, "5") == 0) ||
         (accepting && std::strcmp(accepting, "false") == 0);
}

// The printer-state-reasons that stop printing, by what they mean to staff. Reasons ending in
// "-warning" never stop it; "-report" ones only when the device is offline; anything ending in
// "-error" does.
PrinterCondition conditionOfReason(std::string_view reason) {
  auto endsWith = [&](std::string_view tail) {
    return reason.size() >= tail.size() && reason.substr(reason.size() - tail.size()) == tail;
  };
  if (endsWith("-warning")) return PrinterCondition::Ready;
  std::string_view base = reason;
  for (std::string_view tail : {"-error", "-report"}) {
    if (endsWith(tail)) base = reason.substr(0, reason.size() - tail.size());
  }
  if (base == "offline" || base == "shutdown" || base == "timed-out") {
    return PrinterCondition::Off;
  }
  if (endsWith("-report")) return PrinterCondition::Ready;
  if (base == "media-empty" || base == "media-needed") return PrinterCondition::NoPaper;
  if (base == "paused" || base == "stopped") return PrinterCondition::Paused;
  if (endsWith("-error") || base == "media-jam" || base == "door-open" || base == "cover-open" ||
      base == "toner-empty" || base == "marker-supply-empty" || base == "input-tray-missing" ||
      base == "output-area-full") {
    return PrinterCondition::Error;
  }
  return PrinterCondition::Ready;  // "none", "connecting-to-device" and the like
}

// The most telling condition among comma-separated `reasons`: a fault that names its cause
// (offline, no paper) before a plain pause, which the scheduler adds to every stop.
PrinterCondition conditionOfReasons(std::string_view reasons) {
  PrinterCondition found = PrinterCondition::Ready;
  auto rank = [](PrinterCondition c) {
    switch (c) {
      case PrinterCondition::Off:
        return 4;
      case PrinterCondition::NoPaper:
        return 3;
      case PrinterCondition::Error:
        return 2;
      case PrinterCondition::Paused:
        return 1;
      default:
        return 0;
    }
  };
  while (!reasons.empty()) {
    std::size_t comma = reasons.find(',');
    PrinterCondition c = conditionOfReason(reasons.substr(0, comma));
    if (rank(c) > rank(found)) found = c;
    reasons = comma == std::string_view::npos ? "" : reasons.substr(comma + 1);
  }
  return found;
}

std::string optionOf(const cups_dest_t& dest, const char* name) {
  const char* value = cupsGetOption(name, dest.num_options, dest.options);
  return value ? value : "";
}

PrinterStatus statusOf(const cups_dest_t& dest) {
  PrinterStatus st;
  st.name = dest.name;
  std::string reasons = optionOf(dest, "printer-state-reasons");
  std::string message = optionOf(dest, "printer-state-message");
  st.detail = "printer-state-reasons=" + reasons;
  if (!message.empty()) st.detail += "; " + message;
  st.condition = conditionOfReasons(reasons);
  // IPP printer-state 5 is "stopped" (cupsdisable, or a backend that failed).
  if (st.condition == PrinterCondition::Ready && optionOf(dest, "printer-state") == "5") {
    st.condition = PrinterCondition::Paused;
  }
  if (st.condition == PrinterCondition::Ready &&
      optionOf(dest, "printer-is-accepting-jobs") == "false") {
    st.condition = PrinterCondition::Paused;
    st.detail += "; not accepting jobs";
  }
  return st;
}

JobCondition conditionOfJob(ipp_jstate_t state) {
  switch (state) {
    case IPP_JSTATE_COMPLETED:
      return JobCondition::Done;
    // The kiosk never asks to hold a job: the scheduler holds one that the printer did not take
    // (it retries minutes later), which no customer waits for.
    case IPP_JSTATE_HELD:
    case IPP_JSTATE_STOPPED:
    case IPP_JSTATE_CANCELED:
    case IPP_JSTATE_ABORTED:
      return JobCondition::Failed;
    default:
      return JobCondition::Waiting;
  }
}

const char* jobStateName(ipp_jstate_t state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
      return "pending";
    case IPP_JSTATE_HELD:
      return "held";
    case IPP_JSTATE_PROCESSING:
      return "processing";
    case IPP_JSTATE_STOPPED:
      return "stopped";
    case IPP_JSTATE_CANCELED:
      return "canceled";
    case IPP_JSTATE_ABORTED:
      return "aborted";
    case IPP_JSTATE_COMPLETED:
      return "completed";
  }
  return "unknown";
}

}  // namespace

PrinterStatus defaultPrinterStatus() {
  // One request for the default alone (the user's lpoptions and LPDEST first, as every CUPS
  // client, the browser's included, chooses it).
  std::unique_ptr<cups_dest_t, void (*)(cups_dest_t*)> dest(
      cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr),
      [](cups_dest_t* d) { cupsFreeDests(1, d); });
  if (dest) return statusOf(*dest);
  PrinterStatus st;
  st.detail = cupsLastErrorString() ? cupsLastErrorString() : "";
  // "No default" is also what libcups says when no scheduler runs: only a scheduler that
  // answers the listing makes it true. Anything else leaves the question open.
  Dests all;
  st.condition =
      all.count() == 0 && listingFailed() ? PrinterCondition::Unknown : PrinterCondition::NoPrinter;
  if (st.condition == PrinterCondition::Unknown && cupsLastErrorString()) {
    st.detail = cupsLastErrorString();
  }
  return st;
}

SpooledJobs defaultPrinterJobsSince(std::int64_t unixSeconds) {
  SpooledJobs out;
  out.finishedJobsStay = true;  // the scheduler keeps finished jobs in its history
  out.printer = defaultPrinterStatus();
  if (out.printer.name.empty()) return out;
  cups_job_t* jobs = nullptr;
  int count =
      cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, out.printer.name.c_str(), 0, CUPS_WHICHJOBS_ALL);
  if (count < 0) {
    out.error = cupsLastErrorString() ? cupsLastErrorString() : "Get-Jobs failed";
    return out;
  }
  for (int i = 0; i < count; ++i) {
    if (std::int64_t(jobs[i].creation_time) < unixSeconds) continue;
    out.jobs.push_back(SpooledJob{std::to_string(jobs[i].id), conditionOfJob(jobs[i].state),
                                  jobStateName(jobs[i].state)});
  }
  cupsFreeJobs(count, jobs);
  // The scheduler lists the newest first.
  std::sort(out.jobs.begin(), out.jobs.end(), [](const SpooledJob& a, const SpooledJob& b) {
    return std::stoll(a.id) < std::stoll(b.id);
  });
  return out;
}

PrinterList listPrinters() {
  Dests all;
  PrinterList list;
  if (all.count() == 0 && listingFailed()) {
    list.error = "Não foi possível listar as impressoras do sistema.";
    return list;
  }
  for (int i = 0; i < all.count(); ++i) {
    const cups_dest_t& d = all.dests()[i];
    // Instances (printer/instance) are option sets of a queue, not printers of their own.
    if (d.instance) continue;
    list.printers.push_back(Printer{d.name, d.is_default != 0, isOffline(d)});
  }
  return list;
}

std::string setDefaultPrinter(const std::string& name) {
  Dests all;
  cups_dest_t* chosen = cupsGetDest(name.c_str(), nullptr, all.count(), all.dests());
  if (!chosen) return "Impressora não encontrada.";
  for (int i = 0; i < all.count(); ++i) all.dests()[i].is_default = 0;
  chosen->is_default = 1;
  // Written to the user's lpoptions, like Windows' per-user default: other users keep theirs.
  if (cupsSetDests2(CUPS_HTTP_DEFAULT, all.count(), all.dests()) != 0) {
    return "O sistema não aceitou esta impressora como padrão.";
  }
  return "";
}

}  // namespace tamsel::platform
