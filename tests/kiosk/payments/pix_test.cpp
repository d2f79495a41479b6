/*
 * Tests the PIX charge client against a fake payment server that the PixTest fixture starts, which
 * records each request and can be told to answer, fail or stall next. pixCreate posts a charge and
 * returns its id and copy-paste code. pixStatus reads a payment's status text, pixCancel asks for
 * a cancellation, and pixKioskStatus folds that text into the kiosk's three states. isoLocalTime
 * and localUtcOffset, which build the expiry stamp, are checked on their own against fixed
 * instants and time zones. Each case that needs a fresh fake answer calls answerNext or failNext
 * just before the call it is meant to affect.
 */
#include "pix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "fakes/fake_mercado_pago.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::MpFault;

constexpr char kToken[] =
    "APP_USR-4129875342873126-030711-8f3e2a9c1b7d4e6f0a5c3b8d2e1f9a7c-1987654321";
constexpr char kDescription[] = "Estação de Impressão – 6 página(s)";
constexpr char kPayer[] = "loja@graficaboavista.com.br";

// Returns the instant that an expiry text names, in milliseconds since the epoch.
std::int64_t instantOf(const std::string& text) {
  // Turns an expiry stamp back into epoch milliseconds; any text not in the exact form with three
  // millisecond digits and a numeric offset (a trailing Z, for example) gives -1.
  std::smatch m;
  std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})([+-])(\d\d):(\d\d))");
  if (!std::regex_match(text, m, form)) return -1;
  auto num = [&](int i) { return std::stoll(m[i].str()); };
  // Days from the civil date, the same way for every platform (no time zone involved).
  std::int64_t y = num(1), mo = num(2), d = num(3);
  // Counts years from March, so February and its leap day fall at the end of the year; January and
  // February belong to the year before.
  y -= mo <= 2;
  std::int64_t era = y / 400, yoe = y - era * 400;
  // Day of that March-based year: March gives (153*0+2)/5 = 0, and January gives (153*10+2)/5 =
  // 306, the days from March 1 to January 1.
  std::int64_t doy = (153 * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + d - 1;
  // 719468 is the day count of 1970-01-01 in this scheme: for 1970-01-01, y becomes 1969, era 4,
  // yoe 369, doy 306, and the sum is 584388+134685+92-3+306 = 719468, so days comes out 0.
  std::int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  // Seconds east of UTC: "-03:00" gives (3*60+0)*60*-1 = -10800.
  std::int64_t offset = (num(9) * 60 + num(10)) * 60 * (m[8].str() == "-" ? -1 : 1);
  // Subtracting the offset moves local time to UTC: 11:35 at -10800 becomes 14:35.
  std::int64_t seconds = days * 86400 + num(4) * 3600 + num(5) * 60 + num(6) - offset;
  return seconds * 1000 + num(7);
}

// Wall-clock time in epoch milliseconds, the same unit instantOf returns.
std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class PixTest : public test::FakeMercadoPagoTest {
 protected:
  // Every charge uses the same token, description and payer; only the amount varies, 900 cents by
  // default.
  PixCharge create(std::int64_t cents = 900) {
    return pixCreate(kToken, cents, kDescription, kPayer);
  }
};

TEST_F(PixTest, CreatePostsTheChargeWithBearerAndKey) {
  PixCharge charge = create(900);
  ASSERT_EQ(charge.error, "");
  test::MpRequest seen = fake->lastRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/payments");
  EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // The idempotency key must be 22 characters from the URL-safe base64 alphabet.
  EXPECT_TRUE(std::regex_match(seen.header("X-Idempotency-Key"), std::regex("[A-Za-z0-9_-]{22}")))
      << seen.header("X-Idempotency-Key");
  OrderedJson body = seen.json();
  ASSERT_TRUE(body.is_object()) << seen.body;
  std::vector<std::string> keys;
  // Collects the keys in the order they appear in the body, so the comparison below checks field
  // order and not just field presence.
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"transaction_amount", "description",
                                            "payment_method_id", "payer", "date_of_expiration"}));
  EXPECT_EQ(body["description"], kDescription);
  EXPECT_EQ(body["payment_method_id"], "pix");
  EXPECT_EQ(body["payer"], OrderedJson({{"email", kPayer}}));
  // Checked on the raw text because a parsed number cannot show whether 9 went out as 9.00.
  EXPECT_NE(seen.body.find(R"("transaction_amount":9.00,)"), std::string::npos) << seen.body;
}

