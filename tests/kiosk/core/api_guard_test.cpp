/*
 * Tests the access guard in front of the kiosk's local HTTP routes. The fixture starts the kiosk
 * with its real route table plus three test routes, one per access kind, whose handlers count
 * their runs, so each test can show that a rejected request never reached a handler. The app's
 * clock is replaced by a time point the test sets, so the staff window's end can be stepped
 * through in minutes without waiting. The tests cover rejection bodies and headers, exact key
 * comparison, the staff window's renewal and end, path cleaning ahead of the guard, and the Host
 * header check.
 */
#include "api_guard.h"

#include <gtest/gtest.h>

#include "api_json.h"
#include "support/kiosk_fixture.h"

namespace tamsel {
namespace {

using test::fetch;
using test::HttpCall;
using test::HttpResult;

// The real route table plus one test route of each access kind, each counting its runs.
class GuardTest : public test::KioskFixture {
 protected:
  void SetUp() override {
    startKiosk([this](App& app, std::vector<ApiRoute>& routes) {
      // Builds one handler per route name: each run bumps runs and answers 200 with {"route":
      // name}, so the body tells which handler answered.
      auto answer = [this](const char* name) {
        return [this, name](http::Request&) {
          ++runs;
          return writeJSON(200, OrderedJson{{"route", name}});
        };
      };
      routes.push_back({"/api/test/open", Access::Open, answer("open")});
      routes.push_back({"/api/test/key", Access::Key, answer("key")});
      routes.push_back({"/api/test/staff", Access::Staff, answer("staff")});
      (void)app;
    });
    // The lambda reads the fixture's clock through this, so every later change to clock is what
    // the guard sees as the current time.
    app().now = [this] { return clock; };
  }

  HttpResult withKey(const std::string& path, const std::string& key) {
    return fetch({"GET", url(path), {{"X-Kiosk-Key", key}}, std::nullopt});
  }

  // Holds app().mu while writing adminUntil, the same lock the test takes to read it back; the
  // window ends 10 minutes after the current test clock.
  void openAdminWindow() {
    std::lock_guard<std::mutex> lock(app().mu);
    app().adminUntil = clock + std::chrono::minutes(10);
  }

