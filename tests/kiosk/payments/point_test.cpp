/*
 * Tests the card-terminal order client against the same fake payment server. pointCall is the
 * shared request path, giving the status, parsed body and an error text built from the answer, and
 * the other calls build on it: pointTerminals lists terminals, pointSetPDV switches one to PDV
 * mode, pointCreate posts an order, pointStatus reads and maps it, and pointCancel cancels then
 * reads it. An empty token stops every call before any request. Cases that need a special answer
 * queue it with answerNext or failNext, which affect only the next request.
 */
#include "point.h"

#include <gtest/gtest.h>

#include <regex>

#include "fakes/fake_mercado_pago.h"
#include "utf8.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::MpFault;

constexpr char kToken[] =
    "APP_USR-4129875342873126-030711-8f3e2a9c1b7d4e6f0a5c3b8d2e1f9a7c-1987654321";
constexpr char kTerminal[] = "NEWLAND_N950__N950NCB801293324";
constexpr char kDescription[] = "Estação de Impressão – 6 página(s)";
// A lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Returns true when the request carries header `name` spelled exactly so.
bool hasHeaderSpelled(const test::MpRequest& req, const std::string& name) {
  // Compares names byte for byte, so a test can check how a header was spelled on the wire and not
  // only that its value can be found.
  for (const auto& header : req.headers) {
    if (header.first == name) return true;
  }
  return false;
}

class PointTest : public test::FakeMercadoPagoTest {
 protected:
  // Defaults are 900 cents and a 120-second timeout.
  MpText create(std::int64_t cents = 900, std::int64_t seconds = 120,
                const std::string& description = kDescription) {
    return pointCreate(kToken, kTerminal, cents, seconds, description);
  }
  // Creates an order and returns its id, failing the test when that does not work.
  std::string createdOrder() {
    // EXPECT rather than ASSERT: on failure the test goes on with an empty id.
    MpText order = create();
    EXPECT_EQ(order.error, "");
    return order.value;
  }
};

TEST_F(PointTest, CallSendsBearerJsonTypeAndCanonicalExtraHeaders) {
  // Extra header names are given in odd case; the request must carry them in canonical spelling.
  // std::nullopt means no body.
  MpResult res =
      pointCall(kToken, "POST", "v1/orders/X/cancel", std::nullopt,
                {{"x-allow-cancelable-status", "at_terminal"}, {"x-IDEMPOTENCY-key", "k1"}});
  test::MpRequest seen = fake->lastRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/orders/X/cancel");
  EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + kToken);
  // The JSON content type is sent even when there is no body.
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_TRUE(hasHeaderSpelled(seen, "X-Allow-Cancelable-Status"));
  EXPECT_EQ(seen.header("X-Allow-Cancelable-Status"), "at_terminal");
  EXPECT_TRUE(hasHeaderSpelled(seen, "X-Idempotency-Key"));
  EXPECT_EQ(seen.body, "");
}

TEST_F(PointTest, CallWithEmptyTokenSendsNothing) {
  MpResult res = pointCall("", "GET", "terminals/v1/list?limit=50");
  EXPECT_EQ(res.error, kPointNoToken);
  EXPECT_EQ(fake->requests().size(), 0u);
  EXPECT_EQ(pointTerminals("").error, kPointNoToken);
  EXPECT_EQ(pointSetPDV("", kTerminal), kPointNoToken);
  EXPECT_EQ(pointCreate("", kTerminal, 900, 120, kDescription).error, kPointNoToken);
  EXPECT_EQ(pointStatus("", "ORD1").error, kPointNoToken);
  // Cancel still answers "cancelled" without a token, matching how it hides every other failure.
  EXPECT_EQ(pointCancel("", "ORD1"), "cancelled");
  EXPECT_EQ(fake->requests().size(), 0u);
}

struct RefusalCase {
  int status;
  std::string body;
  std::string reason;
};