TEST_F(PixTest, CreateReturnsTheIdAndCopyPasteCodeOfTheAnswer) {
  PixCharge charge = create();
  ASSERT_EQ(charge.error, "");
  // The fake gives the first payment it creates this id.
  EXPECT_EQ(charge.id, 1319283745);
  EXPECT_EQ(charge.copyPaste, fake->payment(charge.id).qrCode);
  // The copy-paste code must start with these six characters and carry these four just before its
  // last four.
  EXPECT_EQ(charge.copyPaste.rfind("000201", 0), 0u);
  EXPECT_EQ(charge.copyPaste.substr(charge.copyPaste.size() - 8, 4), "6304");
}

TEST_F(PixTest, EveryChargeHasAFreshKey) {
  PixCharge first = create();
  PixCharge second = create();
  std::vector<test::MpRequest> seen = fake->requests();
  ASSERT_EQ(seen.size(), 2u);
  // A reused key could make the server treat the second charge as a repeat of the first, so keys
  // and payment ids must both differ.
  EXPECT_NE(seen[0].header("X-Idempotency-Key"), seen[1].header("X-Idempotency-Key"));
  EXPECT_NE(first.id, second.id);
}

TEST_F(PixTest, AmountGoesOutAsANumberWithTwoDecimals) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0.00"},   {5, "0.05"},     {100, "1.00"},       {150, "1.50"},
      {900, "9.00"}, {1234, "12.34"}, {123456, "1234.56"},
  };
  for (const auto& [cents, text] : cases) {
    SCOPED_TRACE(cents);
    create(cents);
    std::string body = fake->lastRequest().body;
    // The body must begin with the amount as its first field, followed by a comma: 5 cents gives
    // {"transaction_amount":0.05,.
    EXPECT_EQ(body.rfind(std::string(R"({"transaction_amount":)") + text + ",", 0), 0u) << body;
  }
}

TEST_F(PixTest, ExpiryIsThirtyMinutesAheadWithMillisecondsAndNumericOffset) {
  // The expiry is taken somewhere between these two readings, so it must fall between them plus
  // 1800 s.
  std::int64_t before = nowMs();
  create();
  std::int64_t after = nowMs();
  std::string expiry = fake->lastRequest().json()["date_of_expiration"];
  std::int64_t at = instantOf(expiry);
  ASSERT_NE(at, -1) << expiry;
  EXPECT_GE(at, before + 1800 * 1000) << expiry;
  EXPECT_LE(at, after + 1800 * 1000) << expiry;
}

struct ExpiryCase {
  // Milliseconds since the epoch.
  std::int64_t ms;
  // Microseconds added under the millisecond; 999 must still print .120, so fractions are cut, not
  // rounded.
  int extraMicros;
  // Seconds east of UTC to write the time in.
  int offset;
  const char* text;
};

TEST(IsoLocalTime, WritesLocalDateTimeMillisecondsAndOffset) {
  // Each case writes the UTC instant in its offset: 14:35:09.120 UTC at -10800 becomes
  // 11:35:09.120, and the same midnight at -14400 falls back to the 28th. Half-hour offsets, the
  // epoch and an instant past 2^31 seconds are covered too.
  const ExpiryCase cases[] = {
      {1741358109120, 0, -10800, "2025-03-07T11:35:09.120-03:00"},
      {1741358109120, 999, 0, "2025-03-07T14:35:09.120+00:00"},
      {1735689599999, 0, 10800, "2025-01-01T02:59:59.999+03:00"},
      {1735689599999, 0, -10800, "2024-12-31T20:59:59.999-03:00"},
      {1709175600000, 0, -10800, "2024-02-29T00:00:00.000-03:00"},
      {1709175600000, 0, -14400, "2024-02-28T23:00:00.000-04:00"},
      {0, 0, 19800, "1970-01-01T05:30:00.000+05:30"},
      {2147483648000, 0, -34200, "2038-01-18T17:44:08.000-09:30"},
  };
  for (const ExpiryCase& c : cases) {
    auto instant = std::chrono::system_clock::time_point(std::chrono::milliseconds(c.ms) +
                                                         std::chrono::microseconds(c.extraMicros));
    EXPECT_EQ(isoLocalTime(instant, c.offset), c.text);
  }
}

