/*
 * Imitates the payment provider's HTTP API for tests. serve records each request, then takes the
 * next scripted fault or answer if one is queued. Otherwise it checks for a Bearer token and
 * routes by method and path segments to handlers for the account, terminals, PIX payments and
 * point orders. Payments and orders live in maps guarded by mu_, with idempotency keys mapped back
 * to them. Tests move them between statuses with the setters and read them back. Stalled answers
 * wait on closing_ until the destructor sets closed_. HangUp is a second port that reads and hangs
 * up, and FakeMercadoPagoTest wires a fresh fake into the client for each test.
 */
#include "fakes/fake_mercado_pago.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <utility>

#include "mercado_pago.h"

namespace tamsel::test {
namespace {

// Request bodies are read in 16 KiB chunks until 1 MiB (1 << 20) is reached; the last chunk can
// overshoot by up to 16383 bytes.
constexpr std::size_t kMaxRequestBody = 1 << 20;
// Sent unchanged as qr_code_base64 in every payment view.
constexpr char kQrImage[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";
// Body of the ServerErrorHtml fault, sent as text/html with status 500.
constexpr char kHtml500[] =
    "<html>\r\n<head><title>500 Internal Server Error</title></head>\r\n<body>\r\n<center><h1>500 "
    "Internal Server Error</h1></center>\r\n</body>\r\n</html>\r\n";

http::Response answer(int status, std::string body, std::string contentType) {
  http::Response r;
  r.status = status;
  r.setHeader("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

// Every JSON answer, including both error forms below, carries this content type.
http::Response jsonAnswer(int status, const OrderedJson& body) {
  return answer(status, dumpJSON(body), "application/json;charset=UTF-8");
}

// The error form of the payments API.
http::Response paymentsError(int status, const std::string& error, const std::string& message) {
  // The status is repeated inside the body as a number: 404 gives
  // {"message":…,"error":"not_found","status":404,"cause":[]}.
  return jsonAnswer(status, {{"message", message},
                             {"error", error},
                             {"status", status},
                             {"cause", OrderedJson::array()}});
}

// The error form of the orders and terminals APIs.
http::Response ordersError(int status, const std::string& code, const std::string& message) {
  // Wraps a single error object in an errors array with an empty details list.
  OrderedJson error = {{"code", code}, {"message", message}, {"details", OrderedJson::array()}};
  return jsonAnswer(status, {{"errors", OrderedJson::array({error})}});
}

std::string readAll(http::Request& req) {
  std::string body;
  char buf[16384];
  while (body.size() < kMaxRequestBody) {
    auto got = req.readBody(buf, sizeof buf);
    if (!got || *got == 0) break;
    body.append(buf, *got);
  }
  return body;
}

// Returns the EMV field `id` holding `value`: two digits of id, two of length, the value.
std::string emvField(const char* id, const std::string& value) {
  char length[8];
  // Example: id "54" with value "9.00" gives "54" + "04" + "9.00", that is "54049.00".
  std::snprintf(length, sizeof length, "%02zu", value.size());
  return id + std::string(length) + value;
}

// CRC-16/CCITT-FALSE, the checksum that closes every PIX code.
std::string emvChecksum(const std::string& text) {
  // Polynomial 0x1021, start 0xFFFF, no final XOR, most significant bit first. crc is masked to 16
  // bits after each byte because the shifts carry above bit 15. The result prints as four
  // uppercase hex digits.
  unsigned crc = 0xFFFF;
  for (unsigned char c : text) {
    crc ^= unsigned(c) << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    crc &= 0xFFFF;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", crc);
  return hex;
}

// Returns the amount of a charge body as text with two decimals ("9.00").
std::string amountText(const OrderedJson& request) {
  // A missing or non-numeric transaction_amount prints "0.00"; 9 prints "9.00" and 12.5 prints
  // "12.50".
  auto it = request.find("transaction_amount");
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                it != request.end() && it->is_number() ? it->get<double>() : 0.0);
  return text;
}

// Splits "/v1/orders/ORD1/cancel" into its segments.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  // Starts at 1 to skip the leading '/'. "/v1/orders/ORD1/cancel" gives v1, orders, ORD1, cancel.
  // A trailing slash, as in "/v1/payments/", adds an empty last segment, so that path has three
  // parts and matches no payment id.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool isDigits(const std::string& text) {
  // At most 18 digits, so std::stoll in route stays within int64 (10^18 - 1 is below its limit);
  // empty or longer ids fall through to 404.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Builds the payload as tag-length-value fields, with the amount in field 54 and txid nested as
// field 05 inside field 62. It then appends "6304", the tag and length of the checksum field,
// before computing the CRC, so the checksum covers its own header and its four hex digits complete
// that field.
std::string pixCopyPaste(const std::string& amount, const std::string& txid) {
  std::string account =
      emvField("00", "br.gov.bcb.pix") + emvField("01", "7d9f0335-8dcc-4054-9bf9-0dbd61d36906");
  std::string code = emvField("00", "01") + emvField("01", "12") + emvField("26", account) +
                     emvField("52", "0000") + emvField("53", "986") + emvField("54", amount) +
                     emvField("58", "BR") + emvField("59", "GRAFICA BOA VISTA") +
                     emvField("60", "SAO PAULO") + emvField("62", emvField("05", txid)) + "6304";
  return code + emvChecksum(code);
}

std::string MpRequest::header(std::string_view name) const {
  return http::findHeader(headers, name).value_or("");
}

OrderedJson MpRequest::json() const {
  // When parseJSON yields nothing, returns a null OrderedJson, which is why the handlers check
  // is_object before reading fields.
  return parseJSON(body, true).value_or(OrderedJson());
}

// A port that takes every connection, reads what the client sends, and hangs up unanswered.
struct FakeMercadoPago::HangUp {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::thread thread;
  // One buffer shared by every connection; what it receives is discarded.
  char scratch[4096];

  HangUp() {
    using boost::asio::ip::tcp;
    tcp::endpoint at(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen();
    // The first accept is armed before the thread starts run, so the io_context has pending work
    // and run does not return at once.
    acceptNext();
    thread = std::thread([this] { ioc.run(); });
  }
  ~HangUp() {
    // stop makes run return even with an accept pending, so join does not wait for another
    // connection.
    ioc.stop();
    thread.join();
  }
  void acceptNext() {
    // Each accepted socket is owned by a shared_ptr captured in its handlers, which keeps it alive
    // until its single read finishes and it is closed. The accept is re-armed at once so
    // connections keep being taken; an accept error ends the chain.
    auto sock = std::make_shared<boost::asio::ip::tcp::socket>(ioc);
    acceptor.async_accept(*sock, [this, sock](boost::system::error_code ec) {
      if (ec) return;
      sock->async_read_some(boost::asio::buffer(scratch),
                            [sock](boost::system::error_code, std::size_t) {
                              boost::system::error_code ignored;
                              sock->close(ignored);
                            });
      acceptNext();
    });
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

FakeMercadoPago::FakeMercadoPago() {
  // The defaults are one terminal and one account; tests replace them with setTerminals and
  // setAccount.
  terminals_ = OrderedJson::array({{{"id", "NEWLAND_N950__N950NCB801293324"},
                                    {"pos_id", 47792476},
                                    {"store_id", "58690122"},
                                    {"external_pos_id", "CAIXA01"},
                                    {"operating_mode", "STANDALONE"}}});
  account_ = {{"id", 1987654321},
              {"nickname", "GRAFICABOAVISTA"},
              {"first_name", "Gráfica"},
              {"last_name", "Boa Vista"},
              {"email", "contato@graficaboavista.com.br"},
              {"site_id", "MLB"},
              {"country_id", "BR"}};
  http::BindResult bound = http::bindListener("127.0.0.1", 0);
  // A bind failure marks the test failed, but construction goes on.
  if (!bound.error.empty()) ADD_FAILURE() << "fake Mercado Pago: " << bound.error;
  server_ = std::make_unique<http::Server>(
      std::move(bound.listener), [this](http::Request& req) { return serve(req); },
      http::ServerOptions{});
  hangUp_ = std::make_unique<HangUp>();
}

// closed_ is set and stalled handlers are woken before server_->close(), so a Stall or LostAnswer
// request returns its 504 rather than keeping its handler blocked. The hang-up port goes last.
FakeMercadoPago::~FakeMercadoPago() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  closing_.notify_all();
  server_->close();
  hangUp_.reset();
}

std::string FakeMercadoPago::baseUrl() const {
  // Unlike the dashboard fake, this base URL ends in "/".
  return "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
}

std::string FakeMercadoPago::hangUpBaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(hangUp_->port()) + "/";
}

std::vector<MpRequest> FakeMercadoPago::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// With nothing recorded, marks the test failed and returns an empty MpRequest instead of throwing.
MpRequest FakeMercadoPago::lastRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (requests_.empty()) {
    ADD_FAILURE() << "the fake Mercado Pago received no request";
    return {};
  }
  return requests_.back();
}

// Each fault becomes one Script, queued `times` times; a value of 0 or less queues nothing.
// Scripts are consumed one per request, whatever its path, in order with any queued by answerNext.
void FakeMercadoPago::failNext(MpFault fault, int times) {
  Script script;
  switch (fault) {
    case MpFault::Unauthorized:
      script = {401,
                dumpJSON(OrderedJson{{"message", "invalid access token"},
                                     {"error", "unauthorized"},
                                     {"status", 401},
                                     {"cause", OrderedJson::array()}}),
                "application/json", false};
      break;
    case MpFault::BadRequestMessage:
      script = {400,
                dumpJSON(OrderedJson{{"message", kFakeRefusal},
                                     {"error", "bad_request"},
                                     {"status", 400},
                                     {"cause", OrderedJson::array()}}),
                "application/json", false};
      break;
    case MpFault::BadRequestErrors: {
      OrderedJson error = {{"code", "invalid_terminal_mode"},
                           {"message", kFakeErrorsRefusal},
                           {"details", OrderedJson::array()}};
      script = {400, dumpJSON(OrderedJson{{"errors", OrderedJson::array({error})}}),
                "application/json", false};
      break;
    }
    case MpFault::ServerErrorHtml:
      script = {500, kHtml500, "text/html", false};
      break;
    // Stall answers nothing until the fake closes and changes no state. LostAnswer first routes
    // the request, so a payment or order is created or changed, then stalls the same way.
    case MpFault::Stall:
      script.stall = true;
      break;
    case MpFault::LostAnswer:
      script.stall = true;
      script.handleFirst = true;
      break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < times; ++i) scripts_.push_back(script);
}

void FakeMercadoPago::answerNext(int status, std::string body, std::string contentType) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back({status, std::move(body), std::move(contentType), false});
}

void FakeMercadoPago::approvePayment(std::int64_t id) {
  setPaymentStatus(id, "approved", "accredited");
}
void FakeMercadoPago::rejectPayment(std::int64_t id) {
  setPaymentStatus(id, "rejected", "rejected_by_bank");
}
void FakeMercadoPago::expirePayment(std::int64_t id) {
  setPaymentStatus(id, "cancelled", "expired");
}
void FakeMercadoPago::processPayment(std::int64_t id) {
  setPaymentStatus(id, "in_process", "pending_review_manual");
}

// Unknown ids mark the test failed and change nothing. The four helpers above set these
// status/detail pairs: approved/accredited, rejected/rejected_by_bank, cancelled/expired,
// in_process/pending_review_manual.
void FakeMercadoPago::setPaymentStatus(std::int64_t id, std::string status, std::string detail) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = payments_.find(id);
  if (it == payments_.end()) {
    ADD_FAILURE() << "the fake Mercado Pago has no payment " << id;
    return;
  }
  it->second.status = std::move(status);
  it->second.statusDetail = std::move(detail);
}

// Returns a copy; an unknown id marks the test failed and yields a default FakePayment.
FakePayment FakeMercadoPago::payment(std::int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = payments_.find(id);
  if (it == payments_.end()) {
    ADD_FAILURE() << "the fake Mercado Pago has no payment " << id;
    return {};
  }
  return it->second;
}

std::map<std::int64_t, FakePayment> FakeMercadoPago::payments() const {
  std::lock_guard<std::mutex> lock(mu_);
  return payments_;
}

void FakeMercadoPago::approveOrder(const std::string& id) {
  setOrderStatus(id, "processed");
}
void FakeMercadoPago::rejectOrder(const std::string& id) {
  setOrderStatus(id, "failed");
}
void FakeMercadoPago::expireOrder(const std::string& id) {
  setOrderStatus(id, "expired");
}
void FakeMercadoPago::processOrder(const std::string& id) {
  setOrderStatus(id, "at_terminal");
}

// Sets only the order status; orderJson derives the payment's status and detail from it. Unknown
// ids mark the test failed.
void FakeMercadoPago::setOrderStatus(const std::string& id, std::string status) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) {
    ADD_FAILURE() << "the fake Mercado Pago has no order " << id;
    return;
  }
  it->second.status = std::move(status);
}

// The next cancel of this order then marks it processed and answers 200, as if the payment had
// gone through before the cancel.
void FakeMercadoPago::payOrderOnCancel(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) {
    ADD_FAILURE() << "the fake Mercado Pago has no order " << id;
    return;
  }
  it->second.paysOnCancel = true;
}

