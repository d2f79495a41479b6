// A scriptable Mercado Pago on loopback for tests: it answers the payments, orders, terminals
// and account requests the kiosk makes, in the shapes of Mercado Pago's public API, records
// every request, and can be told to move a payment or order along or to misbehave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.h"
#include "json_codec.h"

namespace tamsel::test {

// One request as the fake received it.
struct MpRequest {
  std::string method;
  std::string target;  // as sent: path and query, still encoded
  std::string path;    // decoded, with its leading "/": "/v1/payments"
  std::string query;   // the raw text after "?"
  http::Headers headers;
  std::string body;

  // Returns the first value of header `name` (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  // Returns the body as JSON, or null when it is not JSON.
  OrderedJson json() const;
};

// Ways the fake can misbehave on one request.
enum class MpFault {
  Unauthorized,       // 401 with Mercado Pago's JSON error body
  BadRequestMessage,  // 400 {"message": kFakeRefusal, "error": "bad_request", ...}
  BadRequestErrors,   // 400 {"errors": [{"code": ..., "message": kFakeErrorsRefusal}]}
  ServerErrorHtml,    // 500 with an HTML page
  Stall,              // no answer until the fake is closed: the client runs into its limit
  LostAnswer,         // handled as usual (a payment or order is made), then no answer until the
                      // fake is closed: Mercado Pago acted, the client never learns it
};

// The "message" of BadRequestMessage and the first error's "message" of BadRequestErrors.
inline constexpr char kFakeRefusal[] = "payer.email must be a valid email";
inline constexpr char kFakeErrorsRefusal[] = "The terminal is not in PDV mode.";

// A payment as the fake keeps it.
struct FakePayment {
  std::string status;        // "pending", "approved", "rejected", "cancelled", "in_process"
  std::string statusDetail;  // "pending_waiting_transfer", "accredited", ...
  OrderedJson request;       // the body that created it
  std::string qrCode;        // its PIX copy-and-paste code
};

// An order as the fake keeps it.
struct FakeOrder {
  std::string status;   // "created", "at_terminal", "processed", "canceled", "failed", "expired"
  OrderedJson request;  // the body that created it
  bool paysOnCancel = false;  // the customer pays just as the cancel arrives
};

class FakeMercadoPago {
 public:
  // Starts serving on 127.0.0.1 at a port the system chooses, with one terminal in the account
  // ("STANDALONE" mode) and an account named "GRAFICABOAVISTA".
  FakeMercadoPago();
  // Releases stalled requests and stops serving.
  ~FakeMercadoPago();
  FakeMercadoPago(const FakeMercadoPago&) = delete;
  FakeMercadoPago& operator=(const FakeMercadoPago&) = delete;

  // Returns the API base to point the client at: "http://127.0.0.1:<port>/".
  std::string baseUrl() const;
  // Returns a base whose port accepts every connection and closes it without a word.
  std::string hangUpBaseUrl() const;

  // Returns every request received so far, in arrival order.
  std::vector<MpRequest> requests() const;
  // Returns the last request received; fails the current test when there is none.
  MpRequest lastRequest() const;

  // Makes the next `times` requests misbehave as `fault` (queued after earlier scripts).
  void failNext(MpFault fault, int times = 1);
  // Makes the next request get exactly this answer (queued after earlier scripts).
  void answerNext(int status, std::string body, std::string contentType = "application/json");

  // Moves payment `id` to a status, as the payer or the bank would.
  void approvePayment(std::int64_t id);  // "approved" / "accredited"
  void rejectPayment(std::int64_t id);   // "rejected" / "rejected_by_bank"
  void expirePayment(std::int64_t id);   // "cancelled" / "expired"
  void processPayment(std::int64_t id);  // "in_process" / "pending_review_manual"
  // Sets payment `id` to any status text (one outside Mercado Pago's list, too).
  void setPaymentStatus(std::int64_t id, std::string status, std::string detail);
  // Returns payment `id` as kept now; fails the current test when there is none.
  FakePayment payment(std::int64_t id) const;
  // Returns every payment as kept now, by id (ids grow with each new payment).
  std::map<std::int64_t, FakePayment> payments() const;

  // Moves order `id` along, as the terminal would.
  void approveOrder(const std::string& id);  // "processed": the customer paid
  void rejectOrder(const std::string& id);   // "failed": the card was refused
  void expireOrder(const std::string& id);   // "expired": nobody paid in time
  void processOrder(const std::string& id);  // "at_terminal": the terminal is taking the card
  // Sets order `id` to any status text.
  void setOrderStatus(const std::string& id, std::string status);
  // Makes the customer pay order `id` just as its cancel arrives: the cancel answers processed.
  void payOrderOnCancel(const std::string& id);
  // Returns order `id` as kept now; fails the current test when there is none.
  FakeOrder order(const std::string& id) const;
  // Returns every order as kept now, by id (later orders sort after earlier ones).
  std::map<std::string, FakeOrder> orders() const;

  // Replaces the "terminals" array of the terminals listing (kept as given, odd elements too).
  void setTerminals(OrderedJson terminals);
  // Replaces the users/me answer.
  void setAccount(OrderedJson account);

 private:
  struct Script {
    int status = 200;
    std::string body;
    std::string contentType;
    bool stall = false;
    bool handleFirst = false;  // with stall: the request is handled before the stall
  };

  http::Response serve(http::Request& req);
  http::Response route(const MpRequest& req);
  http::Response createPayment(const MpRequest& req);
  http::Response readPayment(std::int64_t id);
  http::Response updatePayment(std::int64_t id, const MpRequest& req);
  http::Response createOrder(const MpRequest& req);
  http::Response readOrder(const std::string& id);
  http::Response cancelOrder(const std::string& id, const MpRequest& req);
  http::Response setupTerminals(const MpRequest& req);
  OrderedJson paymentJson(std::int64_t id, const FakePayment& p) const;
  OrderedJson orderJson(const std::string& id, const FakeOrder& o) const;
  void stallUntilClosed();

  mutable std::mutex mu_;
  std::condition_variable closing_;
  bool closed_ = false;
  std::vector<MpRequest> requests_;
  std::deque<Script> scripts_;
  std::map<std::int64_t, FakePayment> payments_;
  std::map<std::string, std::int64_t> paymentKeys_;  // idempotency key -> payment id
  std::map<std::string, FakeOrder> orders_;
  std::map<std::string, std::string> orderKeys_;  // idempotency key -> order id
  std::int64_t nextPayment_ = 1319283745;
  int nextOrder_ = 1;
  OrderedJson terminals_;
  OrderedJson account_;
  std::unique_ptr<http::Server> server_;
  struct HangUp;
  std::unique_ptr<HangUp> hangUp_;
};

// Fixture: a fresh fake for every test, with the Mercado Pago client pointed at it.
class FakeMercadoPagoTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Makes the client give up after `limit` instead of the test default of 10 seconds.
  void limitRequests(std::chrono::milliseconds limit);

  std::unique_ptr<FakeMercadoPago> fake;
};

// Returns a PIX copy-and-paste code (EMV form "000201...6304" and its CRC-16) for a charge of
// `amount` (text with two decimals) under transaction id `txid`.
std::string pixCopyPaste(const std::string& amount, const std::string& txid);

}  // namespace tamsel::test
