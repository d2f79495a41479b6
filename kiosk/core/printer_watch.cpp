#include "printer_watch.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <set>
#include <thread>

#include "log.h"

namespace tamsel {
namespace {

using platform::JobCondition;
using platform::PrinterCondition;
using platform::PrinterStatus;
using platform::SpooledJobs;
using SteadyClock = std::chrono::steady_clock;

// One question to the printing system, asked on a thread of its own so that a caller can stop
// waiting for it; the thread ends when the question is answered, whoever still waits.
template <class T>
struct Slot {
  std::mutex m;
  std::condition_variable answered;
  bool done = false;
  T value;
};

template <class T>
std::shared_ptr<Slot<T>> ask(std::function<T()> question) {
  auto slot = std::make_shared<Slot<T>>();
  std::thread([slot, question = std::move(question)] {
    T value = question();
    {
      std::lock_guard<std::mutex> lock(slot->m);
      slot->value = std::move(value);
      slot->done = true;
    }
    slot->answered.notify_all();
  }).detach();
  return slot;
}

// Returns the answer, or nullopt when there is none by `deadline`.
template <class T>
std::optional<T> answerBy(Slot<T>& slot, SteadyClock::time_point deadline) {
  std::unique_lock<std::mutex> lock(slot.m);
  if (!slot.answered.wait_until(lock, deadline, [&slot] { return slot.done; })) {
    return std::nullopt;
  }
  return slot.value;
}

bool stopsPrinting(PrinterCondition c) {
  return c != PrinterCondition::Ready && c != PrinterCondition::Unknown;
}

// Why a print failed while the printer was in condition `c`, for the customer and staff.
std::string printerStoppedText(PrinterCondition c) {
  switch (c) {
    case PrinterCondition::NoPrinter:
      return "Nenhuma impressora está escolhida neste computador.";
    case PrinterCondition::Off:
      return "A impressora está desligada ou sem conexão.";
    case PrinterCondition::NoPaper:
      return "A impressora está sem papel.";
    case PrinterCondition::Paused:
      return "A impressora está pausada.";
    case PrinterCondition::Error:
      return "A impressora está com erro (papel preso ou tampa aberta).";
    default:
      return "A impressora não concluiu a impressão.";
  }
}

constexpr char kNeverArrived[] = "A impressão não chegou à impressora.";

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct PrinterWatch::Shared {
  std::mutex mu;  // guards everything below; never held while the printing system is asked
  PrinterQueries queries;
  std::chrono::milliseconds queryLimit = kQueryLimit;
  std::chrono::milliseconds jobWindow = kJobWindow;
  std::chrono::milliseconds poll{1000};
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };

  bool cached = false;
  SteadyClock::time_point cachedAt{};
  PrinterStatus cachedStatus;
  std::shared_ptr<Slot<PrinterStatus>> asking;  // the status question not yet answered
  SteadyClock::time_point askedAt{};            // on the real clock: bounds the wait
  std::string loggedUnknown;                    // the unknown reason last logged
  PrintFailure failure;

  // Logs an unknown state once per reason; a known state makes the next unknown one news.
  void noteStatus(const PrinterStatus& st) {
    if (st.condition != PrinterCondition::Unknown) {
      loggedUnknown.clear();
      return;
    }
    std::string reason = st.detail.empty() ? "sem detalhe" : st.detail;
    if (reason == loggedUnknown) return;
    loggedUnknown = reason;
    logLine("impressora: estado desconhecido (" + reason + "); as impressões seguem liberadas");
  }
};

PrinterWatch::PrinterWatch() : shared_(std::make_shared<Shared>()) {
  shared_->queries = {platform::defaultPrinterStatus, platform::defaultPrinterJobsSince};
}

PrinterWatch::~PrinterWatch() = default;

void PrinterWatch::useQueries(PrinterQueries queries) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->queries = std::move(queries);
  shared_->cached = false;
  shared_->asking.reset();
}

void PrinterWatch::useLimits(std::chrono::milliseconds queryLimit,
                             std::chrono::milliseconds jobWindow, std::chrono::milliseconds poll) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->queryLimit = queryLimit;
  shared_->jobWindow = jobWindow;
  shared_->poll = poll;
}

void PrinterWatch::useClock(std::function<SteadyClock::time_point()> now) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->now = std::move(now);
}

