/*
 * Tests how print reports become recorded jobs and what they do to the payments they name, through
 * the kiosk service that KioskFixture starts. A payment is put into the app as paid, a report is
 * posted to /api/print/done, and the newest job in the stored queue is read back as JSON. A report
 * can consume a payment, leave it for a later print, or, for a voucher, send a refund to a fake
 * dashboard. Refunds that get no answer are kept in state and sent by a later sync or at the next
 * start. /api/reset closes a visit by recording unprinted paid payments as failed jobs.
 */
#include "print_jobs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "cloud.h"
#include "fakes/fake_dashboard.h"
#include "payments.h"
#include "support/kiosk_fixture.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

using test::FakeDashboard;

// Polls `done` every 10 ms until it holds or 30 s pass. Returns whether it held.
bool waitUntil(const std::function<bool()>& done) {
  // Steady clock, so a wall-clock change cannot cut the wait short or stretch it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Jobs go to a fake dashboard, so the sync each report starts has somewhere to go.
class PrintJobsTest : public test::KioskFixture {
 protected:
  void SetUp() override {
    // Set before the fixture starts the service, so whatever it starts already points at the fake
    // dashboard.
    setDashboardBaseForTests(dashboard.baseURL());
    KioskFixture::SetUp();
    // Keep delivered jobs in the queue, so each test sees what was recorded.
    keepQueue();
  }
  void keepQueue() {
    // One failing answer per sync, for up to 50 syncs in a test.
    for (int i = 0; i < 50; ++i)
      dashboard.queueSyncAnswer(test::DashboardAnswer::json(500, {{"error", "fora do ar"}}));
  }
  std::shared_ptr<Payment> paid(const std::string& method, const std::string& ref,
                                std::int64_t cents) {
    // Paid but not yet done; putPayment registers it with the app.
    auto p = std::make_shared<Payment>();
    p->method = method;
    p->ref = ref;
    p->cents = cents;
    p->paid = true;
    putPayment(app(), p);
    return p;
  }
  OrderedJson report(const std::string& body) {
    EXPECT_EQ(call("/api/print/done", body).body, "{\"ok\":true}\n");
    // The job a report adds goes to the back of the queue.
    std::vector<PrintJob> queue = app().store.Read().Queue;
    EXPECT_FALSE(queue.empty());
    // An empty queue gives null JSON, so the test goes on and reports its failed expectations.
    return queue.empty() ? OrderedJson() : printJobToJSON(queue.back());
  }
  bool isDone(const std::shared_ptr<Payment>& p) {
    // Background work may change the payment, so done is read under the app's lock.
    std::lock_guard<std::mutex> lock(app().mu);
    return p->done;
  }
  FakeDashboard dashboard;
};

TEST_F(PrintJobsTest, PixPaymentIsConsumedOnce) {
  auto p = paid("pix", "1319283745", 900);
  // The first report consumes the paid PIX payment: its amount and id move into the job, and it is
  // marked done.
  OrderedJson first =
      report(R"({"success":true,"items":2,"pages":3,"copies":2,"paymentId":"1319283745"})");
  EXPECT_TRUE(std::regex_match(
      first["id"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(first["printedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  // Id and time differ on every run, so they are dropped before comparing the rest.
  first.erase("id");
  first.erase("printedAt");
  // 3 pages times 2 copies gives 6 total, all counted as colour since the report names no colour
  // count.
  EXPECT_EQ(
      dumpJSON(first),
      R"({"items":2,"pages":3,"copies":2,"totalPages":6,"colorPages":6,"grayPages":0,)"
      R"("amountCents":900,"paidWithPix":true,)"
      R"("pixPaymentId":"1319283745","paymentMethod":"pix","paymentId":"1319283745","success":true})");
  EXPECT_TRUE(isDone(p));
  // The same payment reported again is already done: no amount, no PIX flag and no payment fields
  // at all.
  OrderedJson again =
      report(R"({"success":true,"items":2,"pages":3,"copies":2,"paymentId":"1319283745"})");
  again.erase("id");
  again.erase("printedAt");
  EXPECT_EQ(dumpJSON(again),
            R"({"items":2,"pages":3,"copies":2,"totalPages":6,"colorPages":6,"grayPages":0,)"
            R"("amountCents":0,"paidWithPix":false,)"
            R"("pixPaymentId":null,"success":true})");
}

TEST_F(PrintJobsTest, CardPaymentSurvivesAFailedPrint) {
  auto p = paid("card", "ORD01JABC", 300);
  OrderedJson failed =
      report(R"({"success":false,"items":1,"pages":3,"copies":1,"paymentId":"ORD01JABC"})");
  // The failed attempt names its payment, without an amount: the payment is not consumed.
  failed.erase("id");
  // Id and time differ on every run, so they are dropped before comparing the rest.
  failed.erase("printedAt");
  EXPECT_EQ(
      dumpJSON(failed),
      R"({"items":1,"pages":3,"copies":1,"totalPages":3,"colorPages":3,"grayPages":0,)"
      R"("amountCents":0,"paidWithPix":false,)"
      R"("pixPaymentId":null,"paymentMethod":"card","paymentId":"ORD01JABC","success":false})");
  // A failed print leaves the card payment open for a later one.
  EXPECT_FALSE(isDone(p));
  OrderedJson later =
      report(R"({"success":true,"items":1,"pages":3,"copies":1,"paymentId":"ORD01JABC"})");
  EXPECT_EQ(later["paymentMethod"], "card");
  EXPECT_EQ(later["paymentId"], "ORD01JABC");
  EXPECT_EQ(later["paidWithPix"], false);
  EXPECT_TRUE(later["pixPaymentId"].is_null());
  EXPECT_TRUE(isDone(p));
  // A card payment is never refunded through the voucher endpoint.
  EXPECT_TRUE(dashboard.requests(test::kVoucherPath).empty());
}

// A visit that ends with a payment taken and nothing printed: the shop learns of the PIX or card
// payment to refund it, a voucher gets its amount back, and nothing is settled twice.
TEST_F(PrintJobsTest, AVisitEndingPaidAndUnprintedSettlesEachPaymentOnce) {
  auto pix = paid("pix", "1319283745", 900);
  pix->pages = 3;
  pix->copies = 1;
  auto card = paid("card", "ORD01JABC", 300);
  auto voucher = paid("voucher", "6fa459ea-ee8a-4ca4-894e-db77e160355e", 450);
  // Consumed by the successful report below, so the reset leaves it alone.
  auto printed = paid("pix", "1319283799", 150);
  // Never paid, so the reset must leave it open and record nothing.
  auto unpaid = std::make_shared<Payment>();
  unpaid->method = "pix";
  unpaid->ref = "1319283800";
  putPayment(app(), unpaid);
  report(R"({"success":true,"items":1,"pages":1,"copies":1,"paymentId":"1319283799"})");
  // A failed print leaves this PIX payment open, so the reset finds it unprinted.
  report(R"({"success":false,"items":1,"pages":3,"copies":1,"paymentId":"1319283745"})");
  std::size_t before = app().store.Read().Queue.size();

  // The second reset must add nothing: each payment is settled once.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("/api/reset").status, 200);

  std::vector<PrintJob> queue = app().store.Read().Queue;
  // Two jobs, PIX and card; the voucher gets no job, only a refund.
  ASSERT_EQ(queue.size(), before + 2);
  std::map<std::string, OrderedJson> unprinted;
  for (std::size_t i = before; i < queue.size(); ++i) {
    OrderedJson job = printJobToJSON(queue[i]);
    unprinted[job["paymentId"].get<std::string>()] = job;
  }
  ASSERT_EQ(unprinted.count("1319283745"), 1u);
  EXPECT_EQ(unprinted["1319283745"]["success"], false);
  EXPECT_EQ(unprinted["1319283745"]["amountCents"], 900);
  EXPECT_EQ(unprinted["1319283745"]["paymentMethod"], "pix");
  // Pages come from the payment itself: 3 pages times 1 copy.
  EXPECT_EQ(unprinted["1319283745"]["totalPages"], 3);
  ASSERT_EQ(unprinted.count("ORD01JABC"), 1u);
  EXPECT_EQ(unprinted["ORD01JABC"]["paymentMethod"], "card");
  EXPECT_EQ(unprinted["ORD01JABC"]["amountCents"], 300);
  EXPECT_TRUE(isDone(pix) && isDone(card) && isDone(voucher));
  EXPECT_FALSE(isDone(unpaid));
  // The refund goes out in the background, so the test waits until the dashboard has answered it.
  ASSERT_TRUE(dashboard.waitForAnswered(test::kVoucherPath, 1));
  auto refunds = dashboard.requests(test::kVoucherPath);
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_EQ(refunds[0].json["ref"], "6fa459ea-ee8a-4ca4-894e-db77e160355e");
}

TEST_F(PrintJobsTest, FailedVoucherPrintIsRefunded) {
  auto p = paid("voucher", "6fa459ea-ee8a-4ca4-894e-db77e160355e", 450);
  OrderedJson job = report(
      R"({"success":false,"items":1,"pages":3,"copies":1,"paymentId":"6fa459ea-ee8a-4ca4-894e-db77e160355e"})");
  EXPECT_EQ(job["success"], false);
  // The job carries no amount, since the voucher value goes back as a refund.
  EXPECT_EQ(job["amountCents"], 0);
  EXPECT_EQ(job["paymentMethod"], "voucher");
  EXPECT_EQ(job["paymentId"], "6fa459ea-ee8a-4ca4-894e-db77e160355e");
  EXPECT_TRUE(isDone(p));
  ASSERT_TRUE(dashboard.waitForAnswered(test::kVoucherPath, 1));
  auto refunds = dashboard.requests(test::kVoucherPath);
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_EQ(refunds[0].json["action"], "refund");
  EXPECT_EQ(refunds[0].json["ref"], "6fa459ea-ee8a-4ca4-894e-db77e160355e");
  // The refund names only the action and the voucher's ref.
  EXPECT_FALSE(refunds[0].json.contains("code"));
  EXPECT_FALSE(refunds[0].json.contains("amountCents"));
}

TEST_F(PrintJobsTest, AVoucherIsGivenBackOnceHoweverManyFailedReportsNameIt) {
  const std::string ref = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  const std::string failed =
      R"({"success":false,"items":1,"pages":3,"copies":1,"paymentId":")" + ref + R"("})";
  auto p = paid("voucher", ref, 450);
  // Four failed reports for the same voucher; the first refunds and marks it done, the others find
  // it done.
  for (int i = 0; i < 4; ++i) report(failed);
  // Consumed by a print first: a failed report afterwards gives nothing back.
  auto used = paid("voucher", "used-voucher-ref", 300);
  report(R"({"success":true,"items":1,"pages":2,"copies":1,"paymentId":"used-voucher-ref"})");
  report(R"({"success":false,"items":1,"pages":2,"copies":1,"paymentId":"used-voucher-ref"})");
  // Refunds go out in the background, so they must be finished before being counted.
  app().waitForBackgroundTasks();
  Sync(app());  // a later sync finds nothing owed either
  auto refunds = dashboard.requests(test::kVoucherPath);
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_EQ(refunds[0].json["ref"], ref);
  EXPECT_TRUE(isDone(p));
  EXPECT_TRUE(isDone(used));
  EXPECT_TRUE(app().store.Read().PendingRefunds.empty());
}

TEST_F(PrintJobsTest, ARefundThatGotNoAnswerIsKeptAndSentWithTheNextSync) {
  const std::string ref = "0b1f4e2a-6c3d-4f5e-8a7b-9c0d1e2f3a4b";
  paid("voucher", ref, 450);
  {
    // A dashboard that hangs up, so the refund gets no answer; leaving the block shuts it down.
    test::RawDashboard hangsUp("");
    setDashboardBaseForTests(hangsUp.baseURL());
    report(R"({"success":false,"items":1,"pages":3,"copies":1,"paymentId":")" + ref + R"("})");
    app().waitForBackgroundTasks();
    EXPECT_GE(hangsUp.requestCount(), 1u);
  }
  EXPECT_EQ(app().store.Read().PendingRefunds, std::vector<std::string>{ref});
  // The owed refund is also written to state.json, so a restart keeps it.
  EXPECT_NE(test::readFile(data.file("state.json")).find("\"pendingRefunds\""), std::string::npos);

  setDashboardBaseForTests(dashboard.baseURL());
  Sync(app());
  auto refunds = dashboard.requests(test::kVoucherPath);
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_EQ(refunds[0].json["action"], "refund");
  EXPECT_EQ(refunds[0].json["ref"], ref);
  EXPECT_TRUE(app().store.Read().PendingRefunds.empty());
  // Once the dashboard acknowledges, the key is gone from the file too.
  EXPECT_EQ(test::readFile(data.file("state.json")).find("pendingRefunds"), std::string::npos);
  Sync(app());
  EXPECT_EQ(dashboard.requests(test::kVoucherPath).size(), 1u) << "acknowledged: never again";
}

TEST_F(PrintJobsTest, ARefundOwedAtARestartIsSentAtStart) {
  const std::string ref = "9d2c7e1b-3a4f-4b6c-8d7e-1f2a3b4c5d6e";
  paid("voucher", ref, 450);
  {
    test::RawDashboard hangsUp("");
    setDashboardBaseForTests(hangsUp.baseURL());
    report(R"({"success":false,"items":1,"pages":3,"copies":1,"paymentId":")" + ref + R"("})");
    app().waitForBackgroundTasks();
    // Stops the service while the refund is still owed, so only the state file carries it into the
    // next start.
    service->stop();
    service.reset();
  }
  setDashboardBaseForTests(dashboard.baseURL());
  ServiceOptions options;
  options.dataDir = data.path();
  // Port 0 lets the system pick a free port.
  options.port = 0;
  options.startBrowser = false;
  options.startSync = true;  // as the kiosk starts: a sync at once
  auto started = KioskService::start(options);
  ASSERT_TRUE(started.service) << started.error;
  service = std::move(started.service);
  ASSERT_TRUE(dashboard.waitForAnswered(test::kVoucherPath, 1));
  auto refunds = dashboard.requests(test::kVoucherPath);
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_EQ(refunds[0].json["ref"], ref);
  // The pending list is cleared after the answer, in the background, so the test polls for it.
  EXPECT_TRUE(waitUntil([&] { return app().store.Read().PendingRefunds.empty(); }));
}

TEST_F(PrintJobsTest, FreePrintAndGarbageReports) {
  // An empty payment id is a free print: 2 pages times 3 copies is 6, with no amount.
  OrderedJson free = report(R"({"success":true,"items":1,"pages":2,"copies":3,"paymentId":""})");
  EXPECT_EQ(free["totalPages"], 6);
  EXPECT_EQ(free["amountCents"], 0);
  // A body that is not JSON is still recorded, as a failed job with zero counts.
  OrderedJson garbage = report("not json");
  EXPECT_EQ(garbage["success"], false);
  EXPECT_EQ(garbage["totalPages"], 0);
  // Counts beyond the dashboard's bounds are cut to them, so the dashboard takes the job.
  OrderedJson huge = report(R"({"items":-4,"pages":9223372036854775807,"copies":2})");
  EXPECT_EQ(huge["pages"], 100000);
  EXPECT_EQ(huge["copies"], 2);
  EXPECT_EQ(huge["items"], 0);
  // 100000 pages times 2 copies.
  EXPECT_EQ(huge["totalPages"], 200000);
}

// The job tells its printed pages apart, copies included: the colour pages of one copy as the
// screen reports them (every page when it does not say), the rest black and white.
TEST_F(PrintJobsTest, TheJobRecordsItsColourAndBlackAndWhitePages) {
  const std::tuple<const char*, int, int> cases[] = {
      {R"({"success":true,"pages":5,"colorPages":3,"copies":2})", 6, 4},
      {R"({"success":true,"pages":5,"colorPages":0,"copies":3})", 0, 15},
      {R"({"success":true,"pages":5,"copies":2})", 10, 0},
      {R"({"success":true,"pages":5,"colorPages":9,"copies":1})", 5, 0},
      {R"({"success":true,"pages":5,"colorPages":-3,"copies":1})", 0, 5},
      {"not json", 0, 0},
  };
  for (const auto& [body, colour, gray] : cases) {
    OrderedJson job = report(body);
    EXPECT_EQ(job["colorPages"], colour) << body;
    EXPECT_EQ(job["grayPages"], gray) << body;
  }
}

TEST_F(PrintJobsTest, AnUnprintedPaymentKeepsTheSplitItWasChargedFor) {
  auto pix = paid("pix", "1319283745", 700);
  pix->pages = 5;
  pix->colorPages = 3;
  pix->copies = 2;
  // The reset records the paid, unprinted payment with its own split: 3 colour times 2 copies is
  // 6, and (5-3)*2 is 4.
  EXPECT_EQ(call("/api/reset").status, 200);
  std::vector<PrintJob> queue = app().store.Read().Queue;
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].ColorPages, 6);
  EXPECT_EQ(queue[0].GrayPages, 4);
  EXPECT_FALSE(queue[0].Success);
}

TEST_F(PrintJobsTest, QueueKeepsTheNewest2000) {
  app().store.Update([](State& s) {
    // Fills the queue to its limit with jobs that can be told apart by id.
    s.Queue.resize(kMaxQueuedJobs);
    for (std::size_t i = 0; i < s.Queue.size(); ++i) s.Queue[i].ID = "old-" + std::to_string(i);
  });
  report(R"({"success":true,"pages":1,"copies":1})");
  std::vector<PrintJob> queue = app().store.Read().Queue;
  ASSERT_EQ(queue.size(), kMaxQueuedJobs);
  // The new job pushed out the oldest, old-0, and sits at the back.
  EXPECT_EQ(queue.front().ID, "old-1");
  EXPECT_NE(queue.back().ID.rfind("old-", 0), 0u);
}

TEST_F(PrintJobsTest, EveryReportStartsASync) {
  report(R"({"success":true,"pages":1,"copies":1})");
  // The sync runs in the background, so the test waits for the dashboard to have answered one.
  EXPECT_TRUE(dashboard.waitForAnswered(test::kSyncPath, 1));
}

}  // namespace
}  // namespace tamsel