FakeOrder FakeMercadoPago::order(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) {
    ADD_FAILURE() << "the fake Mercado Pago has no order " << id;
    return {};
  }
  return it->second;
}

std::map<std::string, FakeOrder> FakeMercadoPago::orders() const {
  std::lock_guard<std::mutex> lock(mu_);
  return orders_;
}

void FakeMercadoPago::setTerminals(OrderedJson terminals) {
  std::lock_guard<std::mutex> lock(mu_);
  terminals_ = std::move(terminals);
}

void FakeMercadoPago::setAccount(OrderedJson account) {
  std::lock_guard<std::mutex> lock(mu_);
  account_ = std::move(account);
}

http::Response FakeMercadoPago::serve(http::Request& req) {
  // The script is taken under the same lock that records the request, so scripts apply in arrival
  // order and before any token check: a queued fault reaches a request without Authorization too.
  MpRequest seen{req.method, req.target, req.path, req.rawQuery, req.headers, readAll(req)};
  Script script;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(seen);
    if (!scripts_.empty()) {
      script = scripts_.front();
      scripts_.pop_front();
      scripted = true;
    }
  }
  // The 504 is built only after the destructor sets closed_.
  if (scripted && script.stall) {
    if (script.handleFirst) (void)route(seen);
    stallUntilClosed();
    return answer(504, "", "text/plain");
  }
  if (scripted) return answer(script.status, script.body, script.contentType);
  std::string auth = seen.header("Authorization");
  // Requires the "Bearer " prefix plus at least one more character: "Bearer " alone (7 characters)
  // and "bearer x" both get 401.
  if (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7) {
    return paymentsError(401, "unauthorized", "invalid access token");
  }
  return route(seen);
}