TEST_F(PointTest, RefusalsNameTheirReason) {
  // The reason is the answer's "message" when it is a non-empty string, else the first "errors"
  // element's non-empty string "message", else "erro HTTP <status>". So
  // {"message":"","errors":[{"message":"first"}]} gives "first", while any status from 300 up
  // counts as a refusal.
  const RefusalCase cases[] = {
      {401, R"({"message":"invalid access token"})", "invalid access token"},
      {401, "{}", "erro HTTP 401"},
      {403, "", "erro HTTP 403"},
      {400, R"({"message":"bad amount","errors":[{"message":"second"}]})", "bad amount"},
      {400, R"({"errors":[{"code":"x","message":"first"},{"message":"second"}]})", "first"},
      {400, R"({"message":"","errors":[{"message":"first"}]})", "first"},
      {400, R"({"errors":[{"message":""}]})", "erro HTTP 400"},
      {400, R"({"errors":["first"]})", "erro HTTP 400"},
      {400, R"({"errors":[]})", "erro HTTP 400"},
      {400, R"({"errors":{"message":"first"}})", "erro HTTP 400"},
      {409, R"({"message":7})", "erro HTTP 409"},
      {300, "{}", "erro HTTP 300"},
      {500, "<html><body>Internal Server Error</body></html>", "erro HTTP 500"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.body);
    fake->answerNext(c.status, c.body);
    MpResult res = pointCall(kToken, "GET", "v1/orders/ORD1");
    EXPECT_EQ(res.error, kPointRefused + c.reason);
    EXPECT_EQ(res.status, c.status);
  }
}

TEST_F(PointTest, RefusalKeepsTheAnswerAndStatus) {
  fake->failNext(MpFault::BadRequestErrors);
  MpResult res = pointCall(kToken, "GET", "v1/orders/ORD1");
  EXPECT_EQ(res.error, std::string(kPointRefused) + test::kFakeErrorsRefusal);
  EXPECT_EQ(res.status, 400);
  // A refusal keeps the parsed answer, so callers can look into it as well as read the message.
  EXPECT_EQ(res.body["errors"][0]["message"], test::kFakeErrorsRefusal);
}

TEST_F(PointTest, SuccessBelow300KeepsTheAnswer) {
  // Any status from 200 to 299 is a success that keeps the parsed answer.
  for (int status : {200, 201, 299}) {
    SCOPED_TRACE(status);
    fake->answerNext(status, R"({"id":"ORD1","status":"created"})");
    MpResult res = pointCall(kToken, "GET", "v1/orders/ORD1");
    EXPECT_EQ(res.error, "");
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body["status"], "created");
  }
}

TEST_F(PointTest, NoAnswerIsNoConnection) {
  setMercadoPagoBaseForTests(fake->hangUpBaseUrl());
  EXPECT_EQ(pointCall(kToken, "GET", "v1/orders/ORD1").error, kMpNoConnection);
  // Points back at the working fake, so the stall case below tests a timeout and not a hang-up.
  setMercadoPagoBaseForTests(fake->baseUrl());
  limitRequests(300ms);
  fake->failNext(MpFault::Stall);
  EXPECT_EQ(pointCall(kToken, "GET", "v1/orders/ORD1").error, kMpNoConnection);
}

TEST_F(PointTest, TerminalsListsTheFirstPage) {
  PointTerminals got = pointTerminals(kToken);
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.terminals.size(), 1u);
  EXPECT_EQ(got.terminals[0].ID, kTerminal);
  EXPECT_EQ(got.terminals[0].OperatingMode, "STANDALONE");
  test::MpRequest seen = fake->lastRequest();
  EXPECT_EQ(seen.method, "GET");
  // Only the first page is asked for, with at most 50 terminals.
  EXPECT_EQ(seen.target, "/terminals/v1/list?limit=50");
  EXPECT_EQ(seen.body, "");
}

TEST_F(PointTest, TerminalsSkipsElementsWithoutId) {
  // Only objects with a non-empty string id are kept; an operating mode that is not a string
  // becomes empty.
  fake->setTerminals(OrderedJson::parse(R"([
    {"operating_mode": "PDV"}, "NEWLAND_1", 5, null, {"id": ""}, {"id": 12},
    {"id": "GERTEC_A", "operating_mode": 7}, {"id": "GERTEC_B", "operating_mode": "PDV"}])"));
  PointTerminals got = pointTerminals(kToken);
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.terminals.size(), 2u);
  EXPECT_EQ(got.terminals[0].ID, "GERTEC_A");
  EXPECT_EQ(got.terminals[0].OperatingMode, "");
  EXPECT_EQ(got.terminals[1].ID, "GERTEC_B");
  EXPECT_EQ(got.terminals[1].OperatingMode, "PDV");
}

