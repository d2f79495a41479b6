/*
 * Tests the Mercado Pago client functions against a fake server: resolving the API base, the shape
 * of each request `mpSend` makes, how answers and failures become `MpResult` values, the
 * account-name lookup, amount formatting and token masking. The base is read from `TAMSEL_MP_API`
 * once per process, so the two `MercadoPagoBase` tests only mean something as the first test of a
 * fresh process. Every `MpSendTest` sets `baseResolved`, so a base test that runs after one of
 * them skips instead of checking a cached address. The `MpSendTest` cases queue answers or faults
 * on the fake first, then call the client and compare what the fake recorded or what came back.
 */
#include "mercado_pago.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_mercado_pago.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::FakeMercadoPagoTest;
using test::MpFault;

// Sent as the bearer token in every request here; the masking test also checks that it never comes
// back in an error message.
constexpr char kToken[] =
    "APP_USR-4129875342873126-030711-8f3e2a9c1b7d4e6f0a5c3b8d2e1f9a7c-1987654321";

// The base is resolved once per process; these tests need to be the first to resolve it.
bool baseResolved = false;

// Uses `_putenv_s` on Windows and `setenv` with overwrite 1 elsewhere, so a second call replaces
// the earlier value.
void setEnvVar(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

TEST(MercadoPagoBase, EmptyVariableMeansTheBuiltInAddress) {
  if (baseResolved) GTEST_SKIP() << "needs a fresh process (CTest runs each test alone)";
  baseResolved = true;
  setEnvVar("TAMSEL_MP_API", "");
  EXPECT_EQ(mercadoPagoBase(), "https://api.mercadopago.com/");
}

// Both account lookups reach `first` even though the variable changes between them: 2 requests on
// `first`, 0 on `second`. The address is used as given, with nothing appended.
TEST(MercadoPagoBase, VariableIsUsedUnchangedAndReadOnlyOnce) {
  if (baseResolved) GTEST_SKIP() << "needs a fresh process (CTest runs each test alone)";
  baseResolved = true;
  test::FakeMercadoPago first;
  test::FakeMercadoPago second;
  setEnvVar("TAMSEL_MP_API", first.baseUrl());
  EXPECT_EQ(mpAccountName(kToken).value, "GRAFICABOAVISTA");
  setEnvVar("TAMSEL_MP_API", second.baseUrl());
  EXPECT_EQ(mpAccountName(kToken).value, "GRAFICABOAVISTA");
  EXPECT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(second.requests().size(), 0u);
  EXPECT_EQ(mercadoPagoBase(), first.baseUrl());
}

// Marks the base as resolved before the fake fixture sets up, so a later base test in this process
// skips.
class MpSendTest : public FakeMercadoPagoTest {
 protected:
  void SetUp() override {
    baseResolved = true;
    FakeMercadoPagoTest::SetUp();
  }
};

// An absent body must arrive as an empty body, and an empty key must leave out the idempotency
// header.
struct SendCase {
  const char* method;
  const char* path;
  std::optional<std::string> body;
  const char* key;
};

TEST_F(MpSendTest, SendsMethodPathBearerJsonTypeBodyAndKeyAsGiven) {
  const SendCase cases[] = {
      {"GET", "users/me", std::nullopt, ""},
      {"POST", "v1/payments", std::string(R"({"a":1.50,"b":"ç"})"), "k3y_-22charsXXXXXXXXXX"},
      {"PUT", "v1/payments/1319283745", std::string(R"({"status":"cancelled"})"), ""},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.path);
    MpResult res = mpSend(kToken, c.method, c.path, c.body, c.key);
    test::MpRequest seen = fake->lastRequest();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, std::string("/") + c.path);
    EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // `header()` gives "" both for an empty header and a missing one, so the next check separately
    // requires the header to be present exactly when the key is non-empty.
    EXPECT_EQ(seen.header("X-Idempotency-Key"), c.key);
    EXPECT_EQ(http::findHeader(seen.headers, "X-Idempotency-Key").has_value(), *c.key != '\0');
    EXPECT_EQ(seen.body, c.body.value_or(""));
  }
}

// Every status from 200 to 299 counts as success: the status is kept, the error stays empty and
// the JSON object is returned.
TEST_F(MpSendTest, ReturnsTheAnswerObjectForEveryStatusFrom200To299) {
  for (int status : {200, 201, 299}) {
    SCOPED_TRACE(status);
    fake->answerNext(status, R"({"id":7,"status":"pending"})");
    MpResult res = mpSend(kToken, "GET", "v1/payments/7");
    EXPECT_EQ(res.error, "");
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, OrderedJson({{"id", 7}, {"status", "pending"}}));
  }
}