void FakeMercadoPago::stallUntilClosed() {
  std::unique_lock<std::mutex> lock(mu_);
  closing_.wait(lock, [this] { return closed_; });
}

http::Response FakeMercadoPago::route(const MpRequest& req) {
  // Each branch takes mu_ itself where it reads shared state, since serve calls route without
  // holding it. Anything unmatched, including a wrong method on a known path, gets the
  // payments-form 404.
  std::vector<std::string> parts = segments(req.path);
  const std::string& m = req.method;
  if (parts.size() == 2 && parts[0] == "users" && parts[1] == "me" && m == "GET") {
    std::lock_guard<std::mutex> lock(mu_);
    return jsonAnswer(200, account_);
  }
  if (parts.size() == 3 && parts[0] == "terminals" && parts[1] == "v1") {
    if (parts[2] == "list" && m == "GET") {
      std::lock_guard<std::mutex> lock(mu_);
      OrderedJson paging = {
          {"total", terminals_.is_array() ? terminals_.size() : 0}, {"offset", 0}, {"limit", 50}};
      return jsonAnswer(200, {{"data", {{"terminals", terminals_}}}, {"paging", paging}});
    }
    if (parts[2] == "setup" && m == "PATCH") return setupTerminals(req);
  }
  if (parts.size() >= 2 && parts[0] == "v1" && parts[1] == "payments") {
    if (parts.size() == 2 && m == "POST") return createPayment(req);
    if (parts.size() == 3 && isDigits(parts[2])) {
      // isDigits has already ensured stoll gets 1 to 18 digits.
      std::int64_t id = std::stoll(parts[2]);
      if (m == "GET") return readPayment(id);
      if (m == "PUT") return updatePayment(id, req);
    }
  }
  if (parts.size() >= 2 && parts[0] == "v1" && parts[1] == "orders") {
    if (parts.size() == 2 && m == "POST") return createOrder(req);
    if (parts.size() == 3 && m == "GET") return readOrder(parts[2]);
    if (parts.size() == 4 && parts[3] == "cancel" && m == "POST") return cancelOrder(parts[2], req);
  }
  return paymentsError(404, "not_found", "resource not found");
}