TEST_F(PointTest, NoUsableTerminalGivesTheMessage) {
  // None of these has a usable terminal under data.terminals, including one whose terminals sit at
  // the top level instead.
  const char* answers[] = {
      R"({"data":{"terminals":[]}})",
      R"({"data":{"terminals":[{"id":""}]}})",
      R"({"data":{"terminals":"x"}})",
      R"({"data":{}})",
      R"({"data":[]})",
      R"({"terminals":[{"id":"A"}]})",
      "{}",
  };
  for (const char* body : answers) {
    SCOPED_TRACE(body);
    fake->answerNext(200, body);
    PointTerminals got = pointTerminals(kToken);
    EXPECT_EQ(got.error, kPointNoTerminal);
    EXPECT_TRUE(got.terminals.empty());
  }
}

TEST_F(PointTest, TerminalsFailureGivesTheMessage) {
  fake->failNext(MpFault::Unauthorized);
  EXPECT_EQ(pointTerminals(kToken).error, std::string(kPointRefused) + "invalid access token");
}

TEST_F(PointTest, SetPdvPatchesTheTerminalMode) {
  EXPECT_EQ(pointSetPDV(kToken, kTerminal), "");
  test::MpRequest seen = fake->lastRequest();
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.target, "/terminals/v1/setup");
  EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + kToken);
  // The body must match byte for byte, field order included.
  EXPECT_EQ(seen.body,
            std::string(R"({"terminals":[{"id":")") + kTerminal + R"(","operating_mode":"PDV"}]})");
  // The fake really changed the mode, as the next listing shows.
  EXPECT_EQ(pointTerminals(kToken).terminals.at(0).OperatingMode, "PDV");
}

TEST_F(PointTest, SetPdvRefusalGivesTheMessage) {
  EXPECT_EQ(pointSetPDV(kToken, "UNKNOWN_1"),
            std::string(kPointRefused) + "Terminal UNKNOWN_1 not found.");
  fake->failNext(MpFault::ServerErrorHtml);
  EXPECT_EQ(pointSetPDV(kToken, kTerminal), std::string(kPointRefused) + "erro HTTP 500");
}

TEST(IsoDuration, WholeMinutesElseSeconds) {
  // A whole number of minutes is written in minutes, 0 included, and anything else in seconds;
  // there is no hour form, so 3600 is PT60M.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "PT0M"},    {30, "PT30S"},   {59, "PT59S"},     {60, "PT1M"},
      {61, "PT61S"},  {90, "PT90S"},   {120, "PT2M"},     {300, "PT5M"},
      {600, "PT10M"}, {3600, "PT60M"}, {3601, "PT3601S"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(isoDuration(seconds), text) << seconds;
}

TEST_F(PointTest, CreatePostsTheOrderWithAFreshUuidKey) {
  MpText first = create(900, 120);
  ASSERT_EQ(first.error, "");
  test::MpRequest seen = fake->lastRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/orders");
  EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  std::string key = seen.header("X-Idempotency-Key");
  EXPECT_TRUE(std::regex_match(key, kUuid)) << key;

  OrderedJson body = seen.json();
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  // Field order is checked, not just presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "external_reference", "expiration_time",
                                            "description", "transactions", "config"}));
  EXPECT_EQ(body["type"], "point");
  std::string reference = body["external_reference"];
  // Each order gets its own reference: a fixed prefix and 20 hex digits.
  EXPECT_TRUE(std::regex_match(reference, std::regex("tamsel-[0-9a-f]{20}"))) << reference;
  EXPECT_EQ(body["expiration_time"], "PT2M");
  EXPECT_EQ(body["description"], kDescription);
  // Unlike the PIX charge, the amount goes out as a JSON string.
  EXPECT_EQ(body["transactions"], OrderedJson::parse(R"({"payments":[{"amount":"9.00"}]})"));
  EXPECT_EQ(body["config"],
            OrderedJson::parse(std::string(R"({"point":{"terminal_id":")") + kTerminal +
                               R"(","print_on_terminal":"no_ticket"}})"));

  MpText second = create(900, 120);
  std::string secondKey = fake->lastRequest().header("X-Idempotency-Key");
  // Every order gets a fresh key and reference, and the fake returns a distinct id.
  EXPECT_NE(key, secondKey);
  EXPECT_NE(reference, fake->lastRequest().json()["external_reference"]);
  EXPECT_NE(first.value, second.value);
}

TEST_F(PointTest, CreateReturnsTheOrderId) {
  MpText order = create();
  ASSERT_EQ(order.error, "");
  // The fake gives the first order it creates this id.
  EXPECT_EQ(order.value, "ORD01JQ4S4KY8HWQ6NA5PXB60001");
  EXPECT_EQ(fake->order(order.value).status, "created");
}

