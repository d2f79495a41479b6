// Voucher redemptions and refunds over real HTTP, on both databases.
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "server/dashboard/dashboard_fixture.h"

namespace tamsel::test {
namespace {

using nlohmann::json;

// Fixture that, before each test, pairs the base fixture's kiosk (store_, secret_) with a shop and
// gives that shop one voucher of 1000 cents with a fixed code. Each test body then starts from
// that voucher at a full balance.
class VoucherLedgerTest : public DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    shop_ = pairedShop(store_, secret_);
    // Given an explicit code, createVoucher returns it as its value; the assertion checks that the
    // code was kept exactly as passed.
    code_ = server::createVoucher(service_->db(), shop_, 1000, "ABCDE-FGHJK", 1).value;
    ASSERT_EQ(code_, "ABCDE-FGHJK");
  }

  // Sends a redeem action through voucher() and parses the answer leniently: with allow_exceptions
  // set to false, a body that is not JSON gives a discarded value instead of an exception from
  // parse. `status`, when given, receives the HTTP status.
  json redeem(const std::string& code, std::int64_t cents, const std::string& ref,
              const std::string& store, const std::string& secret, long* status = nullptr) {
    HttpResult r = voucher({{"action", "redeem"},
                            {"code", code},
                            {"amountCents", cents},
                            {"ref", ref},
                            {"storeCode", store},
                            {"secret", secret}});
    if (status) *status = r.status;
    return json::parse(r.body, nullptr, false);
  }
  json redeem(const std::string& code, std::int64_t cents, const std::string& ref) {
    return redeem(code, cents, ref, store_, secret_);
  }
  // A refund names only the reference and the kiosk, never the voucher code, so the ledger must
  // find the redemption from the reference alone.
  json refund(const std::string& ref, const std::string& store, const std::string& secret) {
    return json::parse(
        voucher({{"action", "refund"}, {"ref", ref}, {"storeCode", store}, {"secret", secret}})
            .body,
        nullptr, false);
  }
  // Reads the balance straight from the database, not over HTTP. A lookup that yields no value
  // returns -1, which no real balance can equal because negative amounts are refused.
  std::int64_t balance(const std::string& code) {
    std::string error;
    return server::voucherBalance(service_->db(), shop_, code, &error).value_or(-1);
  }

  std::string shop_;
  std::string code_;
  // A second kiosk, unknown to the server until a test syncs or pairs it.
  const std::string otherStore_ = "BBBB-CCCC";
  const std::string otherSecret_ = "another-kiosk-secret-0123";
};

TEST_P(VoucherLedgerTest, RedemptionTakesTheAmountOrRefusesWithTheReason) {
  // 1000 - 300 leaves 700, and the code matched even though it was typed in lower case.
  json ok = redeem("abcde-fghjk", 300, "ref-1");  // typed in lower case
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["balanceCents"], 700);
  EXPECT_EQ(balance(code_), 700);

  long status = 0;
  // 701 is one cent more than the 700 left, so the request is refused and the balance stays 700.
  json poor = redeem(code_, 701, "ref-2", store_, secret_, &status);
  EXPECT_EQ(poor["ok"], false);
  EXPECT_EQ(poor["error"], "Saldo insuficiente.");
  EXPECT_EQ(balance(code_), 700);

  // Each of these is unknown: a different code, a code one character short, and two strings shaped
  // like SQL. Each gets its own reference so that no refusal comes from a reused reference. The
  // balance check afterwards shows that none of them changed the stored balance.
  for (const std::string& unknown :
       {std::string("ZZZZZ-ZZZZZ"), std::string("ABCDE-FGHJ"), std::string("' OR '1'='1"),
        std::string("ABCDE-FGHJK'; UPDATE vouchers SET balance_cents = 99999; --")}) {
    json missing = redeem(unknown, 1, "ref-x-" + unknown);
    EXPECT_EQ(missing["ok"], false) << unknown;
    EXPECT_EQ(missing["error"], "Voucher não encontrado.") << unknown;
  }
  EXPECT_EQ(balance(code_), 700);
  // Taking all that is left is allowed; a zero amount too.
  EXPECT_EQ(redeem(code_, 700, "ref-3")["balanceCents"], 0);
  // Zero is accepted even on an empty voucher and leaves it at zero.
  EXPECT_EQ(redeem(code_, 0, "ref-4")["balanceCents"], 0);
}

