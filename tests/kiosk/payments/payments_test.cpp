/*
 * Tests the kiosk's payment endpoints end to end against a fake Mercado Pago: which methods are
 * offered, checkout pricing and blocking, PIX and card charges, their polling, expiry and
 * cancellation, idempotent card orders after a lost answer, and the readiness report.
 * `PaymentsTest` starts a kiosk with one uploaded item, points the client at the fake and replaces
 * the kiosk's monotonic clock with a field the tests advance, so the 300-second payment deadline
 * passes instantly. `configure` writes price, payer email, terminal and sealed token into the
 * store before each scenario. `AbandonedPixTest` shortens the cancel-retry interval and drives
 * time through an atomic offset, because retries run on another thread and keep going after the
 * screen has given up.
 */
#include "payments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "encoding.h"
#include "fakes/fake_mercado_pago.h"
#include "mercado_pago.h"
#include "print_jobs.h"
#include "support/kiosk_fixture.h"
#include "support/upload_client.h"
#include "token.h"

namespace tamsel {
namespace {

using test::FakeMercadoPago;
using test::HttpResult;

// A kiosk with one item in the visit, a sealed token, and Mercado Pago replaced by the fake.
class PaymentsTest : public test::KioskFixture {
 protected:
  // The variable is set before the base fixture starts the kiosk so it points at this test's
  // temporary directory. The base URL and the clock are replaced after that start.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    KioskFixture::SetUp();
    setMercadoPagoBaseForTests(mp.baseUrl());
    // The lambda reads `clock` through `this` on every call, so `clock += ...` in a test moves the
    // kiosk's time.
    app().monotonicNow = [this] { return clock; };
    ASSERT_EQ(test::postFile(url("/api/local/add"), "doc.pdf", "application/pdf", test::kTinyPdf,
                             app().key)
                  .status,
              200);
  }
  // The variable is unset only after the kiosk has been torn down.
  void TearDown() override {
    KioskFixture::TearDown();
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Without a token the sealed token is stored as empty. All four settings are written in a single
  // update.
  void configure(std::int64_t price, const std::string& email, const std::string& terminal,
                 bool withToken = true) {
    std::string sealed = withToken ? sealToken(kToken).sealed : "";
    app().store.Update([&](State& s) {
      s.Settings.PricePerPageCents = price;
      s.Settings.PayerEmail = email;
      s.PointTerminal = terminal;
      s.SealedToken = sealed;
    });
  }
  // Fails the test on a non-200 answer but still parses the body; it dereferences the parse result
  // without checking it.
  OrderedJson post(const std::string& path, const std::string& body = "{}") {
    HttpResult r = call(path, body);
    EXPECT_EQ(r.status, 200) << path;
    return *parseJSON(r.body, true);
  }
  // Posts with the id in the query and returns the `status` field of the answer.
  std::string status(const std::string& route, const std::string& id) {
    return post(route + "?id=" + id)["status"].get<std::string>();
  }
  // Reads the kiosk's registered payments under its mutex; an id that was never registered counts
  // as unpaid.
  bool isPaid(const std::string& ref) {
    std::lock_guard<std::mutex> lock(app().mu);
    auto it = app().payments.find(ref);
    return it != app().payments.end() && it->second->paid;
  }
  std::size_t registered() {
    std::lock_guard<std::mutex> lock(app().mu);
    return app().payments.size();
  }
  // Counts fake requests with this method whose path contains `pathPart`; each comparison adds 0
  // or 1.
  std::size_t requestsTo(const std::string& method, const std::string& pathPart) {
    std::size_t n = 0;
    for (const auto& r : mp.requests())
      n += r.method == method && r.path.find(pathPart) != std::string::npos;
    return n;
  }

  // Sealed by `configure`; checks compare the Authorization header sent to the fake against it.
  static constexpr char kToken[] =
      "APP_USR-0000000000000000-000000-00000000000000000000000000000000-1";
  test::TempDir config;
  FakeMercadoPago mp;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
};

// As the cases show, card needs a terminal and a token, PIX needs a token and an email with '@',
// and voucher is always offered.
TEST_F(PaymentsTest, MethodsFollowWhatIsSetUp) {
  const std::tuple<std::string, std::string, bool, const char*> cases[] = {
      {"", "", false, R"({"card":false,"pix":false,"voucher":true})"},
      {"loja@example.com", "", false, R"({"card":false,"pix":false,"voucher":true})"},
      {"sem-arroba", "T1", true, R"({"card":true,"pix":false,"voucher":true})"},
      {"loja@example.com", "", true, R"({"card":false,"pix":true,"voucher":true})"},
      {"loja@example.com", "T1", true, R"({"card":true,"pix":true,"voucher":true})"},
  };
  for (const auto& [email, terminal, token, expected] : cases) {
    configure(150, email, terminal, token);
    EXPECT_EQ(call("/api/methods").body, std::string(expected) + "\n") << email << terminal;
  }
}

// The bodies cover pages 0, copies 0, copies 11 (above maxCopies 10), invalid JSON, an empty body,
// and 6666667 × 150 = 1000000050 cents. After the reset no item is left, so even a valid order is
// blocked. Nothing is registered and the provider is never called.
TEST_F(PaymentsTest, NothingToPrintIsBlocked) {
  configure(150, "loja@example.com", "", true);
  const char* bodies[] = {R"({"pages":0,"copies":1})",
                          R"({"pages":1,"copies":0})",
                          R"({"pages":1,"copies":11})",
                          "not json",
                          "",
                          R"({"pages":6666667,"copies":1})"};  // above R$ 10.000.000,00
  for (const char* body : bodies) {
    EXPECT_EQ(call("/api/checkout", std::string(body)).body,
              "{\"action\":\"blocked\",\"message\":\"Nada para imprimir.\"}\n")
        << body;
  }
  call("/api/reset");
  EXPECT_EQ(post("/api/checkout", R"({"pages":1,"copies":1})")["action"], "blocked");
  EXPECT_EQ(registered(), 0u);
  EXPECT_TRUE(mp.requests().empty());
}

// With a price of 0 every method word, including none, goes straight to printing without any
// provider call.
TEST_F(PaymentsTest, FreePrintingOpensNoPayment) {
  configure(0, "loja@example.com", "T1", true);
  for (const char* method : {"pix", "card", "voucher", ""}) {
    std::string body = std::string(R"({"pages":3,"copies":10,"method":")") + method + "\"}";
    EXPECT_EQ(call("/api/checkout", body).body, "{\"action\":\"print\"}\n");
  }
  EXPECT_EQ(registered(), 0u);
  EXPECT_TRUE(mp.requests().empty());
}

// The keys match regardless of case. 3 pages × 2 copies × 150 = 900 cents, sent as 9.0 reais with
// a description counting 6 pages. The payment turns paid only once a poll sees it approved.
TEST_F(PaymentsTest, PixChargeIsPricedDescribedAndFollowedToApproval) {
  configure(150, "loja@example.com", "", true);
  OrderedJson pay = post("/api/checkout", R"({"Pages":3,"COPIES":2})");
  ASSERT_EQ(pay["action"], "pay") << pay.dump();
  EXPECT_EQ(pay["amountCents"], 900);
  EXPECT_EQ(pay["seconds"], 300);
  std::string id = pay["id"];
  test::MpRequest created = mp.lastRequest();
  EXPECT_EQ(created.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(created.json()["transaction_amount"].dump(), "9.0");
  EXPECT_EQ(created.json()["description"], "Estação de Impressão – 6 página(s)");
  EXPECT_EQ(pay["copyPaste"], mp.payment(std::stoll(id)).qrCode);
  // `rfind` with position 0 only matches at the start, so this checks that the SVG text begins
  // with "<svg".
  EXPECT_EQ(pay["svg"].get<std::string>().rfind("<svg", 0), 0u);
  EXPECT_EQ(status("/api/pay/status", id), "pending");
  EXPECT_FALSE(isPaid(id));
  mp.approvePayment(std::stoll(id));
  EXPECT_EQ(status("/api/pay/status", id), "approved");
  EXPECT_TRUE(isPaid(id));
}

// Only the exact word "card" selects the terminal, so "Card", "debit" and "PIX" all open a PIX
// charge and no order is posted.
TEST_F(PaymentsTest, AnyOtherMethodWordMeansPix) {
  configure(100, "loja@example.com", "T1", true);
  for (const char* method : {"Card", "debit", "PIX"}) {
    OrderedJson r =
        post("/api/checkout", std::string(R"({"pages":1,"copies":1,"method":")") + method + "\"}");
    EXPECT_EQ(r["action"], "pay") << method;
  }
  EXPECT_EQ(requestsTo("POST", "orders"), 0u);
}

// A voucher checkout needs neither token nor email; it only returns the price and registers
// nothing.
TEST_F(PaymentsTest, VoucherOnlyPricesTheOrder) {
  configure(150, "", "", false);
  EXPECT_EQ(call("/api/checkout", R"({"pages":3,"copies":2,"method":"voucher"})").body,
            "{\"action\":\"voucher\",\"amountCents\":900}\n");
  EXPECT_EQ(registered(), 0u);
}

struct SplitCase {
  std::int64_t colour;
  std::int64_t gray;  // kOnePrice: none set
  const char* body;   // a voucher checkout
  const char* answer;
};

// Colour pages at the colour price, the others at the black-and-white price, for every copy.
TEST_F(PaymentsTest, TwoPricesChargeColourAndBlackAndWhitePagesApart) {
  // For example, 3 colour × 200 + 2 other × 50 = 700, doubled for two copies to 1400. With no
  // `colorPages` all 5 pages are charged at 200, giving 1000. With a gray price of 0, colour pages
  // 0 and 3 copies the total is 0, so it prints. Colour 0 and 1 colour page leaves 4 × 50 = 200.
  const SplitCase cases[] = {
      {200, 50, R"({"pages":5,"colorPages":3,"copies":1})", R"("amountCents":700)"},
      {200, 50, R"({"pages":5,"colorPages":3,"copies":2})", R"("amountCents":1400)"},
      {200, 50, R"({"pages":5,"colorPages":0,"copies":2})", R"("amountCents":500)"},
      // A screen that does not tell pays every page as colour.
      {200, 50, R"({"pages":5,"copies":1})", R"("amountCents":1000)"},
      // One price: absent, or equal to the colour price.
      {200, kOnePrice, R"({"pages":5,"colorPages":0,"copies":1})", R"("amountCents":1000)"},
      {200, 200, R"({"pages":5,"colorPages":0,"copies":1})", R"("amountCents":1000)"},
      // Free black and white is a real price.
      {200, 0, R"({"pages":5,"colorPages":2,"copies":1})", R"("amountCents":400)"},
      {200, 0, R"({"pages":5,"colorPages":0,"copies":3})", R"("action":"print")"},
      {0, 50, R"({"pages":5,"colorPages":5,"copies":1})", R"("action":"print")"},
      {0, 50, R"({"pages":5,"colorPages":1,"copies":1})", R"("amountCents":200)"},
      // More colour pages than pages, or fewer than none, is no order.
      {200, 50, R"({"pages":5,"colorPages":6,"copies":1})", "Nada para imprimir."},
      {200, 50, R"({"pages":5,"colorPages":-1,"copies":1})", "Nada para imprimir."},
      {200, 50, R"({"pages":5,"colorPages":-2,"copies":1})", "Nada para imprimir."},
  };
  for (const SplitCase& c : cases) {
    configure(c.colour, "", "", false);
    app().store.Update([&](State& s) { s.Settings.GrayPricePerPageCents = c.gray; });
    // Puts the method key just after the opening brace so the body stays valid JSON and takes the
    // voucher path, with no provider call.
    std::string body = std::string(c.body).insert(1, R"("method":"voucher",)");
    std::string got = call("/api/checkout", body).body;
    EXPECT_NE(got.find(c.answer), std::string::npos)
        << c.colour << "/" << c.gray << " " << c.body << " -> " << got;
  }
  EXPECT_EQ(registered(), 0u);
}

// 3 × 200 + 2 × 50 = 700 per copy, times 2 copies = 1400 cents, sent as 14.0. The description
// counts 5 × 2 = 10 pages.
TEST_F(PaymentsTest, APixChargeOfTwoPricesAsksForTheSplitAmount) {
  configure(200, "loja@example.com", "", true);
  app().store.Update([](State& s) { s.Settings.GrayPricePerPageCents = 50; });
  OrderedJson pay = post("/api/checkout", R"({"pages":5,"colorPages":3,"copies":2})");
  ASSERT_EQ(pay["action"], "pay") << pay.dump();
  EXPECT_EQ(pay["amountCents"], 1400);
  EXPECT_EQ(mp.lastRequest().json()["transaction_amount"].dump(), "14.0");
  EXPECT_EQ(mp.lastRequest().json()["description"], "Estação de Impressão – 10 página(s)");
}

// Each unconfigured method is refused with its own message before any provider request, and
// nothing is registered.
TEST_F(PaymentsTest, MethodsNotSetUpAreBlockedWithoutCallingTheProvider) {
  const std::tuple<std::string, std::string, bool, std::string, const char*> cases[] = {
      {"loja@example.com", "", true, "card",
       "A maquininha ainda não foi configurada. Peça ajuda a um atendente."},
      {"loja@example.com", "T1", false, "card",
       "A maquininha ainda não foi configurada. Peça ajuda a um atendente."},
      {"sem-arroba", "", true, "pix",
       "O pagamento por Pix ainda não foi configurado. Peça ajuda a um atendente."},
      {"loja@example.com", "", false, "",
       "O pagamento por Pix ainda não foi configurado. Peça ajuda a um atendente."},
  };
  for (const auto& [email, terminal, token, method, message] : cases) {
    configure(150, email, terminal, token);
    OrderedJson r = post("/api/checkout", R"({"pages":1,"copies":1,"method":")" + method + "\"}");
    EXPECT_EQ(r["action"], "blocked");
    EXPECT_EQ(r["message"], message);
  }
  EXPECT_TRUE(mp.requests().empty());
  EXPECT_EQ(registered(), 0u);
}

// A refused creation becomes `payError` with a non-empty message and leaves no registered payment.
TEST_F(PaymentsTest, ProviderRefusalIsAPayError) {
  configure(150, "loja@example.com", "", true);
  mp.failNext(test::MpFault::BadRequestMessage);
  OrderedJson r = post("/api/checkout", R"({"pages":1,"copies":1})");
  EXPECT_EQ(r["action"], "payError");
  EXPECT_NE(r["message"].get<std::string>(), "");
  EXPECT_EQ(registered(), 0u);
}

// Before the deadline an unknown provider status reads as pending and no cancel is sent. At 301 s,
// past the 300-second deadline, the same poll sends exactly one cancel and answers expired.
TEST_F(PaymentsTest, PixPastItsDeadlineIsCancelledAndExpires) {
  configure(150, "loja@example.com", "", true);
  std::string id = post("/api/checkout", R"({"pages":1,"copies":1})")["id"];
  mp.setPaymentStatus(std::stoll(id), "authorized", "");  // outside the table: still pending
  EXPECT_EQ(status("/api/pay/status", id), "pending");
  EXPECT_EQ(requestsTo("PUT", "/v1/payments/"), 0u);
  clock += std::chrono::seconds(301);
  EXPECT_EQ(status("/api/pay/status", id), "expired");
  EXPECT_EQ(requestsTo("PUT", "/v1/payments/" + id), 1u);
  EXPECT_FALSE(isPaid(id));
}

// The queued "pending" answer serves the first read after the deadline while the fake already
// holds the approval, so the approved result must come from a later exchange in the same poll.
TEST_F(PaymentsTest, PixPaidAtTheLastMomentIsNeverLost) {
  configure(150, "loja@example.com", "", true);
  std::string id = post("/api/checkout", R"({"pages":1,"copies":1})")["id"];
  clock += std::chrono::seconds(301);
  // The poll sees "pending", the customer pays, then the cancel goes out: too late to cancel.
  mp.answerNext(200, R"({"id":)" + id + R"(,"status":"pending"})");
  mp.approvePayment(std::stoll(id));
  EXPECT_EQ(status("/api/pay/status", id), "approved");
  EXPECT_TRUE(isPaid(id));
}

// Cancelling a charge that is already approved sends no cancel and keeps it paid. Cancelling a
// pending one sends one PUT and answers cancelled.
TEST_F(PaymentsTest, CancellingAnApprovedPixPrintsInstead) {
  configure(150, "loja@example.com", "", true);
  std::string id = post("/api/checkout", R"({"pages":1,"copies":1})")["id"];
  mp.approvePayment(std::stoll(id));
  EXPECT_EQ(status("/api/pay/cancel", id), "approved");
  EXPECT_EQ(requestsTo("PUT", "/v1/payments/"), 0u);
  EXPECT_TRUE(isPaid(id));
  std::string other = post("/api/checkout", R"({"pages":1,"copies":1})")["id"];
  EXPECT_EQ(status("/api/pay/cancel", other), "cancelled");
  EXPECT_EQ(requestsTo("PUT", "/v1/payments/" + other), 1u);
  EXPECT_FALSE(isPaid(other));
}

// 2 pages × 150 = 300 cents. An order left past its deadline expires unpaid, but one the fake pays
// when it is cancelled ends approved and paid.
TEST_F(PaymentsTest, CardOrderExpiresOrIsPaidOnCancel) {
  configure(150, "", "TERMINAL-1", true);
  OrderedJson first = post("/api/checkout", R"({"pages":2,"copies":1,"method":"card"})");
  ASSERT_EQ(first["action"], "card") << first.dump();
  EXPECT_EQ(first["amountCents"], 300);
  std::string id = first["id"];
  EXPECT_EQ(status("/api/pay/status", id), "pending");
  clock += std::chrono::seconds(301);
  EXPECT_EQ(status("/api/pay/status", id), "expired");
  EXPECT_FALSE(isPaid(id));

  std::string second = post("/api/checkout", R"({"pages":1,"copies":1,"method":"card"})")["id"];
  mp.payOrderOnCancel(second);
  clock += std::chrono::seconds(301);
  EXPECT_EQ(status("/api/pay/status", second), "approved");
  EXPECT_TRUE(isPaid(second));
}

// A kiosk whose screen gave up on a PIX charge while Mercado Pago would not take the cancel.
class AbandonedPixTest : public PaymentsTest {
 protected:
  // Retries are every 100 ms here so the tests finish quickly; the clock starts at `start` and
  // moves only through `offsetMs`.
  void SetUp() override {
    PaymentsTest::SetUp();
    setPixCancelRetryForTests(std::chrono::milliseconds(100));
    configure(150, "loja@example.com", "", true);
    // The retries read the clock on their own thread: it moves atomically here.
    app().monotonicNow = [this] { return start + std::chrono::milliseconds(offsetMs.load()); };
  }
  // Restores the 15-second interval after the kiosk and its retries are gone, so later tests see
  // the normal value.
  void TearDown() override {
    PaymentsTest::TearDown();  // stops the retries before the fake goes
    setPixCancelRetryForTests(std::chrono::seconds(15));
  }
  // Opens a charge of 2 pages × 1 copy and lets the screen give up on it while the status
  // read, the cancel and the read after it all fail. Returns the charge id.
  std::string giveUpWhileTheProviderFails(const std::string& route) {
    // The screen is made to give up: 301 s pass, then the status read, the cancel and the read
    // after it all fail. The route still answers expired (status) or cancelled (cancel).
    std::string id = post("/api/checkout", R"({"pages":2,"copies":1})")["id"];
    offsetMs += 301000;
    mp.failNext(test::MpFault::ServerErrorHtml, 3);  // status read, cancel, read after it
    EXPECT_EQ(status(route, id), route == "/api/pay/status" ? "expired" : "cancelled");
    return id;
  }
  // Polls every 10 ms of real time and gives up after 30 seconds, returning false.
  static bool waitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Atomic because the retry thread reads the clock while the test thread advances it.
  std::atomic<std::int64_t> offsetMs{0};
};

// After giving up through either route, retries keep sending the cancel until the fake shows it
// cancelled. At least 2 PUTs are made (the failed one plus a retry), and no print job is recorded.
TEST_F(AbandonedPixTest, AFailedCancelIsTriedAgainUntilTheChargeIsCancelled) {
  for (const char* route : {"/api/pay/status", "/api/pay/cancel"}) {
    std::string id = giveUpWhileTheProviderFails(route);
    std::int64_t charge = std::stoll(id);
    EXPECT_TRUE(waitUntil([&] { return mp.payment(charge).status == "cancelled"; })) << route;
    EXPECT_GE(requestsTo("PUT", "/v1/payments/" + id), 2u) << route;
    EXPECT_TRUE(app().store.Read().Queue.empty()) << route;
  }
}

// An approval that a retry discovers becomes an unprinted job: success false, 2 × 150 = 300 cents,
// method pix, both ids equal to the charge id, and 2 pages.
TEST_F(AbandonedPixTest, AnApprovalAfterTheScreenGaveUpIsRecordedAsAnUnprintedJob) {
  std::string id = giveUpWhileTheProviderFails("/api/pay/status");
  mp.approvePayment(std::stoll(id));
  ASSERT_TRUE(waitUntil([&] { return !app().store.Read().Queue.empty(); }));
  OrderedJson job = printJobToJSON(app().store.Read().Queue.back());
  EXPECT_EQ(job["success"], false);
  EXPECT_EQ(job["amountCents"], 300);
  EXPECT_EQ(job["paymentMethod"], "pix");
  EXPECT_EQ(job["paymentId"], id);
  EXPECT_EQ(job["pixPaymentId"], id);
  EXPECT_EQ(job["pages"], 2);
  EXPECT_TRUE(isPaid(id));
  // The log line follows the job record.
  EXPECT_TRUE(waitUntil(
      [&] { return test::readFile(data.file("tamsel.log")).find(id) != std::string::npos; }));
  // Consumed: a print report naming it afterwards takes no money again.
  post("/api/print/done", R"({"success":true,"pages":2,"copies":1,"paymentId":")" + id + R"("})");
  // The print report reuses the consumed payment id, and the job it records carries 0 cents.
  EXPECT_EQ(app().store.Read().Queue.back().AmountCents, 0);
}

// The fake fails the next 1000 requests, so every cancel fails. After at least 2 PUTs the clock
// jumps 30 minutes, and the loop waits up to 30 s for a full second with no new request.
TEST_F(AbandonedPixTest, TriesEndWithTheChargesOwnExpiry) {
  std::string id = giveUpWhileTheProviderFails("/api/pay/status");
  mp.failNext(test::MpFault::ServerErrorHtml, 1000);
  ASSERT_TRUE(waitUntil([&] { return requestsTo("PUT", "/v1/payments/" + id) >= 2; }));
  offsetMs += 30 * 60 * 1000;  // Mercado Pago has let the charge expire by now
  // Tries go out every 100 ms while they last: one second without any means they ended.
  bool quiet = false;
  for (int i = 0; i < 30 && !quiet; ++i) {
    std::size_t before = mp.requests().size();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    quiet = mp.requests().size() == before;
  }
  EXPECT_TRUE(quiet) << "the tries went on past the charge's expiry";
}

// With a 500 ms timeout and the answer lost, the first checkout reports `payError` even though the
// fake made the order. Repeating the same order reuses the idempotency key and external reference,
// so it is found rather than made again: 1 order from 2 POSTs.
TEST_F(PaymentsTest, ACardOrderWhoseCreationGotNoAnswerIsMadeOnceOnRetry) {
  configure(150, "", "TERMINAL-1", true);
  setMercadoPagoTimeoutForTests(std::chrono::milliseconds(500));
  mp.failNext(test::MpFault::LostAnswer);
  const std::string order = R"({"pages":2,"copies":1,"method":"card"})";
  OrderedJson lost = post("/api/checkout", order);
  EXPECT_EQ(lost["action"], "payError") << lost.dump();
  setMercadoPagoTimeoutForTests(std::chrono::seconds(10));
  OrderedJson retried = post("/api/checkout", order);
  ASSERT_EQ(retried["action"], "card") << retried.dump();
  EXPECT_EQ(mp.orders().size(), 1u) << "the retry found the order made the first time";
  std::vector<test::MpRequest> creations;
  for (const auto& r : mp.requests())
    if (r.method == "POST" && r.path == "/v1/orders") creations.push_back(r);
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0].header("X-Idempotency-Key"), creations[1].header("X-Idempotency-Key"));
  EXPECT_EQ(creations[0].json()["external_reference"], creations[1].json()["external_reference"]);

