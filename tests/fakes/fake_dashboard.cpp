/*
 * Stands in for the vendor dashboard in tests, with two peers. FakeDashboard runs an http::Server
 * on a loopback port, and its handler follows three steps for each request: it records the
 * request, sends POSTs to the sync and voucher paths to their own handlers (anything else gets
 * 404), then bumps a per-path answered count. Tests script the fake through FIFO answer queues, a
 * one-shot sync hook, voucher balances and an identity, all guarded by mu_. changed_ wakes held or
 * delayed answers once closing_ is set, and wakes waitForAnswered after each answer. RawDashboard
 * instead accepts one connection at a time on its own thread and writes a fixed byte string.
 */
#include "fakes/fake_dashboard.h"

#include <atomic>

#include <boost/asio.hpp>

namespace tamsel::test {
namespace {

using Json = nlohmann::ordered_json;
// Reading stops once the recorded body reaches 4 MiB; the last 8192-byte chunk can take it up to
// 8191 bytes past that, and anything after it stays unread.
constexpr std::size_t kRecordedBodyLimit = 4 << 20;

// Drains the body until readBody reports failure (nullopt) or end (0), then parses it without
// exceptions. An empty or malformed body gives a discarded value, which is stored as null so tests
// can check json against null.
DashboardRequest record(http::Request& req) {
  DashboardRequest r{req.method, req.path, req.headers, "", nullptr};
  char buf[8192];
  while (r.body.size() < kRecordedBodyLimit) {
    std::optional<std::size_t> got = req.readBody(buf, sizeof buf);
    if (!got || *got == 0) break;
    r.body.append(buf, *got);
  }
  r.json = Json::parse(r.body, nullptr, false);
  if (r.json.is_discarded()) r.json = nullptr;
  return r;
}

// Unlike DashboardAnswer::json, appends a newline after the compact JSON, as the default
// DashboardAnswer body has.
http::Response jsonResponse(int status, const Json& body) {
  http::Response res;
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = body.dump() + "\n";
  return res;
}

// Returns "" when the key is absent or not a string, so a missing storeCode, secret, code or ref
// compares as the empty string in the voucher rules.
std::string textField(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string DashboardRequest::header(std::string_view name) const {
  return http::findHeader(headers, name).value_or("");
}

DashboardAnswer DashboardAnswer::json(int status, const Json& body) {
  DashboardAnswer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

// For status 503 the body is "<html><body><h1>503</h1>Tente mais tarde.</body></html>".
DashboardAnswer DashboardAnswer::html(int status) {
  DashboardAnswer a;
  a.status = status;
  a.contentType = "text/html; charset=utf-8";
  a.body = "<html><body><h1>" + std::to_string(status) + "</h1>Tente mais tarde.</body></html>";
  return a;
}

// A version that is present but null still adds "configVersion": null; only nullopt leaves the key
// out.
DashboardAnswer DashboardAnswer::withConfig(Json config, std::optional<Json> version) {
  Json body = {{"ok", true}, {"config", std::move(config)}};
  if (version) body["configVersion"] = *version;
  return json(200, body);
}

// Only held changes, so status and body stay the defaults (200, {"ok":true}) and go out once the
// fake closes.
DashboardAnswer DashboardAnswer::heldBack() {
  DashboardAnswer a;
  a.held = true;
  return a;
}

// Sets both flags so answerVoucher applies the balance rules, waits delay and returns the rules'
// response; the status and body of this answer are never used.
DashboardAnswer DashboardAnswer::late(std::chrono::milliseconds delay) {
  DashboardAnswer a;
  a.afterRules = true;
  a.keepRulesAnswer = true;
  a.delay = delay;
  return a;
}

DashboardAnswer DashboardAnswer::afterHandling(DashboardAnswer answer) {
  answer.afterRules = true;
  return answer;
}

// Port 0 lets the system pick. The port is read before the listener is moved into the server, and
// every request is then handled by handle() on this object.
FakeDashboard::FakeDashboard() {
  http::BindResult bound = http::bindListener("127.0.0.1", 0);
  port_ = bound.listener.port();
  server_ = std::make_unique<http::Server>(
      std::move(bound.listener), [this](http::Request& req) { return handle(req); },
      http::ServerOptions{});
}

FakeDashboard::~FakeDashboard() {
  stopListening();
}

std::string FakeDashboard::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeDashboard::queueSyncAnswer(DashboardAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  syncAnswers_.push_back(std::move(answer));
}

// Replaces any hook not yet run: only the latest one runs, and only once, since answerSync clears
// it.
void FakeDashboard::duringNextSync(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  syncHook_ = std::move(hook);
}

// Overwrites any earlier balance; redemptions already recorded keep their amounts.
void FakeDashboard::setVoucherBalance(const std::string& code, std::int64_t cents) {
  std::lock_guard<std::mutex> lock(mu_);
  balances_[code] = cents;
}

std::optional<std::int64_t> FakeDashboard::voucherBalance(const std::string& code) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = balances_.find(code);
  if (it == balances_.end()) return std::nullopt;
  return it->second;
}

void FakeDashboard::queueVoucherAnswer(DashboardAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  voucherAnswers_.push_back(std::move(answer));
}

// Checked only by redeem and refund; sync requests are never refused for identity.
void FakeDashboard::requireIdentity(std::string storeCode, std::string secret) {
  std::lock_guard<std::mutex> lock(mu_);
  identity_ = {std::move(storeCode), std::move(secret)};
}

// closing_ is set under the lock before the notify, so every waiter in send or waitBeforeAnswer
// sees it when it wakes.
void FakeDashboard::stopListening() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();  // held answers return first: closing waits for the handlers
  server_->close();
}

std::vector<DashboardRequest> FakeDashboard::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Filters a copy taken under the lock, so moving out of its elements leaves requests_ untouched.
std::vector<DashboardRequest> FakeDashboard::requests(std::string_view path) const {
  std::vector<DashboardRequest> out;
  for (DashboardRequest& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// The path must already have an entry in answered_, which countAnswered adds for every handled
// request, including those answered with 404.
bool FakeDashboard::waitForAnswered(std::string_view path, std::size_t n,
                                    std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    auto it = answered_.find(std::string(path));
    return it != answered_.end() && it->second >= n;
  });
}

// The body is read before mu_ is taken, and the request is stored before any answer is made, so
// tests see it while its answer is still held or delayed.
http::Response FakeDashboard::handle(http::Request& req) {
  DashboardRequest r = record(req);
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
  }
  http::Response res;
  if (r.method == "POST" && r.path == kSyncPath) {
    res = answerSync();
  } else if (r.method == "POST" && r.path == kVoucherPath) {
    res = answerVoucher(r);
  } else {
    res = jsonResponse(404, {{"error", "não encontrado"}});
  }
  countAnswered(r.path);
  return res;
}

// The hook is moved out under the lock but run without it, so it may call queueSyncAnswer or other
// members that lock. Because takeScripted runs after it, an answer the hook queues is used by this
// same exchange.
http::Response FakeDashboard::answerSync() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = std::move(syncHook_);
    syncHook_ = nullptr;
  }
  if (hook) hook();
  std::optional<DashboardAnswer> scripted = takeScripted(&syncAnswers_);
  // With nothing queued, the default DashboardAnswer goes out: 200 {"ok":true}.
  return send(scripted.value_or(DashboardAnswer{}));
}

