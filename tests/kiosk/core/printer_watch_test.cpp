/*
 * Drives PrinterWatch against a FakePrinter whose answers, hangs and ask counters the tests
 * control. An injected clock means the status cache expires only when a test moves `clock`
 * forward. The status side is checked for caching, for which conditions refuse a customer, and for
 * a hung query that must yield Unknown, stay the single outstanding question and be logged once.
 * The print side feeds checkPrint a scripted sequence of spooler listings and compares the verdict
 * and lastFailure with a table of expected outcomes.
 */
#include "printer_watch.h"

#include <gtest/gtest.h>

#include <chrono>

#include "log.h"
#include "support/fake_printer.h"
#include "support/temp_dir.h"

namespace tamsel {
namespace {

using platform::JobCondition;
using platform::PrinterCondition;
using platform::SpooledJobs;
using test::FakePrinter;
using namespace std::chrono_literals;

class PrinterWatchTest : public ::testing::Test {
 protected:
  // SetUp runs after the members are built, so the fake's queries and the clock are wired before
  // any test body touches the watch. The lambda reads `clock` on every call, so `clock += ...` in
  // a test takes effect at once.
  void SetUp() override {
    watch.useQueries(printer.queries());
    watch.useClock([this] { return clock; });
    // Short bounds keep the suite quick; the fake decides every answer, so no result
    // depends on how fast the machine is.
    watch.useLimits(300ms, 2s, 10ms);
  }