  // Atomic because the handlers increment it inside the running service while the test body reads
  // it.
  std::atomic<int> runs{0};
  // Starts 24*365*50 hours past Clock's zero point, so an adminUntil left at that zero point would
  // already lie in the past; tests only ever add to it.
  Clock::time_point clock = Clock::time_point() + std::chrono::hours(24 * 365 * 50);
};

void expectForbidden(const HttpResult& r) {
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(GuardTest, KeyedRoutesNeedTheExactKey) {
  std::string key = app().key;
  std::string wrong = key;
  // The wrong key differs from the real one only in its first character and keeps its length, for
  // example "Ax9" becomes "Bx9".
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // Empty, one character changed, first character missing, one character extra, and the literal
  // text of the rejection body: each one gets the same 403.
  for (const std::string& bad :
       {std::string(), wrong, key.substr(1), key + "x", std::string("forbidden")}) {
    expectForbidden(withKey("/api/test/key", bad));
  }
  expectForbidden(fetch({"GET", url("/api/test/key"), {}, std::nullopt}));
  // Zero runs shows that every rejection happened before any handler ran.
  EXPECT_EQ(runs, 0);
  HttpResult ok = withKey("/api/test/key", key);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"route\":\"key\"}\n");
  // A lowercase header name is still accepted, since HTTP header names are case-insensitive; runs
  // is 2 for exactly the two accepted requests.
  EXPECT_EQ(fetch({"GET", url("/api/test/key"), {{"x-kiosk-key", key}}, std::nullopt}).status, 200);
  EXPECT_EQ(runs, 2);
}

TEST_F(GuardTest, StaffRoutesNeedTheKeyAndAnOpenAdminWindow) {
  // A wrong key is rejected with 403 before the window is looked at; only the right key with the
  // window closed reaches the JSON 401.
  expectForbidden(withKey("/api/test/staff", "nope"));
  HttpResult locked = withKey("/api/test/staff", app().key);
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.body, "{\"error\":\"Configurações bloqueadas. Digite o PIN de novo.\"}\n");
  EXPECT_EQ(locked.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(locked.header("Cache-Control"), "no-store");
  EXPECT_EQ(runs, 0);

  // The window ends 10 minutes after it opens. A request 9 minutes in succeeds and moves the end
  // to 10 minutes past that request, 19 minutes after the opening.
  openAdminWindow();
  clock += std::chrono::minutes(9);
  EXPECT_EQ(withKey("/api/test/staff", app().key).status, 200);
  {
    std::lock_guard<std::mutex> lock(app().mu);
    EXPECT_EQ(app().adminUntil, clock + std::chrono::minutes(10)) << "the window was not renewed";
  }
  // Landing exactly on the renewed end still passes, so the end is inclusive; this request renews
  // the window again.
  clock += std::chrono::minutes(10);
  EXPECT_EQ(withKey("/api/test/staff", app().key).status, 200);  // exactly at the end: still open
  // 10 minutes and 1 second later is one second past the last renewed end, so the window is
  // closed.
  clock += std::chrono::minutes(10) + std::chrono::seconds(1);
  EXPECT_EQ(withKey("/api/test/staff", app().key).status, 401);
  EXPECT_EQ(runs, 2);
}

TEST_F(GuardTest, OpenRoutesAndUnknownApiPathsAreNotGuarded) {
  EXPECT_EQ(fetch({"GET", url("/api/test/open"), {}, std::nullopt}).status, 200);
  for (const char* key : {"", "wrong"}) {
    HttpResult r = withKey("/api/not/in/table", key);
    // Paths outside the route table get a plain 404 whatever key is sent, so the guard applies
    // only to routes in the table.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(withKey("/api/not/in/table", app().key).status, 404);
}

TEST_F(GuardTest, PathsAreCleanedBeforeTheGuardRuns) {
  const std::pair<const char*, const char*> cases[] = {
      {"/files", "/files/"},
      {"/files?k=abc", "/files/?k=abc"},
      {"/x/../api/test/key", "/api/test/key"},
      {"//api/test/staff", "/api/test/staff"},
      {"/api/./test/key", "/api/test/key"},
  };
  for (auto [path, location] : cases) {
    // The key is empty, so a guard running first would answer 403; the 301 to the cleaned path
    // shows that the redirect comes first. The query string is carried into the Location, and
    // "/files" gains a trailing slash.
    HttpResult r = withKey(path, "");
    EXPECT_EQ(r.status, 301) << path;
    EXPECT_EQ(r.header("Location"), location) << path;
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(GuardTest, OnlyLoopbackHostNamesAtTheServicePortAreServed) {
  std::string port = std::to_string(service->port());
  const std::pair<std::string, int> cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200},
      {"LocalHost:" + port, 200}, {"evil.example:" + port, 403},
      {"127.0.0.1", 403},         {"localhost", 403},
      {"127.0.0.1:1", 403},       {"127.0.0.1.evil.example:" + port, 403},
      {"[::1]:" + port, 403},
  };
  for (const auto& [host, status] : cases) {
    for (const char* path : {"/", "/app.js", "/api/test/key", "/files/x"}) {
      HttpResult r = fetch({"GET", url(path), {{"Host", host}, {"X-Kiosk-Key", app().key}}, {}});
      // Past the Host check an unknown file id is simply not found.
      int expected = status == 200 && path == std::string("/files/x") ? 404 : status;
      EXPECT_EQ(r.status, expected) << host << " " << path;
      if (status == 403) {
        EXPECT_EQ(r.body, "forbidden\n");
        // The rejection never echoes the kiosk key sent with the request.
        EXPECT_EQ(r.body.find(app().key), std::string::npos);
      }
    }
  }
  // Sent raw as HTTP/1.0 with no Host header at all, which is rejected too.
  std::string noHost = test::rawExchange(service->port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(noHost.rfind("HTTP/1.1 403", 0), 0u) << noHost;
}

TEST(KeyMatchesTest, ComparesWholeKeys) {
  EXPECT_TRUE(keyMatches("abc", "abc"));
  EXPECT_FALSE(keyMatches("abd", "abc"));
  EXPECT_FALSE(keyMatches("ab", "abc"));
  // Two empty strings do not match, so an empty key is never accepted.
  EXPECT_FALSE(keyMatches("", ""));
}

}  // namespace
}  // namespace tamsel