  // A different order, or any order after a reset, is a new one.
  OrderedJson other = post("/api/checkout", R"({"pages":2,"copies":2,"method":"card"})");
  EXPECT_EQ(other["action"], "card");
  EXPECT_EQ(mp.orders().size(), 2u);
  mp.failNext(test::MpFault::LostAnswer);
  setMercadoPagoTimeoutForTests(std::chrono::milliseconds(500));
  post("/api/checkout", order);
  setMercadoPagoTimeoutForTests(std::chrono::seconds(10));
  post("/api/reset");
  ASSERT_EQ(
      test::postFile(url("/api/local/add"), "doc.pdf", "application/pdf", test::kTinyPdf, app().key)
          .status,
      200);
  EXPECT_EQ(post("/api/checkout", order)["action"], "card");
  EXPECT_EQ(mp.orders().size(), 4u);
}

// A rejected PIX charge past its deadline and a rejected card order both end as failed, and no
// cancel is sent for either.
TEST_F(PaymentsTest, RefusedPaymentsFailWithoutCancel) {
  configure(150, "loja@example.com", "TERMINAL-1", true);
  std::string pix = post("/api/checkout", R"({"pages":1,"copies":1})")["id"];
  mp.rejectPayment(std::stoll(pix));
  clock += std::chrono::seconds(301);
  EXPECT_EQ(status("/api/pay/status", pix), "failed");
  std::string card = post("/api/checkout", R"({"pages":1,"copies":1,"method":"card"})")["id"];
  mp.rejectOrder(card);
  EXPECT_EQ(status("/api/pay/status", card), "failed");
  EXPECT_EQ(requestsTo("PUT", "/v1/payments/"), 0u);
}