  FakePrinter printer;
  PrinterWatch watch;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
};

TEST_F(PrinterWatchTest, AnswersAreKeptAFewSecondsThenAskedAgain) {
  EXPECT_TRUE(watch.ready());
  printer.setStatus(PrinterCondition::NoPaper);
  EXPECT_TRUE(watch.ready()) << "the cached answer";
  EXPECT_EQ(printer.statusAsks(), 1);
  // Advancing by exactly kCacheFor is enough to expire the cache. The next ready() asks again and
  // status() right after reuses that answer, hence two asks in all.
  clock += PrinterWatch::kCacheFor;
  EXPECT_FALSE(watch.ready());
  EXPECT_EQ(watch.status().condition, PrinterCondition::NoPaper);
  EXPECT_EQ(printer.statusAsks(), 2);
}

TEST_F(PrinterWatchTest, OnlyAKnownFaultRefuses) {
  const std::pair<PrinterCondition, bool> cases[] = {
      {PrinterCondition::Ready, true},      {PrinterCondition::Unknown, true},
      {PrinterCondition::NoPrinter, false}, {PrinterCondition::Off, false},
      {PrinterCondition::NoPaper, false},   {PrinterCondition::Paused, false},
      {PrinterCondition::Error, false},
  };
  for (const auto& [condition, ready] : cases) {
    printer.setStatus(condition);
    // Each row moves the clock past the cache so ready() reflects this row's condition, not the
    // previous row's cached answer.
    clock += PrinterWatch::kCacheFor;
    EXPECT_EQ(watch.ready(), ready) << printerStateWords(condition);
  }
}

TEST_F(PrinterWatchTest, AHungQueryIsUnknownAfterTheBoundIsNotAskedTwiceAndIsLoggedOnce) {
  test::TempDir dir;
  ASSERT_TRUE(openLog(dir.file("tamsel.log")));
  // hang() blocks the fake's status query until release(). status() must still return, with
  // Unknown, once the query bound from SetUp has passed.
  printer.hang();
  platform::PrinterStatus st = watch.status();
  EXPECT_EQ(st.condition, PrinterCondition::Unknown);
  EXPECT_TRUE(watch.ready());
  for (int i = 0; i < 3; ++i) {
    clock += PrinterWatch::kCacheFor;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(watch.ready());
    // The bound has passed already: later callers do not wait for the same question.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  }
  EXPECT_EQ(printer.statusAsks(), 1) << "one question at a time";

  // Releasing the hung query lets it finish with Off. Polling status() with an expired cache picks
  // that result up, and a 30-second real-time guard keeps the loop from running forever.
  printer.setStatus(PrinterCondition::Off);
  printer.release();
  // The late answer counts once its thread has delivered it.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  PrinterCondition late = PrinterCondition::Unknown;
  while (late != PrinterCondition::Off && std::chrono::steady_clock::now() < deadline) {
    clock += PrinterWatch::kCacheFor;
    late = watch.status().condition;
  }
  EXPECT_EQ(late, PrinterCondition::Off);
  EXPECT_EQ(printer.statusAsks(), 1) << "answered by the question that hung";
  std::string log = test::readFile(dir.file("tamsel.log"));
  // The unknown-state line must occur exactly once; a second match after the first would mean
  // every Unknown answer was logged.
  std::size_t first = log.find("impressora: estado desconhecido");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("impressora: estado desconhecido", first + 1), std::string::npos) << log;
}

// The spooler's answers during one print, listing by listing, and the verdict.
struct PrintCase {
  const char* name;
  // Called with the listing number, counting from 1; returns what the spooler reports at that
  // point.
  std::function<SpooledJobs(int n)> listings;
  bool printed;
  const char* message;
};

// stay sets finishedJobsStay, whether the spooler keeps finished jobs listed, which decides what
// an empty listing means.
SpooledJobs listing(PrinterCondition printer, std::vector<JobCondition> jobs, bool stay = true) {
  return FakePrinter::listing(printer, std::move(jobs), stay);
}

class PrintVerdictTest : public PrinterWatchTest,
                         public ::testing::WithParamInterface<PrintCase> {};

TEST_P(PrintVerdictTest, TheSpoolerDecides) {
  printer.setJobs(GetParam().listings);
  // The number given to checkPrint must reach the spooler query unchanged, as lastSince shows.
  // lastFailure mirrors the verdict's message even on success, where both are empty.
  PrintVerdict v = watch.checkPrint(1700000000);
  EXPECT_EQ(printer.lastSince(), 1700000000);
  EXPECT_EQ(v.printed, GetParam().printed);
  EXPECT_EQ(v.message, GetParam().message);
  EXPECT_EQ(watch.lastFailure().message, GetParam().message);
  if (!GetParam().printed) {
    EXPECT_GT(watch.lastFailure().atMs, 0);
  }
}

// A job listed Done prints, while one listed Failed or stuck behind a printer fault fails with
// that fault's message. An empty listing fails only where finished jobs stay, since there a
// printed job would still be listed. A job still waiting when the window ends, a spooler error or
// an Unknown printer give no sign of failure and count as printed.
const PrintCase kPrintCases[] = {
    {"DoneAtOnce", [](int) { return listing(PrinterCondition::Ready, {JobCondition::Done}); }, true,
     ""},
    {"WaitingThenDone",
     [](int n) {
       return listing(PrinterCondition::Ready,
                      {n < 3 ? JobCondition::Waiting : JobCondition::Done});
     },
     true, ""},
    {"AppearsLateThenDone",
     [](int n) {
       return n < 3 ? listing(PrinterCondition::Ready, {})
                    : listing(PrinterCondition::Ready, {JobCondition::Done});
     },
     true, ""},
    {"StoppedAfterAccepting",
     [](int n) {
       return listing(PrinterCondition::Ready,
                      {n < 2 ? JobCondition::Waiting : JobCondition::Failed});
     },
     false, "A impressora não concluiu a impressão."},
    {"PaperRunsOutWhileWaiting",
     [](int n) {
       return listing(n < 2 ? PrinterCondition::Ready : PrinterCondition::NoPaper,
                      {JobCondition::Waiting});
     },
     false, "A impressora está sem papel."},
    {"QueuePausedWithTheJobWaiting",
     [](int) { return listing(PrinterCondition::Paused, {JobCondition::Waiting}); }, false,
     "A impressora está pausada."},
    {"SwitchedOffAndTheJobFailed",
     [](int) { return listing(PrinterCondition::Off, {JobCondition::Failed}); }, false,
     "A impressora está desligada ou sem conexão."},
    {"NoDefaultPrinter", [](int) { return listing(PrinterCondition::NoPrinter, {}); }, false,
     "Nenhuma impressora está escolhida neste computador."},
    {"NeverArrivesWhereFinishedJobsStay", [](int) { return listing(PrinterCondition::Ready, {}); },
     false, "A impressão não chegou à impressora."},
    {"NeverSeenWhereFinishedJobsLeave",
     [](int) { return listing(PrinterCondition::Ready, {}, false); }, true, ""},
    {"SeenThenGoneWhereFinishedJobsLeave",
     [](int n) {
       return listing(PrinterCondition::Ready,
                      n < 3 ? std::vector{JobCondition::Waiting} : std::vector<JobCondition>{},
                      false);
     },
     true, ""},
    {"StillPrintingAtTheEndOfTheWindow",
     [](int) { return listing(PrinterCondition::Ready, {JobCondition::Waiting}); }, true, ""},
    {"SpoolerCannotBeAsked",
     [](int) {
       SpooledJobs broken;
       broken.finishedJobsStay = true;
       broken.error = "Get-Jobs failed";
       return broken;
     },
     true, ""},
    {"PrinterStateUnknown", [](int) { return listing(PrinterCondition::Unknown, {}); }, true, ""},
};

INSTANTIATE_TEST_SUITE_P(Prints, PrintVerdictTest, ::testing::ValuesIn(kPrintCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(PrinterWatchTest, AFinishedJobEndsTheWaitAtOnce) {
  printer.setJobs([](int n) {
    return listing(PrinterCondition::Ready, {n < 2 ? JobCondition::Waiting : JobCondition::Done});
  });
  // The window is raised to 60s, so ending well under 30s shows the Done on listing 2 stops the
  // wait. Listings 1 (Waiting) and 2 (Done) make the two asks.
  watch.useLimits(300ms, 60s, 10ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch.checkPrint(0).printed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(printer.jobAsks(), 2);
}

TEST_F(PrinterWatchTest, AHungSpoolerDoesNotHoldThePrintBeyondTheBounds) {
  printer.hang();
  auto start = std::chrono::steady_clock::now();
  // The hung first listing never returns, so checkPrint must stop on its bounds without starting a
  // second listing.
  PrintVerdict v = watch.checkPrint(0);
  EXPECT_TRUE(v.printed) << "nothing says it failed";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(printer.jobAsks(), 1) << "one listing at a time";
}

TEST_F(PrinterWatchTest, AFailedPrintMakesTheNextCustomerMeetAFreshAnswer) {
  EXPECT_TRUE(watch.ready());
  printer.setStatus(PrinterCondition::Paused);
  printer.setJobs([](int) { return listing(PrinterCondition::Paused, {JobCondition::Waiting}); });
  // The failed check must drop the ready answer cached by the first call, so ready() asks again
  // without the clock moving and sees Paused.
  EXPECT_FALSE(watch.checkPrint(0).printed);
  EXPECT_FALSE(watch.ready()) << "no cached 'ready' after the failure";
}

}  // namespace
}  // namespace tamsel