// Four cases. With no script, the rules' answer goes out. A script without afterRules is sent and
// the rules never run, so balances stay. afterRules alone runs the rules, then sends the script.
// afterRules with keepRulesAnswer waits the delay, then returns the rules' answer.
http::Response FakeDashboard::answerVoucher(const DashboardRequest& req) {
  std::optional<DashboardAnswer> scripted = takeScripted(&voucherAnswers_);
  if (scripted && !scripted->afterRules) return send(*scripted);
  http::Response ruled = applyVoucherRules(req);
  if (!scripted) return ruled;
  if (!scripted->keepRulesAnswer) return send(*scripted);
  waitBeforeAnswer(scripted->delay);
  return ruled;
}

// Anything but a JSON object, including a body stored as null, gets 400 before any action is read.
http::Response FakeDashboard::applyVoucherRules(const DashboardRequest& req) {
  if (!req.json.is_object())
    return jsonResponse(400, {{"ok", false}, {"error", "Pedido inválido."}});
  std::string action = textField(req.json, "action");
  if (action == "redeem") return redeem(req.json);
  if (action == "refund") return refund(req.json);
  return jsonResponse(400, {{"ok", false}, {"error", "Ação desconhecida."}});
}

// Checks run in the order 401, 404, 400, 402, and nothing changes unless all of them pass. With a
// balance of 500, amountCents 300 leaves 200 and answers balanceCents 200; amountCents 600 then
// gets 402 and the balance stays 200.
http::Response FakeDashboard::redeem(const Json& body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (identity_ && (textField(body, "storeCode") != identity_->first ||
                    textField(body, "secret") != identity_->second)) {
    return jsonResponse(401, {{"ok", false}, {"error", "Quiosque não autorizado."}});
  }
  auto balance = balances_.find(textField(body, "code"));
  if (balance == balances_.end()) {
    return jsonResponse(404, {{"ok", false}, {"error", "Voucher não encontrado."}});
  }
  auto amount = body.find("amountCents");
  // A negative or non-integer amount such as 1.5 is refused; 0 passes and records a redemption of
  // zero.
  if (amount == body.end() || !amount->is_number_integer() || amount->get<std::int64_t>() < 0) {
    return jsonResponse(400, {{"ok", false}, {"error", "Valor inválido."}});
  }
  std::int64_t cents = amount->get<std::int64_t>();
  if (balance->second < cents) {
    return jsonResponse(402, {{"ok", false}, {"error", "Saldo insuficiente."}});
  }
  balance->second -= cents;
  // Keyed by ref as text, so a missing ref uses "", and a second redemption with the same ref
  // replaces the first record and clears its refunded flag.
  redemptions_[textField(body, "ref")] = {balance->first, cents, false};
  return jsonResponse(200, {{"ok", true}, {"balanceCents", balance->second}});
}