#ifndef _WIN32
// Uses the POSIX setenv and tzset, so it does not build on Windows.
TEST(LocalUtcOffset, FollowsTheTimeZoneOfTheComputer) {
  const char* saved = std::getenv("TZ");
  // Kept so the zone of the process can be put back; other tests read local time.
  std::string previous = saved ? saved : "";
  const std::pair<const char*, std::pair<std::time_t, int>> cases[] = {
      {"America/Sao_Paulo", {1741358109, -10800}},  // 2025-03-07
      {"America/Sao_Paulo", {1516017600, -7200}},   // 2018-01-15, summer time then
      {"Asia/Kolkata", {1741358109, 19800}},
      {"UTC", {1741358109, 0}},
  };
  for (const auto& [zone, at] : cases) {
    setenv("TZ", zone, 1);
    // Makes the C library reread TZ before localUtcOffset asks it for the offset.
    tzset();
    // EXPECT rather than ASSERT, so a failing case still reaches the restore below.
    EXPECT_EQ(localUtcOffset(at.first), at.second) << zone << " " << at.first;
  }
  // Restores TZ as it was, or removes it when it was unset, then rereads it.
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
#endif

struct UnexpectedCase {
  int status;
  const char* body;
};

TEST_F(PixTest, AnswerWithoutPositiveIdOrCodeIsUnexpected) {
  // Each successful answer lacks a positive integer id or a non-empty string qr_code, and the last
  // is a 200 that is not JSON at all.
  const UnexpectedCase cases[] = {
      {201, R"({"id":0,"point_of_interaction":{"transaction_data":{"qr_code":"000201X"}}})"},
      {201, R"({"id":-4,"point_of_interaction":{"transaction_data":{"qr_code":"000201X"}}})"},
      {201, R"({"id":"123","point_of_interaction":{"transaction_data":{"qr_code":"000201X"}}})"},
      {201, R"({"id":12.5,"point_of_interaction":{"transaction_data":{"qr_code":"000201X"}}})"},
      {201, R"({"point_of_interaction":{"transaction_data":{"qr_code":"000201X"}}})"},
      {201, R"({"id":123})"},
      {201, R"({"id":123,"point_of_interaction":"pix"})"},
      {201, R"({"id":123,"point_of_interaction":{"transaction_data":[]}})"},
      {201, R"({"id":123,"point_of_interaction":{"transaction_data":{"qr_code":""}}})"},
      {201, R"({"id":123,"point_of_interaction":{"transaction_data":{"qr_code":7}}})"},
      {200, "<html>ok</html>"},
  };
  for (const UnexpectedCase& c : cases) {
    SCOPED_TRACE(c.body);
    fake->answerNext(c.status, c.body);
    PixCharge charge = create();
    // A rejected answer also leaves id and code empty rather than half filled.
    EXPECT_EQ(charge.error, kMpUnexpected);
    EXPECT_EQ(charge.id, 0);
    EXPECT_EQ(charge.copyPaste, "");
  }
}

TEST_F(PixTest, MinimalSuccessfulAnswersAreAccepted) {
  // Ids beyond 32 bits are kept, and a float with an integral value such as 7.7e3 is taken as
  // 7700, while 12.5 above is refused.
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"id":77,"point_of_interaction":{"transaction_data":{"qr_code":"000201A"}}})", 77},
      {R"({"id":98765432101,"point_of_interaction":{"transaction_data":{"qr_code":"000201A"}}})",
       98765432101},
      {R"({"id":7.7e3,"point_of_interaction":{"transaction_data":{"qr_code":"000201A"}}})", 7700},
  };
  for (const auto& [body, id] : cases) {
    SCOPED_TRACE(body);
    fake->answerNext(201, body);
    PixCharge charge = create();
    EXPECT_EQ(charge.error, "");
    EXPECT_EQ(charge.id, id);
    EXPECT_EQ(charge.copyPaste, "000201A");
  }
}

TEST_F(PixTest, CreateFailuresGiveTheClientMessages) {
  const std::string refused = kMpChargeRefused;
  // A refused token has its own message; other refusals append the server's reason, or "erro HTTP
  // <status>" when the answer gives none.
  const std::pair<MpFault, std::string> cases[] = {
      {MpFault::Unauthorized, kMpTokenRefused},
      {MpFault::BadRequestMessage, refused + test::kFakeRefusal},
      {MpFault::BadRequestErrors, refused + "erro HTTP 400"},
      {MpFault::ServerErrorHtml, refused + "erro HTTP 500"},
  };
  for (const auto& [fault, message] : cases) {
    SCOPED_TRACE(message);
    fake->failNext(fault);
    PixCharge charge = create();
    EXPECT_EQ(charge.error, message);
    EXPECT_EQ(charge.id, 0);
  }
  // A server that closes the connection without answering counts as no connection.
  setMercadoPagoBaseForTests(fake->hangUpBaseUrl());
  EXPECT_EQ(create().error, kMpNoConnection);
}

TEST_F(PixTest, CreateThatNeverGetsAnAnswerIsNoConnection) {
  // Shortens the request timeout so a stalled answer ends the call within the test.
  limitRequests(300ms);
  fake->failNext(MpFault::Stall);
  EXPECT_EQ(create().error, kMpNoConnection);
}