TEST_P(VoucherLedgerTest, TheSameReferenceTwiceIsOneRedemption) {
  json first = redeem(code_, 300, "ref-1");
  // A repeat of the same reference answers ok with the first result and takes nothing more, so 700
  // stays 700 rather than becoming 400.
  json again = redeem(code_, 300, "ref-1");
  EXPECT_EQ(first["balanceCents"], 700);
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["balanceCents"], 700);
  EXPECT_EQ(balance(code_), 700);
  // Another kiosk cannot claim the reference.
  pairedShop(otherStore_, otherSecret_);
  // The second kiosk is paired first, so its refusal comes from the reference already belonging to
  // the first kiosk, not from it being unauthorised.
  json foreign = redeem(code_, 300, "ref-1", otherStore_, otherSecret_);
  EXPECT_EQ(foreign["ok"], false);
  EXPECT_EQ(balance(code_), 700);
}

TEST_P(VoucherLedgerTest, ARefundHappensOnceAndOnlyForThisKiosksRedemption) {
  ASSERT_EQ(redeem(code_, 300, "ref-1")["ok"], true);
  // Another kiosk of the same shop cannot refund it: answered ok, nothing changes.
  ASSERT_EQ(sync(syncBody(otherStore_, otherSecret_)).status, 200);
  ASSERT_EQ(server::pairKiosk(service_->db(), shop_, otherStore_, pairingCode(otherSecret_)).error,
            "");
  json foreign = refund("ref-1", otherStore_, otherSecret_);
  // The answer is ok, yet the balance stays 700: another kiosk's refund does nothing.
  EXPECT_EQ(foreign["ok"], true);
  EXPECT_EQ(balance(code_), 700);

  json back = refund("ref-1", store_, secret_);
  EXPECT_EQ(back["ok"], true);
  EXPECT_EQ(back["balanceCents"], 1000);
  // A second refund of the same reference also answers ok but gives nothing back, so the balance
  // stays 1000 and does not reach 1300.
  EXPECT_EQ(refund("ref-1", store_, secret_)["ok"], true);
  EXPECT_EQ(balance(code_), 1000);

  // Refunding a reference that was never redeemed answers ok and changes nothing, even when the
  // reference contains quote and comment characters.
  json unknown = refund("never-redeemed'; --", store_, secret_);
  EXPECT_EQ(unknown["ok"], true);
  EXPECT_EQ(balance(code_), 1000);
}

TEST_P(VoucherLedgerTest, AVoidBeforeItsRedemptionKeepsTheBalanceWhole) {
  // A void that arrives first is recorded against the reference, so the late redemption with that
  // reference is refused with 409.
  json voided = refund("ref-late", store_, secret_);
  EXPECT_EQ(voided["ok"], true);
  long status = 0;
  json late = redeem(code_, 300, "ref-late", store_, secret_, &status);
  EXPECT_EQ(late["ok"], false);
  EXPECT_EQ(late["error"], "Referência já usada.");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(balance(code_), 1000);
  // Voided again, and redeemed again: still nothing taken.
  EXPECT_EQ(refund("ref-late", store_, secret_)["ok"], true);
  EXPECT_EQ(redeem(code_, 300, "ref-late")["error"], "Referência já usada.");
  EXPECT_EQ(balance(code_), 1000);
  // Other references redeem as before.
  EXPECT_EQ(redeem(code_, 300, "ref-other")["balanceCents"], 700);
}

TEST_P(VoucherLedgerTest, ARedemptionThenItsVoidKeepsTheBalanceWhole) {
  EXPECT_EQ(redeem(code_, 300, "ref-1")["balanceCents"], 700);
  EXPECT_EQ(refund("ref-1", store_, secret_)["balanceCents"], 1000);
  // The kiosk's redemption arriving again after its void takes nothing.
  json again = redeem(code_, 300, "ref-1");
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["error"], "Referência já usada.");
  EXPECT_EQ(balance(code_), 1000);
}