// Arrays, HTML, an empty body and a bare JSON string all turn into an empty object with no error,
// whatever the content type.
TEST_F(MpSendTest, SuccessWhoseBodyIsNoObjectGivesAnEmptyObject) {
  for (const char* body : {"[1,2]", "<html>ok</html>", "", "\"text\""}) {
    SCOPED_TRACE(body);
    fake->answerNext(200, body, "text/html");
    MpResult res = mpSend(kToken, "GET", "users/me");
    EXPECT_EQ(res.error, "");
    EXPECT_EQ(res.body, OrderedJson::object());
  }
}

struct RefusalCase {
  int status;
  std::string body;
  std::string error;
};

// 401 and 403 give the token message whatever the body says. Other statuses give the charge prefix
// plus a top-level non-empty string `message`, else "erro HTTP <status>". For example, 400 with
// `"message":42` gives "erro HTTP 400", and messages inside an `errors` array are not used.
TEST_F(MpSendTest, RefusalsGiveTheirMessages) {
  const std::string refused = kMpChargeRefused;
  const RefusalCase cases[] = {
      {401, R"({"message":"invalid access token"})", kMpTokenRefused},
      {403, R"({"message":"forbidden"})", kMpTokenRefused},
      {400, R"({"message":"payer.email must be a valid email"})",
       refused + "payer.email must be a valid email"},
      {400, R"({"errors":[{"message":"ignored here"}]})", refused + "erro HTTP 400"},
      {400, R"({"message":""})", refused + "erro HTTP 400"},
      {400, R"({"message":42})", refused + "erro HTTP 400"},
      {404, R"({"message":"Payment not found"})", refused + "Payment not found"},
      {500, "<html><body>Internal Server Error</body></html>", refused + "erro HTTP 500"},
      {503, "", refused + "erro HTTP 503"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.status);
    fake->answerNext(c.status, c.body);
    EXPECT_EQ(mpSend(kToken, "GET", "v1/payments/1").error, c.error);
  }
}

// The fake's canned faults go through the same mapping as the hand-written answers above.
TEST_F(MpSendTest, FakeFaultsGiveTheClientMessages) {
  const std::string refused = kMpChargeRefused;
  const std::pair<MpFault, std::string> cases[] = {
      {MpFault::Unauthorized, kMpTokenRefused},
      {MpFault::BadRequestMessage, refused + test::kFakeRefusal},
      {MpFault::BadRequestErrors, refused + "erro HTTP 400"},
      {MpFault::ServerErrorHtml, refused + "erro HTTP 500"},
  };
  for (const auto& [fault, message] : cases) {
    SCOPED_TRACE(message);
    fake->failNext(fault);
    EXPECT_EQ(mpSend(kToken, "POST", "v1/payments", "{}", "key").error, message);
  }
}

// 1<<20 is 1048576 'x' characters, so with its wrapper the body is over one MiB; its message is
// dropped and the status text is used.
TEST_F(MpSendTest, AnswerLongerThanOneMebibyteIsNotRead) {
  std::string huge = R"({"message":")" + std::string(1 << 20, 'x') + R"("})";
  fake->answerNext(400, huge);
  EXPECT_EQ(mpSend(kToken, "GET", "users/me").error,
            std::string(kMpChargeRefused) + "erro HTTP 400");
}

