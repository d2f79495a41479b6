// No money for a print that cannot happen: the routes that open a payment or a free print ask
// the printer first, the screen reads its readiness, and the spooler's word on a print.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "admin_console.h"
#include "fakes/fake_dashboard.h"
#include "fakes/fake_mercado_pago.h"
#include "mercado_pago.h"
#include "support/kiosk_fixture.h"
#include "support/upload_client.h"
#include "token.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

using platform::JobCondition;
using platform::PrinterCondition;
using test::FakePrinter;

// The config home is pointed at a per-test temporary directory and the dashboard base is set
// before KioskFixture::SetUp runs. The payment fake's base is set only afterwards.
class PrinterReadinessTest : public test::KioskFixture {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setDashboardBaseForTests(dashboard.baseURL());
    KioskFixture::SetUp();
    setMercadoPagoBaseForTests(mp.baseUrl());
    // One small PDF is uploaded with the app key, so checkout has a document to charge for. The
    // voucher starts at 2000 cents, so any redemption would show up as a lower balance.
    ASSERT_EQ(test::postFile(url("/api/local/add"), "doc.pdf", "application/pdf", test::kTinyPdf,
                             app().key)
                  .status,
              200);
    dashboard.setVoucherBalance("ABCDE-12345", 2000);
  }
  void TearDown() override {
    // The variable is unset only after the fixture is torn down.
    KioskFixture::TearDown();
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Every payment way set up, at `price` cents a page.
  void configure(std::int64_t price) {
    // Sealed once outside the Update lambda; only the sealed text is stored in the state.
    std::string sealed = sealToken(kToken).sealed;
    app().store.Update([&](State& s) {
      s.Settings.PricePerPageCents = price;
      s.Settings.PayerEmail = "loja@example.com";
      s.PointTerminal = "T1";
      s.SealedToken = sealed;
    });
  }
  // Any non-200 answer fails the test and names the path; the body is then parsed as JSON.
  OrderedJson post(const std::string& path, const std::string& body = "{}") {
    test::HttpResult r = call(path, body);
    EXPECT_EQ(r.status, 200) << path;
    return *parseJSON(r.body, true);
  }

  static constexpr char kToken[] =
      "APP_USR-0000000000000000-000000-00000000000000000000000000000000-1";
  test::TempDir config;
  test::FakeMercadoPago mp;
  test::FakeDashboard dashboard;
};

// Every condition here must block. Ready and Unknown, tested below, must not.
const PrinterCondition kFaults[] = {PrinterCondition::NoPrinter, PrinterCondition::Off,
                                    PrinterCondition::NoPaper, PrinterCondition::Paused,
                                    PrinterCondition::Error};

TEST_F(PrinterReadinessTest, APrinterThatCannotPrintBlocksEveryWayToPayOrPrint) {
  // Each fault is tried free and at 150 cents, with each method and with none: 5 × 2 × 4 = 40
  // checkouts and 10 redemptions, all refused.
  for (PrinterCondition fault : kFaults) {
    printer.setStatus(fault);
    app().printer.useQueries(printer.queries());  // forget the cached answer
    for (std::int64_t price : {0, 150}) {
      configure(price);
      for (const char* method : {"pix", "card", "voucher", ""}) {
        std::string body = std::string(R"({"pages":3,"copies":2,"method":")") + method + "\"}";
        EXPECT_EQ(call("/api/checkout", body).body,
                  "{\"action\":\"blocked\",\"message\":\"A impressora não está pronta. Chame o "
                  "atendente.\"}\n")
            << printerStateWords(fault) << " " << price << " " << method;
      }
      EXPECT_EQ(call("/api/voucher/redeem", R"({"code":"ABCDE-12345","pages":3,"copies":2})").body,
                "{\"error\":\"A impressora não está pronta. Chame o atendente.\"}\n");
    }
  }
  // The printer check must come first: a request reaching the payment fake or the dashboard would
  // mean money moved for a print that cannot happen.
  EXPECT_TRUE(mp.requests().empty()) << "no charge or order was opened";
  EXPECT_TRUE(dashboard.requests().empty()) << "no voucher was touched";
  EXPECT_EQ(dashboard.voucherBalance("ABCDE-12345"), 2000);
  // app().mu guards the payments map while it is read.
  std::lock_guard<std::mutex> lock(app().mu);
  EXPECT_TRUE(app().payments.empty());
}