// A redemption and its void sent at the same moment, many times: whichever the ledger sees
// first, the balance ends whole.
TEST_P(VoucherLedgerTest, ARedemptionRacingItsVoidLeavesTheBalanceWhole) {
  constexpr int kPairs = 8;  // 16 requests at once, below the failure limit's 20 places
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kPairs; ++i) {
    std::string ref = "ref-race-" + std::to_string(i);
    // ref is captured by value because the loop's string is destroyed at the end of each
    // iteration, while the threads may still be running. Everything else is captured by reference
    // and outlives the joins.
    threads.emplace_back([&, ref] {
      json r = redeem(code_, 50, ref);
      // If the void wins the race, the redemption is refused as a used reference, which is an
      // accepted result. Any other refusal counts as a failure.
      if (r["ok"] != true && r["error"] != "Referência já usada.") {
        ++failures;
        ADD_FAILURE() << r.dump();
      }
    });
    threads.emplace_back([&, ref] {
      json r = refund(ref, store_, secret_);
      // A refund answers ok whether it comes before or after its redemption.
      if (r["ok"] != true) {
        ++failures;
        ADD_FAILURE() << r.dump();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each pair either took 50 and gave it back, or took nothing, so the balance ends at 1000.
  EXPECT_EQ(balance(code_), 1000);
}

TEST_P(VoucherLedgerTest, AmountsOfTheWrongTypeOrOutOfBoundsAreRefusedAtTheDoor) {
  // Each value is refused before the ledger is reached: a string, a fraction, a negative, one
  // above the largest voucher of 1000000000 cents, a far larger integer, a boolean and an array.
  for (const json& amount : {json("300"), json(1.5), json(-1), json(1000000001),
                             json(1000000000000000), json(true), json::array({300})}) {
    HttpResult r = voucher({{"action", "redeem"},
                            {"code", code_},
                            {"amountCents", amount},
                            {"ref", "ref-" + amount.dump()},
                            {"storeCode", store_},
                            {"secret", secret_}});
    EXPECT_EQ(r.status, 400) << amount;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), "Pedido inválido.") << amount;
  }
  EXPECT_EQ(balance(code_), 1000);
  // 1000000000 cents is the largest value a voucher can be created with, and one cent more is
  // refused; a single redemption of the whole amount then empties it.
  EXPECT_EQ(server::createVoucher(service_->db(), shop_, 1000000000, "BBBBB-CCCCC", 1).error, "");
  EXPECT_NE(server::createVoucher(service_->db(), shop_, 1000000001, "BBBBB-DDDDD", 1).error, "");
  EXPECT_EQ(redeem("BBBBB-CCCCC", 1000000000, "ref-all")["balanceCents"], 0);
}

TEST_P(VoucherLedgerTest, WrongSecretsUnknownKiosksAndUnpairedKiosksAreRefused) {
  long status = 0;
  // A wrong secret for a known kiosk and a store code that was never seen give the same 401
  // answer.
  json wrong = redeem(code_, 100, "ref-1", store_, secret_ + "x", &status);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(wrong["error"], "Quiosque não autorizado.");
  EXPECT_EQ(redeem(code_, 100, "ref-2", "CCCC-DDDD", secret_)["error"], "Quiosque não autorizado.");
  EXPECT_EQ(refund("ref-1", store_, secret_ + "x")["ok"], false);
  // The second kiosk is now known through sync but is not paired with any shop, which gets its own
  // refusal message.
  ASSERT_EQ(sync(syncBody(otherStore_, otherSecret_)).status, 200);
  json unpaired = redeem(code_, 100, "ref-3", otherStore_, otherSecret_);
  EXPECT_EQ(unpaired["ok"], false);
  EXPECT_EQ(unpaired["error"], "Este quiosque ainda não está vinculado a uma loja.");
  EXPECT_EQ(balance(code_), 1000);
  HttpResult bad = voucher({{"action", "sell"}, {"storeCode", store_}, {"secret", secret_}});
  // An unknown action still answers with a JSON body. This parse uses the default throwing form,
  // so a body that is not JSON would end the test with an exception.
  EXPECT_EQ(json::parse(bad.body)["ok"], false);
}

// Redemptions racing for one balance: each either takes its amount or is refused, never both.
TEST_P(VoucherLedgerTest, ConcurrentRedemptionsNeverOverdraw) {
  constexpr int kRequests = 16;
  std::atomic<int> approved{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      // 16 requests of 150 cents ask for 2400 against 1000. Only floor(1000 / 150) = 6 can
      // succeed, leaving 1000 - 900 = 100. A request is counted as refused only if it failed for
      // insufficient balance, so any other error leaves the two counts short of 16.
      json r = redeem(code_, 150, "ref-race-" + std::to_string(i));
      if (r["ok"] == true) ++approved;
      if (r["ok"] == false && r["error"] == "Saldo insuficiente.") ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(approved.load(), 6);  // 6 × 150 = 900 of 1000
  EXPECT_EQ(refused.load(), kRequests - 6);
  EXPECT_EQ(balance(code_), 100);
}

TEST_P(VoucherLedgerTest, DrawnCodesUseOnlyTheKeypadsCharacters) {
  // 31 allowed characters: A–H (8), J and K (2), M and N (2), P–Z (11), and 2–9 (8).
  std::regex shape("[A-HJKMNP-Z2-9]{5}-[A-HJKMNP-Z2-9]{5}");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    // An empty code asks createVoucher to draw one. After 200 draws every allowed character should
    // have turned up at least once, and each drawn code must redeem.
    std::string code = server::createVoucher(service_->db(), shop_, 100, "", 1).value;
    ASSERT_TRUE(std::regex_match(code, shape)) << code;
    seen.insert(code.begin(), code.end());
    EXPECT_EQ(redeem(code, 1, "draw-" + std::to_string(i))["ok"], true);
  }
  EXPECT_EQ(seen.size(), 32u);  // all 31 characters and the dash
}

TEST_P(VoucherLedgerTest, GuessingCodesIsRateLimited) {
  server::DashboardOptions options;
  options.failuresPerWindow = 3;
  // start restarts the dashboard with the smaller limit, so the shop and the voucher are created
  // again on the new service.
  start(options);
  shop_ = pairedShop(store_, secret_);
  code_ = server::createVoucher(service_->db(), shop_, 1000, "", 1).value;
  for (const char* guess : {"AAAAA-AAAAA", "BBBBB-BBBBB", "CCCCC-CCCCC"}) {
    // Three unknown codes use up the limit of three failures.
    EXPECT_EQ(redeem(guess, 1, std::string("g-") + guess)["error"], "Voucher não encontrado.");
  }
  long status = 0;
  // Even the right code is now refused with 429 and the balance stays whole, so the limit is
  // checked before the voucher is looked up.
  json blocked = redeem(code_, 1, "g-right", store_, secret_, &status);
  EXPECT_EQ(status, 429);
  EXPECT_EQ(blocked["ok"], false);
  EXPECT_EQ(balance(code_), 1000);
}

// Each guess takes its place in the limit before the ledger is asked: guesses sent all at once
// cannot all pass a limit that none of them has reached yet.
TEST_P(VoucherLedgerTest, GuessesSentAllAtOnceStillStopAtTheLimit) {
  server::DashboardOptions options;
  options.failuresPerWindow = 3;
  start(options);
  shop_ = pairedShop(store_, secret_);
  constexpr int kGuesses = 24;
  std::atomic<int> unknown{0};
  std::atomic<int> limited{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) {
    threads.emplace_back([&, i] {
      long status = 0;
      // Index i picks the last character from a string of 24 characters, so kGuesses must not
      // exceed 24. Each guess is a distinct unknown code.
      json r = redeem("AAAAA-AAAA" + std::string(1, "ABCDEFGHJKMNPQRSTUVWXYZ2"[i]), 1,
                      "guess-" + std::to_string(i), store_, secret_, &status);
      if (r["error"] == "Voucher não encontrado.") ++unknown;
      if (status == 429) ++limited;
    });
  }
  for (auto& t : threads) t.join();
  // With a limit of 3, exactly three guesses reach the ledger and the other 21 get 429.
  EXPECT_EQ(unknown.load(), 3);
  EXPECT_EQ(limited.load(), kGuesses - 3);
}

// Runs every test above once against SQLite and once against PostgreSQL, with backendName naming
// each run.
INSTANTIATE_TEST_SUITE_P(Backends, VoucherLedgerTest,
                         testing::Values(Backend::sqlite, Backend::postgres), backendName);

}  // namespace
}  // namespace tamsel::test
