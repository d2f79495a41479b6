/*
 * Tests the admin PIN in its parts: the rule a new PIN must pass, how lock durations read, the
 * PBKDF2-SHA256 hash and its stored "salt:key" base64 form, the lock-out that grows with
 * consecutive failures, and the HTTP routes that set the PIN and unlock or lock the staff window.
 * The pure functions are checked with tables. The route tests run the kiosk with an atomic clock
 * that the test advances, so lock-outs and the ten-minute window need no real waiting. restart()
 * starts a new service on the same data folder, to show that failures and locks are kept in the
 * stored state.
 */
#include "admin_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <fstream>
#include <sstream>

#include "admin_pin_routes.h"
#include "api_json.h"
#include "crypto.h"
#include "encoding.h"
#include "support/kiosk_fixture.h"

namespace tamsel {
namespace {

// Compared word for word with what the code returns, so these must match it exactly.
const std::string kRuleMessage =
    "Use de 6 a 12 números, sem repetir o mesmo número nem fazer sequências.";
const std::string kMismatchMessage = "Os dois PINs não são iguais.";
const std::string kLockedWindow = "Configurações bloqueadas. Digite o PIN de novo.";

// Wraps a duration such as "1 minuto(s)" in the lock-out message.
std::string lockText(const std::string& duration) {
  return "Muitas tentativas erradas. Tente de novo em " + duration + ".";
}

// For left = 4: "PIN incorreto. 4 tentativa(s) restante(s)."
std::string leftText(int left) {
  return "PIN incorreto. " + std::to_string(left) + " tentativa(s) restante(s).";
}

// --- PIN rule -------------------------------------------------------------------------------

struct PinCase {
  const char* pin;
  const char* confirm;
  const std::string* expected;  // nullptr: accepted
};

const std::string kAccepted;

class PinRuleTest : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinRuleTest, AnswersTheRightMessage) {
  const PinCase& c = GetParam();
  EXPECT_EQ(pinProblem(c.pin, c.confirm), c.expected ? *c.expected : kAccepted)
      << "pin " << c.pin << " confirm " << c.confirm;
}

// The rows cover both ends of the 6-to-12 length range, non-digit input, flat runs and by-one runs
// in both directions, and near-misses that must be accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, PinRuleTest,
    ::testing::Values(
        PinCase{"111111", "111111", &kRuleMessage},                // flat run
        PinCase{"000000000000", "000000000000", &kRuleMessage},    // flat run, 12 digits
        PinCase{"123456", "123456", &kRuleMessage},                // rising by one
        PinCase{"0123456789", "0123456789", &kRuleMessage},        // rising by one, 10 digits
        PinCase{"654321", "654321", &kRuleMessage},                // falling by one
        PinCase{"9876543210", "9876543210", &kRuleMessage},        // falling by one, 10 digits
        PinCase{"27182", "27182", &kRuleMessage},                  // 5 digits
        PinCase{"2718281828459", "2718281828459", &kRuleMessage},  // 13 digits
        PinCase{"27182a", "27182a", &kRuleMessage},                // a letter
        PinCase{" 271828", " 271828", &kRuleMessage},              // a blank
        PinCase{"27182\xef\xbc\x98", "27182\xef\xbc\x98", &kRuleMessage},  // full-width 8
        PinCase{"", "", &kRuleMessage},
        PinCase{"111111", "222222", &kRuleMessage},  // the rule comes before the mismatch
        PinCase{"271828", "271829", &kMismatchMessage}, PinCase{"271828", "", &kMismatchMessage},
        PinCase{"789012", "789012", nullptr},             // rising by one across 9 to 0
        PinCase{"890123", "890123", nullptr},             // same, the step near the start
        PinCase{"121212", "121212", nullptr},             // two digits alternating
        PinCase{"024680", "024680", nullptr},             // rising by two
        PinCase{"112233", "112233", nullptr},             // steps 0 and +1 mixed
        PinCase{"123455", "123455", nullptr},             // a run broken at the end
        PinCase{"271828", "271828", nullptr},             // 6 digits
        PinCase{"271828182845", "271828182845", nullptr}  // 12 digits
        ));

// --- Durations ------------------------------------------------------------------------------

TEST(LockDurationTest, CountsSecondsThenWholeMinutesUp) {
  // Below 60 s the text counts seconds. From 60 s on it counts minutes rounded up, so 61 s reads 2
  // and 121 s reads 3.
  const std::pair<std::int64_t, const char*> table[] = {
      {1, "1 segundos"},      {30, "30 segundos"},    {59, "59 segundos"},  {60, "1 minuto(s)"},
      {61, "2 minuto(s)"},    {120, "2 minuto(s)"},   {121, "3 minuto(s)"}, {1920, "32 minuto(s)"},
      {3599, "60 minuto(s)"}, {3600, "60 minuto(s)"},
  };
  for (const auto& [seconds, text] : table) EXPECT_EQ(lockDuration(seconds), text) << seconds;
}