// A server error while polling keeps the charge pending rather than failing it.
TEST_F(PaymentsTest, ProviderSilenceWhilePollingIsPending) {
  configure(150, "loja@example.com", "", true);
  std::string id = post("/api/checkout", R"({"pages":1,"copies":1})")["id"];
  mp.failNext(test::MpFault::ServerErrorHtml);
  EXPECT_EQ(status("/api/pay/status", id), "pending");
}

// Ids the kiosk never registered, including an empty one, are answered locally: unknown on status,
// cancelled on cancel.
TEST_F(PaymentsTest, UnknownIdsAreUnknownAndCancelled) {
  configure(150, "loja@example.com", "", true);
  EXPECT_EQ(status("/api/pay/status", "123"), "unknown");
  EXPECT_EQ(status("/api/pay/cancel", "123"), "cancelled");
  EXPECT_EQ(status("/api/pay/status", ""), "unknown");
  EXPECT_TRUE(mp.requests().empty());
}

// The defaults come first: price 0, 300-second timeout, 10 copies, 20 items. `pinSet` follows a
// non-empty PIN hash. `pixReady` needs an email with '@' and a sealed token that opens, so a
// damaged token or "sem-arroba" turns it off.
TEST_F(PaymentsTest, StateReportsReadinessAndSettings) {
  EXPECT_EQ(call("/api/state").body,
            R"({"pinSet":false,"pixReady":false,"printerReady":true,)"
            R"("settings":{"kioskName":"Estação de Impressão",)"
            R"("idleTimeoutSeconds":90,"maxCopies":10,"maxItems":20,"pricePerPageCents":0,)"
            R"("payerEmail":"","paymentTimeoutSeconds":300,"wifiName":"","wifiPassword":""},)"
            R"("version":"1.0.0"})"
            "\n");
  configure(150, "loja@example.com", "", true);
  app().store.Update([](State& s) { s.PinHash = "x"; });
  OrderedJson st = post("/api/state");
  EXPECT_EQ(st["pinSet"], true);
  EXPECT_EQ(st["pixReady"], true);
  app().store.Update([](State& s) { s.SealedToken = base64Std("damaged"); });
  EXPECT_EQ(post("/api/state")["pixReady"], false);
  configure(150, "sem-arroba", "", true);
  EXPECT_EQ(post("/api/state")["pixReady"], false);
}

}  // namespace
}  // namespace tamsel