TEST_F(PixTest, StatusReadsThePaymentWithoutBodyOrKey) {
  PixCharge charge = create();
  ASSERT_EQ(charge.error, "");
  MpText status = pixStatus(kToken, charge.id);
  EXPECT_EQ(status.error, "");
  EXPECT_EQ(status.value, "pending");
  test::MpRequest seen = fake->lastRequest();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/payments/" + std::to_string(charge.id));
  EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen.body, "");
  // A status read is a plain GET: no body and no idempotency key.
  EXPECT_FALSE(http::findHeader(seen.headers, "X-Idempotency-Key").has_value());
}

TEST_F(PixTest, StatusFollowsThePayment) {
  using Move = void (test::FakeMercadoPago::*)(std::int64_t);
  const std::pair<Move, const char*> cases[] = {
      {&test::FakeMercadoPago::approvePayment, "approved"},
      {&test::FakeMercadoPago::rejectPayment, "rejected"},
      {&test::FakeMercadoPago::expirePayment, "cancelled"},
      {&test::FakeMercadoPago::processPayment, "in_process"},
  };
  for (const auto& [move, status] : cases) {
    SCOPED_TRACE(status);
    PixCharge charge = create();
    ((*fake).*move)(charge.id);
    MpText got = pixStatus(kToken, charge.id);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.value, status);
  }
}

TEST_F(PixTest, StatusWithoutStatusTextIsEmptyAndNoError) {
  // A 200 whose status is missing, not a string, or whose body is not a JSON object gives an empty
  // status with no error.
  for (const char* body : {R"({"id":5})", R"({"id":5,"status":3})", "[]", "oops"}) {
    SCOPED_TRACE(body);
    fake->answerNext(200, body);
    MpText got = pixStatus(kToken, 5);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.value, "");
  }
}

TEST_F(PixTest, StatusFailuresGiveTheMessages) {
  fake->failNext(MpFault::ServerErrorHtml);
  // failNext affects only the next request; the second call reaches the fake's own handling, which
  // has no payment 5 and refuses with its reason.
  EXPECT_EQ(pixStatus(kToken, 5).error, std::string(kMpChargeRefused) + "erro HTTP 500");
  EXPECT_EQ(pixStatus(kToken, 5).error, std::string(kMpChargeRefused) + "Payment not found");
  fake->failNext(MpFault::Unauthorized);
  EXPECT_EQ(pixStatus(kToken, 5).error, kMpTokenRefused);
}

TEST_F(PixTest, CancelPutsCancelledWithoutKey) {
  PixCharge charge = create();
  pixCancel(kToken, charge.id);
  test::MpRequest seen = fake->lastRequest();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/v1/payments/" + std::to_string(charge.id));
  EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"status":"cancelled"})");
  // Cancelling sends the status change as a PUT body, again with no idempotency key.
  EXPECT_FALSE(http::findHeader(seen.headers, "X-Idempotency-Key").has_value());
  EXPECT_EQ(fake->payment(charge.id).status, "cancelled");
}

TEST_F(PixTest, CancelThatFailsIsSilent) {
  PixCharge charge = create();
  fake->approvePayment(charge.id);
  // pixCancel gives no result to check; only the fake's record shows the payment kept its status.
  pixCancel(kToken, charge.id);  // Mercado Pago refuses to cancel an approved payment
  EXPECT_EQ(fake->payment(charge.id).status, "approved");
  setMercadoPagoBaseForTests(fake->hangUpBaseUrl());
  pixCancel(kToken, charge.id);
  // Two requests reached the fake, the charge and the refused cancel; the call to the hang-up
  // address is not among them.
  EXPECT_EQ(fake->requests().size(), 2u);
}

TEST(PixKioskStatus, MapsPaymentStatuses) {
  // Only exact lowercase texts map; "Approved" and the spelling "canceled" fall through to pending
  // like any unknown text.
  const std::pair<const char*, const char*> cases[] = {
      {"approved", "approved"},  {"rejected", "failed"},     {"cancelled", "failed"},
      {"refunded", "failed"},    {"charged_back", "failed"}, {"pending", "pending"},
      {"in_process", "pending"}, {"authorized", "pending"},  {"in_mediation", "pending"},
      {"", "pending"},           {"Approved", "pending"},    {"canceled", "pending"},
  };
  for (const auto& [status, kiosk] : cases) EXPECT_EQ(pixKioskStatus(status), kiosk) << status;
}

}  // namespace
}  // namespace tamsel