// The token inside the provider's message is replaced by "***" before it reaches the error.
TEST_F(MpSendTest, RefusalEchoingTheTokenDoesNotCarryIt) {
  fake->answerNext(400, std::string(R"({"message":"token )") + kToken + R"( is not valid"})");
  MpResult res = mpSend(kToken, "GET", "users/me");
  EXPECT_EQ(res.error, std::string(kMpChargeRefused) + "token *** is not valid");
}

// Trailing spaces are trimmed because the header may arrive as "Bearer " or "Bearer". Either way
// the answer maps to the token refusal.
TEST_F(MpSendTest, EmptyTokenIsStillSentAsBearer) {
  MpResult res = mpSend("", "GET", "users/me");
  std::string auth = fake->lastRequest().header("Authorization");
  while (!auth.empty() && auth.back() == ' ') auth.pop_back();
  EXPECT_EQ(auth, "Bearer");
  EXPECT_EQ(res.error, kMpTokenRefused);
}

// A server that accepts the connection and closes it without an answer gives the no-connection
// error and status 0.
TEST_F(MpSendTest, ConnectionClosedWithoutAnswerIsNoConnection) {
  setMercadoPagoBaseForTests(fake->hangUpBaseUrl());
  MpResult res = mpSend(kToken, "GET", "users/me");
  EXPECT_EQ(res.error, kMpNoConnection);
  EXPECT_EQ(res.status, 0);
}

// The fake is destroyed when the inner block ends, so its address then refuses connections.
TEST_F(MpSendTest, RefusedConnectionIsNoConnection) {
  std::string closedBase;
  {
    test::FakeMercadoPago gone;
    closedBase = gone.baseUrl();
  }
  setMercadoPagoBaseForTests(closedBase);
  EXPECT_EQ(mpSend(kToken, "GET", "users/me").error, kMpNoConnection);
}

// A stalled answer that outlasts the 300 ms limit is reported as no connection, not as a refusal.
TEST_F(MpSendTest, AnswerPastTheLimitIsNoConnection) {
  limitRequests(300ms);
  fake->failNext(MpFault::Stall);
  EXPECT_EQ(mpSend(kToken, "GET", "users/me").error, kMpNoConnection);
}

// The lookup is a plain GET of users/me with no body and no idempotency header.
TEST_F(MpSendTest, AccountNameAsksUsersMe) {
  MpText name = mpAccountName(kToken);
  EXPECT_EQ(name.error, "");
  EXPECT_EQ(name.value, "GRAFICABOAVISTA");
  test::MpRequest seen = fake->lastRequest();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/users/me");
  EXPECT_EQ(seen.body, "");
  EXPECT_FALSE(http::findHeader(seen.headers, "X-Idempotency-Key").has_value());
}

// The nickname is used when it is a non-empty string, else the email when it is one, else "Mercado
// Pago". Other fields such as `first_name` are never used.
TEST_F(MpSendTest, AccountNameIsNicknameElseEmailElseMercadoPago) {
  const std::pair<OrderedJson, std::string> cases[] = {
      {{{"nickname", "LOJA"}, {"email", "a@b.com"}}, "LOJA"},
      {{{"nickname", ""}, {"email", "a@b.com"}}, "a@b.com"},
      {{{"nickname", 12}, {"email", "a@b.com"}}, "a@b.com"},
      {{{"email", "a@b.com"}}, "a@b.com"},
      {{{"nickname", ""}, {"email", ""}, {"first_name", "Ana"}}, "Mercado Pago"},
      {OrderedJson::object(), "Mercado Pago"},
  };
  for (const auto& [account, name] : cases) {
    SCOPED_TRACE(name);
    fake->setAccount(account);
    MpText got = mpAccountName(kToken);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.value, name);
  }
}

TEST_F(MpSendTest, AccountNameFailureGivesTheMessage) {
  fake->failNext(MpFault::Unauthorized);
  EXPECT_EQ(mpAccountName(kToken).error, kMpTokenRefused);
  fake->failNext(MpFault::ServerErrorHtml);
  EXPECT_EQ(mpAccountName(kToken).error, std::string(kMpChargeRefused) + "erro HTTP 500");
}

// Cents become reais, a point and two digits. For example, 1234 gives "12.34", and -5 gives
// "-0.05", where the sign survives a zero whole part.
TEST(MpAmount, WholeReaisPointTwoDigitsOfCents) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0.00"},         {5, "0.05"},   {10, "0.10"},    {99, "0.99"},
      {100, "1.00"},       {150, "1.50"}, {900, "9.00"},   {1234, "12.34"},
      {123456, "1234.56"}, {-5, "-0.05"}, {-150, "-1.50"},
  };
  for (const auto& [cents, text] : cases) EXPECT_EQ(mpAmount(cents), text) << cents;
}

TEST(MaskToken, HidesEveryOccurrenceAndLeavesOtherTextAlone) {
  EXPECT_EQ(maskToken("a SECRET b SECRET", "SECRET"), "a *** b ***");
  EXPECT_EQ(maskToken("nothing here", "SECRET"), "nothing here");
  // An empty secret leaves the text unchanged rather than matching between every character.
  EXPECT_EQ(maskToken("keep", ""), "keep");
}

}  // namespace
}  // namespace tamsel