// After 300 is redeemed under ref r1 from 500, a refund of r1 restores 500 and answers it; a
// second refund of r1 answers 500 again without adding.
http::Response FakeDashboard::refund(const Json& body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (identity_ && (textField(body, "storeCode") != identity_->first ||
                    textField(body, "secret") != identity_->second)) {
    return jsonResponse(401, {{"ok", false}, {"error", "Quiosque não autorizado."}});
  }
  auto it = redemptions_.find(textField(body, "ref"));
  // The kiosk voids redemptions whose answer it never saw: one that never arrived here is
  // simply done.
  if (it == redemptions_.end()) return jsonResponse(200, {{"ok", true}});
  // A repeated refund of the same reference gives nothing back twice.
  if (!it->second.refunded) balances_[it->second.code] += it->second.cents;
  it->second.refunded = true;
  return jsonResponse(200, {{"ok", true}, {"balanceCents", balances_[it->second.code]}});
}

// queue points at syncAnswers_ or voucherAnswers_, which is why the pop happens under mu_; answers
// come out in the order they were queued.
std::optional<DashboardAnswer> FakeDashboard::takeScripted(std::deque<DashboardAnswer>* queue) {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue->empty()) return std::nullopt;
  DashboardAnswer a = std::move(queue->front());
  queue->pop_front();
  return a;
}

// Returns early once closing_ is set; with a delay of 0 the predicate is checked once and the call
// returns at once.
void FakeDashboard::waitBeforeAnswer(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, delay, [this] { return closing_; });
}

// A held answer blocks until closing_; the delay wait that follows then returns at once, since
// closing_ is already true.
http::Response FakeDashboard::send(const DashboardAnswer& answer) {
  if (answer.held) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return closing_; });
  }
  waitBeforeAnswer(answer.delay);
  http::Response res;
  res.status = answer.status;
  res.setHeader("Content-Type", answer.contentType);
  res.body = answer.body;
  return res;
}

// Wakes waitForAnswered after each count; its predicate decides whether enough answers have been
// made.
void FakeDashboard::countAnswered(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  ++answered_[path];
  changed_.notify_all();
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Serves one connection at a time on a single thread with blocking calls. stopping and requests
// are atomic because the destructor and requestCount touch them from other threads.
struct RawDashboard::Impl {
  std::string bytes;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> requests{0};
  std::thread thread;

  // stopping is checked again after accept, so the connection the destructor makes to wake this
  // loop is neither answered nor counted.
  void serve() {
    while (!stopping) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || stopping) return;
      answer(socket);
    }
  }

  // Reads the request to its end, so that closing does not reset the connection before the
  // client has read what was written.
  void answer(tcp::socket& socket) {
    boost::system::error_code ec;
    asio::streambuf buf;
    // read_until returns the offset just past the blank line, but buf may already hold some body
    // bytes read together with the headers.
    std::size_t headerEnd = asio::read_until(socket, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()),
                     asio::buffers_begin(buf.data()) + std::ptrdiff_t(headerEnd));
    std::size_t length = contentLength(head);
    // Example: headerEnd 100, buf.size() 130 and Content-Length 50 mean 30 body bytes have
    // arrived, so exactly 20 more are read. Read errors are ignored and the answer still goes out.
    if (length > buf.size() - headerEnd) {
      asio::read(socket, buf, asio::transfer_exactly(length - (buf.size() - headerEnd)), ec);
    }
    // Counted once the headers were read, whether or not the body read succeeded.
    ++requests;
    // With empty bytes nothing is written, so the client sees the connection close with no answer.
    if (!bytes.empty()) asio::write(socket, asio::buffer(bytes), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // Takes head by value and lowercases that copy so the match ignores case. 17 is the length of
  // "\r\ncontent-length:", and strtoull skips the spaces after the colon. A request without the
  // header gives 0.
  static std::size_t contentLength(std::string head) {
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::size_t(std::strtoull(head.c_str() + at + 17, nullptr, 10));
  }
};

// The thread holds the raw Impl pointer; the destructor joins the thread before impl_ goes away,
// so the pointer outlives its use.
RawDashboard::RawDashboard(std::string bytes) : impl_(std::make_unique<Impl>()) {
  impl_->bytes = std::move(bytes);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

RawDashboard::~RawDashboard() {
  // Set before the wake-up connection, so serve returns instead of answering it.
  impl_->stopping = true;
  // A blocking accept only returns for a connection: make one.
  boost::system::error_code ec;
  tcp::socket wake(impl_->io);
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  impl_->thread.join();
}

std::string RawDashboard::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::size_t RawDashboard::requestCount() const {
  return impl_->requests;
}

}  // namespace tamsel::test