TEST_F(PointTest, AmountGoesOutAsTextWithTwoDecimals) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0.00"}, {5, "0.05"}, {150, "1.50"}, {1234, "12.34"}, {123456, "1234.56"},
  };
  for (const auto& [cents, text] : cases) {
    SCOPED_TRACE(cents);
    create(cents);
    std::string body = fake->lastRequest().body;
    // The amount must appear as a string with two decimals: 5 cents gives "0.05".
    EXPECT_NE(body.find(std::string(R"("payments":[{"amount":")") + text + "\"}]"),
              std::string::npos)
        << body;
  }
}

TEST_F(PointTest, ExpirationIsTheTimeoutWithAFloorOf30Seconds) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {120, "PT2M"}, {300, "PT5M"}, {20, "PT30S"}, {0, "PT30S"},
      {29, "PT30S"}, {30, "PT30S"}, {31, "PT31S"}, {90, "PT90S"},
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    create(900, seconds);
    EXPECT_EQ(fake->lastRequest().json()["expiration_time"], text);
  }
}

TEST_F(PointTest, DescriptionIsCutTo150CodePoints) {
  std::string exact;
  // 150 code points, each of several bytes, so cutting by bytes would stop far earlier.
  for (int i = 0; i < 150; ++i) exact += i % 2 ? "ã" : "–";
  const std::pair<std::string, std::string> cases[] = {
      {exact + "ção e mais cinquenta letras", exact},
      {exact, exact},
      {std::string(200, 'a'), std::string(150, 'a')},
      {"curta", "curta"},
  };
  for (const auto& [description, sent] : cases) {
    create(900, 120, description);
    std::string got = fake->lastRequest().json()["description"];
    EXPECT_EQ(got, sent);
    // Decoding shows the result is whole UTF-8 of at most 150 code points.
    EXPECT_LE(utf8::decode(got).size(), 150u);
  }
}

TEST_F(PointTest, CreateAnswerWithoutIdTextIsUnexpected) {
  // The order id must be a non-empty string; a numeric id is refused here, unlike the PIX charge.
  for (const char* body : {R"({"status":"created"})", R"({"id":""})", R"({"id":12345})", "[]"}) {
    SCOPED_TRACE(body);
    fake->answerNext(201, body);
    MpText order = create();
    EXPECT_EQ(order.error, kMpUnexpected);
    EXPECT_EQ(order.value, "");
  }
}

TEST_F(PointTest, CreateRefusalGivesTheMessage) {
  fake->failNext(MpFault::BadRequestErrors);
  EXPECT_EQ(create().error, std::string(kPointRefused) + test::kFakeErrorsRefusal);
  fake->failNext(MpFault::BadRequestMessage);
  EXPECT_EQ(create().error, std::string(kPointRefused) + test::kFakeRefusal);
}

TEST_F(PointTest, StatusReadsTheOrder) {
  std::string id = createdOrder();
  MpText status = pointStatus(kToken, id);
  EXPECT_EQ(status.error, "");
  // A freshly created order reads as pending.
  EXPECT_EQ(status.value, "pending");
  test::MpRequest seen = fake->lastRequest();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/orders/" + id);
  EXPECT_EQ(seen.body, "");
  EXPECT_FALSE(http::findHeader(seen.headers, "X-Idempotency-Key").has_value());
}

TEST_F(PointTest, StatusMapsOrderStatusesToKioskStatuses) {
  // Only exact lowercase texts map; here "canceled" is the failing spelling, and "cancelled" falls
  // through to pending, the reverse of pixKioskStatus.
  const std::pair<const char*, const char*> cases[] = {
      {"processed", "approved"},
      {"failed", "failed"},
      {"expired", "failed"},
      {"canceled", "failed"},
      {"refunded", "failed"},
      {"created", "pending"},
      {"at_terminal", "pending"},
      {"action_required", "pending"},
      {"cancelled", "pending"},
      {"Processed", "pending"},
      {"", "pending"},
  };
  std::string id = createdOrder();
  for (const auto& [status, kiosk] : cases) {
    SCOPED_TRACE(status);
    fake->setOrderStatus(id, status);
    MpText got = pointStatus(kToken, id);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.value, kiosk);
  }
}

TEST_F(PointTest, StatusWithoutStatusTextIsPending) {
  // A missing or non-string status, or a body that is not JSON, reads as pending, where the PIX
  // read gives an empty text.
  for (const char* body : {R"({"id":"ORD1"})", R"({"id":"ORD1","status":1})", "<html></html>"}) {
    SCOPED_TRACE(body);
    fake->answerNext(200, body);
    MpText got = pointStatus(kToken, "ORD1");
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.value, "pending");
  }
}