PrinterStatus PrinterWatch::status() {
  Shared& s = *shared_;
  std::shared_ptr<Slot<PrinterStatus>> slot;
  SteadyClock::time_point deadline;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.cached && s.now() - s.cachedAt < kCacheFor) return s.cachedStatus;
    // A question still unanswered is waited for, never asked again beside it.
    if (!s.asking) {
      s.asking = ask(s.queries.status);
      s.askedAt = SteadyClock::now();
    }
    slot = s.asking;
    deadline = s.askedAt + s.queryLimit;
  }
  std::optional<PrinterStatus> answer = answerBy(*slot, deadline);
  std::lock_guard<std::mutex> lock(s.mu);
  PrinterStatus st;
  if (answer) {
    st = std::move(*answer);
    if (s.asking == slot) s.asking.reset();
  } else {
    st.detail =
        "a impressora não respondeu em " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.queryLimit).count()) +
        " s";
  }
  s.cached = true;
  s.cachedAt = s.now();
  s.cachedStatus = st;
  s.noteStatus(st);
  return st;
}

bool PrinterWatch::ready() {
  return !stopsPrinting(status().condition);
}

PrintVerdict PrinterWatch::checkPrint(std::int64_t sinceUnixSeconds) {
  PrinterQueries queries;
  std::chrono::milliseconds queryLimit, jobWindow, poll;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    queries = shared_->queries;
    queryLimit = shared_->queryLimit;
    jobWindow = shared_->jobWindow;
    poll = shared_->poll;
  }
  auto fail = [this](std::string message, const std::string& detail) {
    logLine("impressão não confirmada: " + message + (detail.empty() ? "" : " (" + detail + ")"));
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->failure = {message, unixMillisNow()};
    shared_->cached = false;  // the next customer must not meet the old answer
    return PrintVerdict{false, std::move(message)};
  };

  const SteadyClock::time_point end = SteadyClock::now() + jobWindow;
  std::set<std::string> seen;  // ids of the print's jobs listed so far
  bool listed = false;         // a listing worked at least once
  bool finishedJobsStay = false;
  std::shared_ptr<Slot<SpooledJobs>> pending;
  SteadyClock::time_point pendingUntil;
  for (;;) {
    if (!pending) {
      pending = ask<SpooledJobs>(
          [queries, sinceUnixSeconds] { return queries.jobsSince(sinceUnixSeconds); });
      pendingUntil = SteadyClock::now() + queryLimit;
    }
    std::optional<SpooledJobs> got = answerBy(*pending, pendingUntil);
    if (got) pending.reset();
    if (got && got->error.empty() && got->printer.condition != PrinterCondition::Unknown) {
      const SpooledJobs& now = *got;
      listed = true;
      finishedJobsStay = now.finishedJobsStay;
      if (now.printer.condition == PrinterCondition::NoPrinter) {
        return fail(printerStoppedText(PrinterCondition::NoPrinter), now.printer.detail);
      }
      bool waiting = false, allDone = !now.jobs.empty();
      for (const platform::SpooledJob& job : now.jobs) {
        if (job.condition == JobCondition::Failed) {
          return fail(printerStoppedText(now.printer.condition),
                      "job " + job.id + ": " + job.detail + "; " + now.printer.detail);
        }
        waiting = waiting || job.condition == JobCondition::Waiting;
        allDone = allDone && job.condition == JobCondition::Done;
      }
      if (waiting && stopsPrinting(now.printer.condition)) {
        return fail(printerStoppedText(now.printer.condition), now.printer.detail);
      }
      // A spooler that drops finished jobs: a job seen before and gone now was printed.
      bool left = !now.finishedJobsStay && !seen.empty() && !waiting;
      if (allDone || left) return {};
      for (const platform::SpooledJob& job : now.jobs) seen.insert(job.id);
    }
    SteadyClock::time_point t = SteadyClock::now();
    if (t >= end) break;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(poll, end - t));
  }
  // Still on its way without a fault, or a spooler that could not be asked or forgets
  // finished jobs: nothing says the print failed.
  if (!seen.empty() || !listed || !finishedJobsStay) return {};
  return fail(kNeverArrived, "");
}

PrintFailure PrinterWatch::lastFailure() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->failure;
}

const char* printerStateWords(PrinterCondition condition) {
  switch (condition) {
    case PrinterCondition::Ready:
      return "pronta";
    case PrinterCondition::NoPrinter:
      return "nenhuma impressora padrão";
    case PrinterCondition::Off:
      return "desligada";
    case PrinterCondition::NoPaper:
      return "sem papel";
    case PrinterCondition::Paused:
      return "pausada";
    case PrinterCondition::Error:
      return "erro";
    case PrinterCondition::Unknown:
      return "sem resposta";
  }
  return "sem resposta";
}

}  // namespace tamsel