// --- Hash -----------------------------------------------------------------------------------

TEST(PinHashTest, Pbkdf2MatchesKnownAnswers) {
  // From Python's hashlib.pbkdf2_hmac("sha256", password, salt, iterations).
  EXPECT_EQ(hexLower(crypto::pbkdf2Sha256("password", "salt", 1, 32)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  std::string salt;
  // Salt bytes 0 through 15, the same salt the next test's stored hash uses.
  for (char b = 0; b < 16; ++b) salt += b;
  EXPECT_EQ(hexLower(crypto::pbkdf2Sha256("271828", salt, 120000, 32)),
            "c465af25647352131bc32ad9272b153564b9c0b271d64c3ef46657e0dee743c9");
}

TEST(PinHashTest, VerifiesAHashMadeElsewhere) {
  // Salt 00 01 .. 0f, the key from hashlib.pbkdf2_hmac("sha256", b"271828", salt, 120000).
  const std::string hash = "AAECAwQFBgcICQoLDA0ODw==:xGWvJWRzUhMbwyrZJysVNWS5wLJx1kw+9GZX4N7nQ8k=";
  EXPECT_TRUE(verifyPin("271828", hash));
  EXPECT_FALSE(verifyPin("271829", hash));
}

TEST(PinHashTest, HasTheStoredFormAndAFreshSalt) {
  std::string first = hashPin("271828");
  std::string second = hashPin("271828");
  // A 16-byte salt is 24 base64 characters, then ':' at index 24, then the 32-byte key in 44
  // characters: 24 + 1 + 44 = 69.
  ASSERT_EQ(first.size(), 69u) << first;
  ASSERT_EQ(first[24], ':') << first;
  auto salt = decodeBase64Std(first.substr(0, 24));
  auto key = decodeBase64Std(first.substr(25));
  ASSERT_TRUE(salt && key) << first;
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(*key, crypto::pbkdf2Sha256("271828", *salt, 120000, 32));
  // Two hashes of the same PIN carry different salts.
  EXPECT_NE(first.substr(0, 24), second.substr(0, 24));
  // The PIN itself never appears in the stored form.
  EXPECT_EQ(first.find("271828"), std::string::npos);
}

TEST(PinHashTest, RefusesEveryPinForADamagedHash) {
  // None of these reaches a derivation that could match.
  for (const char* damaged : {"", "271828", "a:b:c", "AAECAwQFBgcICQoLDA0ODw==",
                              "AAECAwQFBgcICQoLDA0ODw==:", "AAECAwQFBgcICQoLDA0ODw==:%%%%"}) {
    EXPECT_FALSE(verifyPin("271828", damaged)) << damaged;
  }
  EXPECT_TRUE(crypto::equalConstantTime("abc", "abc"));
  EXPECT_FALSE(crypto::equalConstantTime("abc", "abd"));
  // Strings of different lengths compare unequal.
  EXPECT_FALSE(crypto::equalConstantTime("abc", "abcd"));
}

// --- Lock-out on the state ------------------------------------------------------------------

constexpr std::int64_t kStartMs = 1'700'000'000'000;

// A hash that does not split into two parts: every attempt fails without a derivation, which
// keeps the long table fast.
State damagedState() {
  State s;
  s.PinHash = "damaged";
  return s;
}

// Each row sets the count to n-1 and makes one wrong attempt. Failures 1 to 4 report the attempts
// left out of five. From the fifth, the lock starts at 60 s and doubles with each failure up to
// 1920 s. The next doubling, 3840 s, is capped at 3600 s for every later failure.
TEST(PinLockoutTest, FollowsTheTableOfConsecutiveFailures) {
  struct Row {
    int n;
    std::string answer;
    std::int64_t lockSeconds;
  };
  const Row table[] = {
      {1, leftText(4), 0},
      {2, leftText(3), 0},
      {3, leftText(2), 0},
      {4, leftText(1), 0},
      {5, lockText("1 minuto(s)"), 60},
      {6, lockText("2 minuto(s)"), 120},
      {7, lockText("4 minuto(s)"), 240},
      {8, lockText("8 minuto(s)"), 480},
      {9, lockText("16 minuto(s)"), 960},
      {10, lockText("32 minuto(s)"), 1920},
      {11, lockText("60 minuto(s)"), 3600},
      {12, lockText("60 minuto(s)"), 3600},
      {40, lockText("60 minuto(s)"), 3600},
  };
  State s = damagedState();
  std::int64_t now = kStartMs;
  for (const Row& row : table) {
    s.PinFailures = row.n - 1;
    now = std::max(now, s.LockedUntilMs);  // the attempt comes when the previous lock ended
    EXPECT_EQ(recordPinAttempt(s, "271828", now), row.answer) << "failure " << row.n;
    EXPECT_EQ(s.PinFailures, row.n);
    // Rows without a lock expect LockedUntilMs to be exactly 0.
    EXPECT_EQ(s.LockedUntilMs, row.lockSeconds ? now + row.lockSeconds * 1000 : 0)
        << "failure " << row.n;
  }
}

TEST(PinLockoutTest, RefusesUnexaminedWithTheRemainingTimeRoundedUp) {
  // The time left is rounded up: 1001 ms reads 2 seconds, 59001 ms already reads 1 minute, and
  // 61000 ms reads 2 minutes.
  const std::pair<std::int64_t, const char*> table[] = {
      {1, "1 segundos"},      {500, "1 segundos"},    {1000, "1 segundos"},
      {1001, "2 segundos"},   {59000, "59 segundos"}, {59001, "1 minuto(s)"},
      {60000, "1 minuto(s)"}, {61000, "2 minuto(s)"}, {3600000, "60 minuto(s)"},
  };
  for (const auto& [leftMs, duration] : table) {
    State s = damagedState();
    s.PinFailures = 5;
    s.LockedUntilMs = kStartMs + leftMs;
    // During a lock the attempt is refused before the PIN is examined, so the count and the lock's
    // end stay as they were.
    EXPECT_EQ(recordPinAttempt(s, "271828", kStartMs), lockText(duration)) << leftMs;
    EXPECT_EQ(s.PinFailures, 5) << "an attempt during a lock is not counted";
    EXPECT_EQ(s.LockedUntilMs, kStartMs + leftMs);
  }
}

// --- Routes over HTTP -----------------------------------------------------------------------

// The kiosk service on loopback with a clock the test moves, plus one staff route to probe
// the admin window.
class AdminPinTest : public test::KioskFixture {
 protected:
  void SetUp() override { startWithClock(); }

  void startWithClock() {
    // app.now is swapped for the test clock, and a Staff-only probe route is added that answers
    // {"ok":true}; probe() thus gives 200 while the window is open and 401 when it is not.
    startKiosk([this](App& app, std::vector<ApiRoute>& routes) {
      app.now = [this] { return clock.load(); };
      routes.push_back({"/api/admin/probe", Access::Staff, [](http::Request&) {
                          return writeJSON(200, OrderedJson{{"ok", true}});
                        }});
    });
  }

  // Stops the service and starts a new one on the same data folder, as a kiosk restart does.
  void restart() {
    service->stop();
    service.reset();
    startWithClock();
  }

  // Only the test thread moves the clock; the service reads it through app.now.
  void advance(std::chrono::milliseconds d) { clock = clock.load() + d; }

  // Returns the "error" of a 200 answer, or "" when it was {"ok": true}.
  std::string answerOf(const std::string& path, const std::string& body) {
    test::HttpResult r = call(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    if (r.body == "{\"ok\":true}\n") return "";
    auto json = parseJSON(r.body, true);
    // Any other answer is returned as text, so a failing comparison shows the body.
    if (!json || !json->contains("error")) return "unexpected answer: " + r.body;
    return (*json)["error"].get<std::string>();
  }

  std::string unlock(const std::string& pin) {
    return answerOf("/api/admin/unlock", OrderedJson{{"pin", pin}}.dump());
  }
  std::string setPin(const std::string& pin, const std::string& confirm) {
    return answerOf("/api/admin/pin", OrderedJson{{"pin", pin}, {"confirm", confirm}}.dump());
  }
  long probe() { return call("/api/admin/probe", "{}").status; }

  void expectWindowLocked(const test::HttpResult& r) {
    EXPECT_EQ(r.status, 401);
    auto json = parseJSON(r.body, true);
    ASSERT_TRUE(json) << r.body;
    EXPECT_EQ(*json, (OrderedJson{{"error", kLockedWindow}}));
  }

  // Starts kStartMs after the clock's epoch and moves only through advance().
  std::atomic<Clock::time_point> clock{Clock::time_point() + std::chrono::milliseconds(kStartMs)};
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(AdminPinTest, UnlockWithoutAPinAsksToCreateOneAndCountsNothing) {
  // With no PIN set, unlock asks for one, counts no failure and leaves the window closed.
  EXPECT_EQ(unlock("271828"), "Crie o PIN primeiro.");
  EXPECT_EQ(app().store.Read().PinFailures, 0);
  EXPECT_EQ(probe(), 401);
}

TEST_F(AdminPinTest, FirstPinNeedsNoWindowAndOpensIt) {
  EXPECT_EQ(probe(), 401);
  EXPECT_EQ(setPin("123456", "123456"), kRuleMessage);
  // A body that is not JSON gets the rule message too.
  EXPECT_EQ(answerOf("/api/admin/pin", "not json"), kRuleMessage);
  EXPECT_EQ(setPin("271828", "271829"), kMismatchMessage);
  // None of the refused attempts stored a hash.
  EXPECT_EQ(app().store.Read().PinHash, "");

  // Keys match without regard to case.
  EXPECT_EQ(answerOf("/api/admin/pin", R"({"PIN":"271828","Confirm":"271828"})"), "");
  EXPECT_EQ(probe(), 200);
  State s = app().store.Read();
  // The stored hash has the 69-character salt:key form.
  EXPECT_EQ(s.PinHash.size(), 69u);
  EXPECT_TRUE(verifyPin("271828", s.PinHash));
  // The PIN must appear neither in the state file nor in the log.
  EXPECT_EQ(readFile(app().store.path()).find("271828"), std::string::npos);
  EXPECT_EQ(readFile(app().dir + "/tamsel.log").find("271828"), std::string::npos);
}

TEST_F(AdminPinTest, ChangingThePinNeedsAnOpenWindow) {
  ASSERT_EQ(setPin("271828", "271828"), "");
  // lock answers ok and closes the window. Changing the PIN then needs the window, so the change
  // below is refused with 401 and the old hash stays.
  test::HttpResult lockAnswer = call("/api/admin/lock", "");
  EXPECT_EQ(lockAnswer.status, 200);
  EXPECT_EQ(lockAnswer.body, "{\"ok\":true}\n");
  EXPECT_EQ(probe(), 401);

  expectWindowLocked(call("/api/admin/pin", R"({"pin":"314159","confirm":"314159"})"));
  EXPECT_TRUE(verifyPin("271828", app().store.Read().PinHash));

  ASSERT_EQ(unlock("271828"), "");
  EXPECT_EQ(probe(), 200);
  EXPECT_EQ(setPin("314159", "314159"), "");
  // After the change, the old PIN counts as a wrong attempt.
  EXPECT_EQ(unlock("271828"), leftText(4));
  EXPECT_EQ(unlock("314159"), "");
}

TEST_F(AdminPinTest, RoutesRefuseAWrongKioskKey) {
  // A wrong X-Kiosk-Key gets 403 on each PIN route, and no PIN is stored.
  for (const char* path : {"/api/admin/pin", "/api/admin/unlock", "/api/admin/lock"}) {
    test::HttpResult r = test::fetch(
        {"POST", url(path), {{"X-Kiosk-Key", "wrong"}}, std::string(R"({"pin":"271828"})")});
    EXPECT_EQ(r.status, 403) << path;
  }
  EXPECT_EQ(app().store.Read().PinHash, "");
}

TEST_F(AdminPinTest, UnreadableUnlockBodyCountsAsAWrongPin) {
  ASSERT_EQ(setPin("271828", "271828"), "");
  // An unreadable unlock body counts as one failed attempt.
  EXPECT_EQ(answerOf("/api/admin/unlock", "{not json"), leftText(4));
  EXPECT_EQ(app().store.Read().PinFailures, 1);
}

TEST_F(AdminPinTest, LockOutSurvivesRestartsAndACorrectPinResetsTheCount) {
  ASSERT_EQ(setPin("271828", "271828"), "");
  // Four failures leave one attempt.
  for (int left : {4, 3, 2, 1}) EXPECT_EQ(unlock("000111"), leftText(left));

  restart();
  EXPECT_EQ(probe(), 401) << "a restart closes the admin window";
  // The fifth failure, after a restart, locks for 60 s, so the count of four was kept in the
  // stored state.
  EXPECT_EQ(unlock("000111"), lockText("1 minuto(s)"));

  advance(std::chrono::seconds(1));
  EXPECT_EQ(unlock("271828"), lockText("59 segundos")) << "the right PIN waits for the lock";
  restart();
  // 59.5 s into the 60 s lock, 500 ms remain, which reads as 1 second.
  advance(std::chrono::milliseconds(58500));
  EXPECT_EQ(unlock("271828"), lockText("1 segundos"));
  EXPECT_EQ(app().store.Read().PinFailures, 5);

  advance(std::chrono::milliseconds(500));  // the 60 s lock has ended
  // The sixth failure brings the 120 s lock.
  EXPECT_EQ(unlock("000111"), lockText("2 minuto(s)"));
  advance(std::chrono::seconds(59));
  EXPECT_EQ(unlock("271828"), lockText("2 minuto(s)"));  // 61 s left
  advance(std::chrono::seconds(2));
  // Now 61 s into the 120 s lock, so 59 s remain.
  EXPECT_EQ(unlock("271828"), lockText("59 segundos"));
  restart();
  advance(std::chrono::seconds(59));

  // The clock stands exactly at the lock's end, which already allows an attempt. The right PIN
  // opens the window and clears both the count and the lock, so later failures start again at 4
  // left.
  EXPECT_EQ(unlock("271828"), "");
  EXPECT_EQ(probe(), 200);
  State s = app().store.Read();
  EXPECT_EQ(s.PinFailures, 0);
  EXPECT_EQ(s.LockedUntilMs, 0);
  for (int left : {4, 3, 2, 1}) EXPECT_EQ(unlock("000111"), leftText(left));
}

TEST_F(AdminPinTest, ReadsOfTheStateNeverWaitForAPinCheck) {
  ASSERT_EQ(setPin("730519", "730519"), "");
  std::atomic<bool> started{false}, done{false};
  // Three full PIN checks run on another thread while the main thread keeps reading the store.
  std::thread checker([&] {
    started = true;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(checkPin(app(), "730519"), "");
    done = true;
  });
  while (!started) std::this_thread::yield();
  // With the derivation inside the store's lock, each read would wait for a whole check: a
  // handful of reads in all. Outside it, reads go on while the checks run.
  int reads = 0;
  while (!done) {
    EXPECT_EQ(app().store.Read().PinFailures, 0);
    ++reads;
  }
  checker.join();
  // More than 50 reads got through while the three checks ran.
  EXPECT_GT(reads, 50);
}

// A save writes the whole state anew, so a mark added to the end of state.json by hand tells
// whether a check saved the state.
TEST_F(AdminPinTest, ARightPinSavesTheStateOnlyWhenItClearsFailures) {
  ASSERT_EQ(setPin("730519", "730519"), "");
  const std::string path = app().store.path();
  auto text = [&] {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  };
  // Appends blanks that a full rewrite would drop, so comparing text() before and after shows
  // whether a check saved the state.
  std::ofstream(path, std::ios::binary | std::ios::app) << "  \n";
  const std::string marked = text();
  // With no failures to clear, a right PIN leaves the file untouched.
  EXPECT_EQ(checkPin(app(), "730519"), "");
  EXPECT_EQ(text(), marked) << "a right PIN with nothing to clear wrote the state";

  // A wrong PIN saves the new count, and a right PIN that clears it saves again.
  EXPECT_EQ(checkPin(app(), "000111"), leftText(4));
  const std::string afterFailure = text();
  EXPECT_NE(afterFailure, marked) << "a failure was not saved";
  EXPECT_EQ(checkPin(app(), "730519"), "");
  EXPECT_NE(text(), afterFailure) << "clearing the failure was not saved";
  EXPECT_EQ(app().store.Read().PinFailures, 0);
}

TEST_F(AdminPinTest, EachStaffCallRenewsTheWindowUntilTenIdleMinutes) {
  ASSERT_EQ(setPin("271828", "271828"), "");  // opens the window
  // Each call the window lets through renews it for ten minutes from that call.
  advance(std::chrono::minutes(9));
  EXPECT_EQ(probe(), 200);
  advance(std::chrono::minutes(9));  // 18 minutes after the PIN, 9 after the last call
  EXPECT_EQ(probe(), 200);
  advance(std::chrono::minutes(10));  // exactly 10 idle minutes: still the window's last instant
  EXPECT_EQ(probe(), 200);
  // 10 minutes and 1 ms after the last successful call, the window is closed.
  advance(std::chrono::minutes(10) + std::chrono::milliseconds(1));
  EXPECT_EQ(probe(), 401);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(probe(), 401) << "a refused call does not reopen the window";
  expectWindowLocked(call("/api/admin/pin", R"({"pin":"314159","confirm":"314159"})"));

  ASSERT_EQ(unlock("271828"), "");
  advance(std::chrono::minutes(10) + std::chrono::milliseconds(1));
  EXPECT_EQ(probe(), 401) << "the unlock opens the window for 10 minutes";
}

}  // namespace
}  // namespace tamsel