TEST_F(PointTest, StatusFailureGivesTheMessage) {
  EXPECT_EQ(pointStatus(kToken, "ORD404").error, std::string(kPointRefused) + "Order not found.");
}

TEST_F(PointTest, OrderIdsStayOnePathSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"ORD01JQ4S4KY8HWQ6NA5PXB65B3D3", "/v1/orders/ORD01JQ4S4KY8HWQ6NA5PXB65B3D3"},
      {"..", "/v1/orders/%2E%2E"},
      {"../../users/me", "/v1/orders/%2E%2E%2F%2E%2E%2Fusers%2Fme"},
      {"a?b#c d", "/v1/orders/a%3Fb%23c%20d"},
  };
  for (const auto& [id, target] : cases) {
    pointStatus(kToken, id);
    EXPECT_EQ(fake->lastRequest().target, target);
  }
}

TEST_F(PointTest, CancelPostsWithCancelableStatusThenReadsTheOrder) {
  std::string id = createdOrder();
  EXPECT_EQ(pointCancel(kToken, id), "cancelled");
  std::vector<test::MpRequest> seen = fake->requests();
  // Three requests: the create, the cancel and the status read that settles the outcome.
  ASSERT_EQ(seen.size(), 3u);
  const test::MpRequest& cancel = seen[1];
  EXPECT_EQ(cancel.method, "POST");
  EXPECT_EQ(cancel.target, "/v1/orders/" + id + "/cancel");
  EXPECT_EQ(cancel.header("Authorization"), std::string("Bearer ") + kToken);
  // The at_terminal header asks the server to cancel even an order already sent to the terminal.
  EXPECT_TRUE(hasHeaderSpelled(cancel, "X-Allow-Cancelable-Status"));
  EXPECT_EQ(cancel.header("X-Allow-Cancelable-Status"), "at_terminal");
  std::string key = cancel.header("X-Idempotency-Key");
  EXPECT_TRUE(std::regex_match(key, kUuid)) << key;
  // The cancel has its own UUID key, not the one the order was created with.
  EXPECT_NE(key, seen[0].header("X-Idempotency-Key"));
  EXPECT_EQ(cancel.body, "");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/v1/orders/" + id);
  // The fake records the server's spelling "canceled", while pointCancel reports "cancelled".
  EXPECT_EQ(fake->order(id).status, "canceled");
}

TEST_F(PointTest, CancelReachesAnOrderAtTheTerminal) {
  std::string id = createdOrder();
  // Moves the order to the terminal first, so the cancel header is what lets it through.
  fake->processOrder(id);
  EXPECT_EQ(pointCancel(kToken, id), "cancelled");
  EXPECT_EQ(fake->order(id).status, "canceled");
}

TEST_F(PointTest, CancelOfAnOrderPaidAsTheCancelArrivesIsApproved) {
  std::string id = createdOrder();
  fake->payOrderOnCancel(id);
  // The order turns paid as the cancel arrives, and the cancel answer itself reports that.
  EXPECT_EQ(pointCancel(kToken, id), "approved");
  EXPECT_EQ(fake->requests().size(), 2u);  // the cancel answer settles it: no status read
}

TEST_F(PointTest, CancelOfAnOrderAlreadyPaidIsApprovedThroughTheStatusRead) {
  std::string id = createdOrder();
  fake->approveOrder(id);
  EXPECT_EQ(pointCancel(kToken, id), "approved");  // the cancel is refused with 409
  fake->failNext(MpFault::ServerErrorHtml);
  EXPECT_EQ(pointCancel(kToken, id), "approved");  // the cancel breaks; the read tells
}

TEST_F(PointTest, CancelHidesEveryFailureBehindCancelled) {
  std::string id = createdOrder();
  // Both the cancel and the status read fail, so nothing shows the order was paid.
  fake->failNext(MpFault::ServerErrorHtml, 2);
  EXPECT_EQ(pointCancel(kToken, id), "cancelled");
  // A rejected order also reads as a plain cancellation.
  fake->rejectOrder(id);
  EXPECT_EQ(pointCancel(kToken, id), "cancelled");
  EXPECT_EQ(pointCancel(kToken, "ORD404"), "cancelled");
  setMercadoPagoBaseForTests(fake->hangUpBaseUrl());
  EXPECT_EQ(pointCancel(kToken, id), "cancelled");
}

}  // namespace
}  // namespace tamsel