TEST_F(PrinterReadinessTest, AReadyOrUnknownPrinterLetsTheCustomerPay) {
  // Unknown is let through like Ready, so a printer whose state cannot be read does not stop
  // sales.
  for (PrinterCondition condition : {PrinterCondition::Ready, PrinterCondition::Unknown}) {
    printer.setStatus(condition);
    app().printer.useQueries(printer.queries());
    // At 0 cents checkout goes straight to printing; at 150 it asks for payment.
    configure(0);
    EXPECT_EQ(post("/api/checkout", R"({"pages":3,"copies":2})")["action"], "print");
    configure(150);
    EXPECT_EQ(post("/api/checkout", R"({"pages":3,"copies":2,"method":"pix"})")["action"], "pay");
    // Each round takes 150 cents from the 2000-cent voucher, so the balance covers both rounds.
    EXPECT_EQ(
        post("/api/voucher/redeem", R"({"code":"ABCDE-12345","pages":1,"copies":1})")["status"],
        "approved");
  }
}

TEST_F(PrinterReadinessTest, TheStateTellsTheScreenWhetherThePrinterCanPrint) {
  OrderedJson state = post("/api/state");
  EXPECT_EQ(state["printerReady"], true);
  std::string keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys += it.key() + " ";
  // Compared as one string, the keys must be exactly these five, in sorted order.
  EXPECT_EQ(keys, "pinSet pixReady printerReady settings version ");
  printer.setStatus(PrinterCondition::Off);
  app().printer.useQueries(printer.queries());
  EXPECT_EQ(post("/api/state")["printerReady"], false);
}

TEST_F(PrinterReadinessTest, TheCheckRouteAnswersTheSpoolersWord) {
  // The three limits are shortened so the checks return quickly.
  app().printer.useLimits(std::chrono::milliseconds(300), std::chrono::seconds(2),
                          std::chrono::milliseconds(10));
  std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(app().now().time_since_epoch()).count();
  // A time 1.5 s in the past is sent in milliseconds. The spooler is asked in whole seconds, so
  // for nowMs = 10000500 the query uses 9999.
  EXPECT_EQ(call("/api/print/check", R"({"since":)" + std::to_string(nowMs - 1500) + "}").body,
            "{\"printed\":true}\n");
  EXPECT_EQ(printer.lastSince(), (nowMs - 1500) / 1000) << "milliseconds become whole seconds";

  // For n below 2 the listing shows a ready printer, and from 2 on it shows no paper with the job
  // still waiting, so the check ends unprinted with the paper message.
  printer.setJobs([](int n) {
    return FakePrinter::listing(n < 2 ? PrinterCondition::Ready : PrinterCondition::NoPaper,
                                {JobCondition::Waiting});
  });
  // No time, or one far off: the last two minutes count.
  for (const char* body : {"{}", R"({"since":1})", R"({"since":99999999999999})"}) {
    EXPECT_EQ(call("/api/print/check", body).body,
              "{\"message\":\"A impressora está sem papel.\",\"printed\":false}\n")
        << body;
    std::int64_t since = printer.lastSince();
    // A missing, ancient or future time is replaced by one about two minutes back. The bounds
    // allow 121 s before and 60 s after the test's clock reading.
    EXPECT_GE(since, nowMs / 1000 - 121) << body;
    EXPECT_LE(since, nowMs / 1000 + 60) << body;
  }
}

TEST_F(PrinterReadinessTest, StaffSeeThePrintersStateAndTheLastFailedPrint) {
  OrderedJson info = adminInfo(app());
  EXPECT_EQ(info["printerState"], "pronta");
  EXPECT_EQ(info["printFailure"], "");

  // With the printer paused and a job waiting, checkPrint(0) fails. The admin info then shows the
  // state word and the failure message followed by a parenthesised detail.
  printer.setJobs(
      [](int) { return FakePrinter::listing(PrinterCondition::Paused, {JobCondition::Waiting}); });
  printer.setStatus(PrinterCondition::Paused);
  EXPECT_FALSE(app().printer.checkPrint(0).printed);
  info = adminInfo(app());
  EXPECT_EQ(info["printerState"], "pausada");
  std::string failure = info["printFailure"];
  EXPECT_EQ(failure.rfind("A impressora está pausada. (", 0), 0u) << failure;
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "a map answer: keys in order";
}

}  // namespace
}  // namespace tamsel