// Builds the payment view from the request stored at creation: description, expiration, amount and
// payer email come from it, with "" or 0.0 when absent. date_approved is filled only while the
// status is approved. Every caller holds mu_.
OrderedJson FakeMercadoPago::paymentJson(std::int64_t id, const FakePayment& p) const {
  const OrderedJson& r = p.request;
  std::string ticket = "https://www.mercadopago.com.br/payments/" + std::to_string(id) +
                       "/ticket?caller_id=1987654321&hash=5c8e2f1a-4b7d-4e0f-9a3c-2d6b8e1f0a7c";
  OrderedJson payer = {{"id", "2345678901"},
                       {"email", r.value("/payer/email"_json_pointer, std::string())},
                       {"type", nullptr}};
  OrderedJson transactionData = {
      {"qr_code", p.qrCode}, {"qr_code_base64", kQrImage}, {"ticket_url", ticket}};
  return {
      {"id", id},
      {"date_created", "2025-03-07T11:05:09.120-03:00"},
      {"date_approved", p.status == "approved" ? OrderedJson("2025-03-07T11:06:41.000-03:00")
                                               : OrderedJson(nullptr)},
      {"date_last_updated", "2025-03-07T11:05:09.120-03:00"},
      {"date_of_expiration", r.value("date_of_expiration", std::string())},
      {"operation_type", "regular_payment"},
      {"payment_method_id", "pix"},
      {"payment_type_id", "bank_transfer"},
      {"status", p.status},
      {"status_detail", p.statusDetail},
      {"currency_id", "BRL"},
      {"description", r.value("description", std::string())},
      {"live_mode", false},
      {"collector_id", 1987654321},
      {"payer", payer},
      {"transaction_amount", r.value("transaction_amount", 0.0)},
      {"point_of_interaction", {{"type", "OPENPLATFORM"}, {"transaction_data", transactionData}}}};
}

// Checks run in this order: key, then amount, then the idempotency map. A repeated key with a bad
// body still gets 400, while a repeated key with any valid body gets the first payment back
// unchanged, again as 201.
http::Response FakeMercadoPago::createPayment(const MpRequest& req) {
  OrderedJson body = req.json();
  std::string key = req.header("X-Idempotency-Key");
  if (key.empty()) {
    return paymentsError(400, "bad_request", "Header X-Idempotency-Key can't be null");
  }
  if (!body.is_object() || !body.contains("transaction_amount") ||
      !body["transaction_amount"].is_number()) {
    return paymentsError(400, "bad_request", "Invalid transaction_amount");
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto again = paymentKeys_.find(key);
  if (again != paymentKeys_.end()) {
    return jsonAnswer(201, paymentJson(again->second, payments_[again->second]));
  }
  // New payments start as pending/pending_waiting_transfer. The txid is "mpqrinter" plus the id,
  // so id 12 with amount 9 gives a code whose field 62 carries "mpqrinter12" and whose field 54
  // carries "9.00".
  std::int64_t id = nextPayment_++;
  FakePayment p{"pending", "pending_waiting_transfer", body,
                pixCopyPaste(amountText(body), "mpqrinter" + std::to_string(id))};
  payments_[id] = p;
  paymentKeys_[key] = id;
  return jsonAnswer(201, paymentJson(id, p));
}

http::Response FakeMercadoPago::readPayment(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = payments_.find(id);
  if (it == payments_.end()) return paymentsError(404, "not_found", "Payment not found");
  return jsonAnswer(200, paymentJson(id, it->second));
}

// Checks run in this order: an unknown id gets 404, a body other than status "cancelled" gets 400,
// and a payment that is not pending or in_process gets 400. Cancelling an already cancelled
// payment is refused that way.
http::Response FakeMercadoPago::updatePayment(std::int64_t id, const MpRequest& req) {
  OrderedJson body = req.json();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = payments_.find(id);
  if (it == payments_.end()) return paymentsError(404, "not_found", "Payment not found");
  if (!body.is_object() || body.value("status", std::string()) != "cancelled") {
    return paymentsError(400, "bad_request", "Invalid status");
  }
  FakePayment& p = it->second;
  if (p.status != "pending" && p.status != "in_process") {
    return paymentsError(400, "bad_request", "Invalid payment status to cancel");
  }
  p.status = "cancelled";
  p.statusDetail = "by_collector";
  return jsonAnswer(200, paymentJson(id, p));
}

// The single payment id is "PAY" followed by the order id after its first three characters, so
// ORDX gives PAYX. amount is the request's first payment amount string, and status_detail reads
// accredited when processed and otherwise repeats the order status.
OrderedJson FakeMercadoPago::orderJson(const std::string& id, const FakeOrder& o) const {
  const OrderedJson& r = o.request;
  std::string amount = r.value("/transactions/payments/0/amount"_json_pointer, std::string());
  OrderedJson payment = {{"id", "PAY" + id.substr(3)},
                         {"amount", amount},
                         {"status", o.status == "processed" ? "processed" : o.status},
                         {"status_detail", o.status == "processed" ? "accredited" : o.status}};
  return {{"id", id},
          {"type", "point"},
          {"processing_mode", "automatic"},
          {"external_reference", r.value("external_reference", std::string())},
          {"description", r.value("description", std::string())},
          {"expiration_time", r.value("expiration_time", std::string())},
          {"country_code", "BRA"},
          {"user_id", "1987654321"},
          {"status", o.status},
          {"status_detail", o.status},
          {"currency", "BRL"},
          {"created_date", "2025-03-07T14:05:09.120Z"},
          {"last_updated_date", "2025-03-07T14:05:09.120Z"},
          {"integration_data", {{"application_id", "4129875342873126"}}},
          {"transactions", {{"payments", OrderedJson::array({payment})}}},
          {"config", r.value("config", OrderedJson::object())}};
}

http::Response FakeMercadoPago::createOrder(const MpRequest& req) {
  OrderedJson body = req.json();
  std::string key = req.header("X-Idempotency-Key");
  if (key.empty())
    return ordersError(400, "empty_required_header", "X-Idempotency-Key is required");
  // type must be "point", terminal_id must be non-empty, and the first payment amount must be a
  // JSON string, so a numeric amount is refused.
  if (!body.is_object() || body.value("type", std::string()) != "point" ||
      body.value("/config/point/terminal_id"_json_pointer, std::string()).empty() ||
      !body.value("/transactions/payments/0/amount"_json_pointer, OrderedJson()).is_string()) {
    return ordersError(400, "invalid_request", "The request body is invalid.");
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Mercado Pago answers a repeated idempotency key with the order it made the first time.
  auto again = orderKeys_.find(key);
  if (again != orderKeys_.end())
    return jsonAnswer(201, orderJson(again->second, orders_[again->second]));
  char id[40];
  // The running counter fills the last four digits, zero-padded: counter 7 gives an id ending in
  // 0007.
  std::snprintf(id, sizeof id, "ORD01JQ4S4KY8HWQ6NA5PXB6%04d", nextOrder_++);
  orders_[id] = FakeOrder{"created", body, false};
  orderKeys_[key] = id;
  return jsonAnswer(201, orderJson(id, orders_[id]));
}

http::Response FakeMercadoPago::readOrder(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return ordersError(404, "order_not_found", "Order not found.");
  return jsonAnswer(200, orderJson(id, it->second));
}

// paysOnCancel wins over any status. Otherwise created orders cancel, and at_terminal ones cancel
// only when X-Allow-Cancelable-Status is exactly at_terminal. Every other status, including an
// order already canceled, gets 409 naming that status.
http::Response FakeMercadoPago::cancelOrder(const std::string& id, const MpRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return ordersError(404, "order_not_found", "Order not found.");
  FakeOrder& o = it->second;
  if (o.paysOnCancel) {
    o.status = "processed";
    return jsonAnswer(200, orderJson(id, o));
  }
  bool atTerminalAllowed = req.header("X-Allow-Cancelable-Status") == "at_terminal";
  if (o.status == "created" || (o.status == "at_terminal" && atTerminalAllowed)) {
    o.status = "canceled";
    return jsonAnswer(200, orderJson(id, o));
  }
  return ordersError(409, "cannot_cancel_order",
                     "The order cannot be canceled in status " + o.status + ".");
}

// Each wanted entry updates every stored terminal with the same id, and the answer lists one entry
// per match. A wanted id with no match answers 404 at once, but modes set for entries before it in
// the list stay changed.
http::Response FakeMercadoPago::setupTerminals(const MpRequest& req) {
  OrderedJson body = req.json();
  if (!body.is_object() || !body.contains("terminals") || !body["terminals"].is_array()) {
    return ordersError(400, "invalid_request", "terminals is required");
  }
  std::lock_guard<std::mutex> lock(mu_);
  OrderedJson changed = OrderedJson::array();
  for (const OrderedJson& wanted : body["terminals"]) {
    std::string id = wanted.is_object() ? wanted.value("id", std::string()) : "";
    bool found = false;
    for (OrderedJson& t : terminals_) {
      if (t.is_object() && t.value("id", std::string()) == id) {
        t["operating_mode"] = wanted.value("operating_mode", std::string());
        changed.push_back({{"id", id}, {"operating_mode", t["operating_mode"]}});
        found = true;
      }
    }
    if (!found) return ordersError(404, "terminal_not_found", "Terminal " + id + " not found.");
  }
  return jsonAnswer(200, {{"terminals", changed}});
}

// Points the client's base URL at this test's fake and caps each request at 10 seconds; tests can
// change the cap with limitRequests.
void FakeMercadoPagoTest::SetUp() {
  fake = std::make_unique<FakeMercadoPago>();
  setMercadoPagoBaseForTests(fake->baseUrl());
  limitRequests(std::chrono::seconds(10));
}

void FakeMercadoPagoTest::TearDown() {
  // Destroying the fake releases any stalled handlers and closes both of its ports.
  fake.reset();
}

void FakeMercadoPagoTest::limitRequests(std::chrono::milliseconds limit) {
  setMercadoPagoTimeoutForTests(limit);
}

}  // namespace tamsel::test
