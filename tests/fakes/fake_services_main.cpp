// Runs the fake outside services (Mercado Pago, vendor dashboard, relay) on loopback for the
// browser and end-to-end tests, and with --kiosk a kiosk service in this process pointed at
// them. Usage: fake_services [--kiosk] [--data DIR] [--settings JSON] [--port N]
//
// Once serving it prints one JSON line:
//   {"mp": <Mercado Pago base, ending in "/">, "dashboard": <base>, "relay": <base>}
// and with --kiosk also "api" ("http://127.0.0.1:<port>"), "key", "jobsDir" and "dataDir".
// Then it obeys one JSON command per line of standard input ({"cmd": <name>, ...}), answering
// each with one JSON line: {"ok": true, ...} or {"ok": false, "error": <text>}. The commands
// are listed in kCommands below. {"cmd":"quit"}, or the end of the input, stops everything and
// removes the temporary data folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>  // mkdtemp, setenv

#include "app.h"
#include "encoding.h"
#include "fakes/fake_dashboard.h"
#include "fakes/fake_mercado_pago.h"
#include "fakes/fake_relay.h"
#include "items.h"
#include "json_codec.h"
#include "kiosk_service.h"
#include "payments.h"
#include "settings.h"
#include "state.h"
#include "support/fake_printer.h"
#include "token.h"
#include "upload_session.h"

namespace {

using tamsel::OrderedJson;
namespace test = tamsel::test;

// The outcome of one command: extra answer fields, or an error.
struct Reply {
  // A Reply whose error is empty counts as success, so a bare {} from a handler answers just
  // {"ok": true}; the fields start as an empty object so run can always walk their items.
  OrderedJson fields = OrderedJson::object();
  std::string error;
};

// Any non-empty reason turns the answer into {"ok": false, "error": why}, and the handler's fields
// are then dropped.
Reply refuse(std::string why) {
  Reply r;
  r.error = std::move(why);
  return r;
}

// The fields are copied into the answer by run after "ok", one key at a time.
Reply with(OrderedJson fields) {
  Reply r;
  r.fields = std::move(fields);
  return r;
}

// The in-process kiosk of --kiosk.
struct Kiosk {
  std::unique_ptr<tamsel::KioskService> service;
  std::string dataDir;
  // True only when no --data folder was given and startKiosk made a temporary one; only then does
  // stopKiosk delete the folder.
  bool ownDataDir = false;
  // Atomic because the clock functions installed in startKiosk read it on whatever thread the
  // service calls them from, while advanceClock adds to it from the command loop.
  std::atomic<std::int64_t> offsetMs{0};  // how far advanceClock moved the service's clocks
  // Set by the exitProcess replacement instead of ending the process; the "state" command reports
  // it.
  std::atomic<bool> quitCalled{false};    // the kiosk asked to end the process
  test::FakePrinter printer;              // ready, and every print comes out, unless told
};

// Everything the command handlers reach: the three fakes, the optional kiosk, and a counter for
// relay file names.
struct Context {
  test::FakeMercadoPago mp;
  test::FakeDashboard dashboard;
  test::FakeRelay relay;
  std::unique_ptr<Kiosk> kiosk;  // none without --kiosk
  // Counts files added through relay.addFile, starting at 1, so each stored pathname gets a
  // distinct number prefix.
  int relayFiles = 0;
};

using Handler = std::function<Reply(Context&, const OrderedJson&)>;

// Every output goes through here as one JSON line: the startup info, each command's answer and the
// final quit answer.
void answer(const OrderedJson& line) {
  std::cout << tamsel::dumpJSON(line) << std::endl;  // endl: the tests wait for each line
}

// Errors go to standard error so standard output only ever carries JSON lines; the 1 becomes
// main's exit code.
int fail(const std::string& why) {
  std::cerr << "fake_services: " << why << std::endl;
  return 1;
}

// A missing key or a value of another type both give "", so handlers cannot tell them apart; for
// example {"id": 7} reads as no id here.
std::string textArg(const OrderedJson& cmd, const char* key) {
  auto it = cmd.find(key);
  return it != cmd.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns an integer given as a JSON number or as decimal digits; nullopt when absent.
std::optional<std::int64_t> intArg(const OrderedJson& cmd, const char* key) {
  auto it = cmd.find(key);
  if (it == cmd.end()) return std::nullopt;
  // Only JSON integers pass here; a number such as 1.5 falls through and gives nullopt.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string() && !it->get<std::string>().empty()) {
    const std::string& text = it->get_ref<const std::string&>();
    // Only plain digits are taken, with no sign or spaces, and at most 18 of them keeps the value
    // below 10^18, inside int64, so stoll cannot overflow; "0042" gives 42, while "-5" or a
    // 19-digit string gives nullopt.
    if (text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 18) {
      return std::stoll(text);
    }
  }
  return std::nullopt;
}

// Each assignment replaces the key, so a header name that repeats with the same spelling keeps
// only its last value.
OrderedJson headersJson(const tamsel::http::Headers& headers) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

// A body that does not parse as JSON is reported as JSON null instead of failing the command.
OrderedJson bodyJson(const std::string& body) {
  return tamsel::parseJSON(body, true).value_or(OrderedJson());
}

// --- kiosk ---------------------------------------------------------------------------------

Reply needKiosk() {
  // Every kiosk command checks c.kiosk first and answers this when the run has no --kiosk.
  return refuse("no kiosk in this run: start fake_services with --kiosk");
}

Reply applySettings(tamsel::App& app, const OrderedJson& settings) {
  // A missing "settings" key arrives here as JSON null and is refused too.
  if (!settings.is_object()) return refuse("\"settings\" must be an object");
  bool applied = true;
  tamsel::Settings stored;
  app.store.Update([&](tamsel::State& s) {
    tamsel::Settings next = s.Settings;
    // The fields are applied to a copy, so when any value has the wrong type the stored settings
    // stay as they were.
    applied = tamsel::settingsFields(&next).apply(settings);
    // Sanitizing can change values, so the reply shows what was actually stored, read back in the
    // same update.
    if (applied) s.Settings = tamsel::sanitizeSettings(next);
    stored = s.Settings;
  });
  if (!applied) return refuse("a setting has a value of the wrong type");
  return with({{"settings", tamsel::settingsToJSON(stored)}});
}

Reply kioskSettings(Context& c, const OrderedJson& cmd) {
  if (!c.kiosk) return needKiosk();
  auto it = cmd.find("settings");
  // An absent key passes JSON null, which applySettings refuses.
  return applySettings(c.kiosk->service->app(), it == cmd.end() ? OrderedJson() : *it);
}

Reply kioskToken(Context& c, const OrderedJson& cmd) {
  if (!c.kiosk) return needKiosk();
  std::string token = textArg(cmd, "token");
  std::string sealed;
  // A missing or empty token skips sealing, and the empty sealed value stored below removes any
  // stored token.
  if (!token.empty()) {
    tamsel::SealedTokenResult r = tamsel::sealToken(token);
    if (!r.error.empty()) return refuse("sealing failed: " + r.error);
    sealed = r.sealed;
  }
  c.kiosk->service->app().store.Update([&](tamsel::State& s) { s.SealedToken = sealed; });
  return {};
}

Reply kioskState(Context& c, const OrderedJson&) {
  if (!c.kiosk) return needKiosk();
  tamsel::App& app = c.kiosk->service->app();
  // The state is encoded as the service writes it and parsed back, so the reply holds the same
  // JSON as state.json; a failed parse gives null.
  std::optional<OrderedJson> state = tamsel::parseJSON(tamsel::encodeState(app.store.Read()), true);
  return with(
      {{"state", state.value_or(OrderedJson())}, {"quitCalled", c.kiosk->quitCalled.load()}});
}

Reply kioskPayments(Context& c, const OrderedJson&) {
  if (!c.kiosk) return needKiosk();
  tamsel::App& app = c.kiosk->service->app();
  std::vector<tamsel::Payment> payments;
  {
    // The registry is copied under the app's lock, and the JSON is built after the lock is
    // released.
    std::lock_guard<std::mutex> lock(app.mu);
    for (const auto& [ref, p] : app.payments) payments.push_back(*p);
  }
  OrderedJson list = OrderedJson::array();
  for (const tamsel::Payment& p : payments) {
    list.push_back({{"method", p.method},
                    {"ref", p.ref},
                    {"cents", p.cents},
                    {"pages", p.pages},
                    {"copies", p.copies},
                    {"paid", p.paid},
                    {"done", p.done}});
  }
  return with({{"payments", list}});
}

Reply kioskPointTerminal(Context& c, const OrderedJson& cmd) {
  if (!c.kiosk) return needKiosk();
  std::string id = textArg(cmd, "id");
  c.kiosk->service->app().store.Update([&](tamsel::State& s) { s.PointTerminal = id; });
  return {};
}

Reply kioskAdvanceClock(Context& c, const OrderedJson& cmd) {
  if (!c.kiosk) return needKiosk();
  std::optional<std::int64_t> ms = intArg(cmd, "ms");
  if (!ms) return refuse("\"ms\" must be a whole number of milliseconds");
  // The addition and the read of the new total happen together, and offsets add up: {"ms": 60000}
  // twice gives offsetMs 120000; a negative JSON integer moves both clocks back.
  std::int64_t total = c.kiosk->offsetMs += *ms;
  return with({{"offsetMs", total}});
}

// The fake printer's state by its staff word: "pronta", "desligada", "sem papel", "pausada",
// "erro" or "nenhuma impressora padrão".
Reply kioskPrinter(Context& c, const OrderedJson& cmd) {
  if (!c.kiosk) return needKiosk();
  using tamsel::platform::PrinterCondition;
  std::string state = textArg(cmd, "state");
  // The text is compared with the staff word of each of the six conditions; the first match is
  // applied, and any other text, including an absent state, is refused.
  for (PrinterCondition pc :
       {PrinterCondition::Ready, PrinterCondition::Off, PrinterCondition::NoPaper,
        PrinterCondition::Paused, PrinterCondition::Error, PrinterCondition::NoPrinter}) {
    if (state != tamsel::printerStateWords(pc)) continue;
    c.kiosk->printer.setStatus(pc);
    c.kiosk->service->app().printer.useQueries(c.kiosk->printer.queries());  // no cached answer
    return with({{"state", state}});
  }
  return refuse("unknown printer state: " + state);
}

Reply kioskItems(Context& c, const OrderedJson&) {
  if (!c.kiosk) return needKiosk();
  return with({{"items", tamsel::listItemsJSON(c.kiosk->service->app())}});
}

// --- Mercado Pago --------------------------------------------------------------------------

Reply mpRequests(Context& c, const OrderedJson&) {
  OrderedJson list = OrderedJson::array();
  // Each recorded request is reported with its body parsed as JSON, or null when it is not JSON.
  for (const test::MpRequest& r : c.mp.requests()) {
    list.push_back({{"method", r.method},
                    {"path", r.path},
                    {"query", r.query},
                    {"headers", headersJson(r.headers)},
                    {"body", bodyJson(r.body)}});
  }
  return with({{"requests", list}});
}

Reply mpPayments(Context& c, const OrderedJson&) {
  OrderedJson list = OrderedJson::array();
  for (const auto& [id, p] : c.mp.payments()) {
    list.push_back({{"id", id},
                    {"status", p.status},
                    {"statusDetail", p.statusDetail},
                    {"request", p.request},
                    {"qrCode", p.qrCode}});
  }
  return with({{"payments", list}});
}

Reply mpOrders(Context& c, const OrderedJson&) {
  OrderedJson list = OrderedJson::array();
  for (const auto& [id, o] : c.mp.orders()) {
    list.push_back({{"id", id}, {"status", o.status}, {"request", o.request}});
  }
  return with({{"orders", list}});
}

// Returns the payment named by "id", or the latest one when "id" is absent.
std::optional<std::int64_t> pickPayment(Context& c, const OrderedJson& cmd, std::string* why) {
  // The map is ordered by id, so its last entry is the highest id, taken as the latest payment.
  std::map<std::int64_t, test::FakePayment> payments = c.mp.payments();
  std::optional<std::int64_t> id = intArg(cmd, "id");
  if (!id) {
    // An "id" that is present but neither an integer nor a digit string is refused, rather than
    // falling back to the latest payment.
    if (cmd.contains("id")) {
      *why = "\"id\" must be a payment id";
      return std::nullopt;
    }
    if (payments.empty()) {
      *why = "the fake Mercado Pago has no payment yet";
      return std::nullopt;
    }
    // With payments 101 and 102 and no id given, this returns 102.
    return payments.rbegin()->first;
  }
  if (!payments.count(*id)) {
    *why = "the fake Mercado Pago has no payment " + std::to_string(*id);
    return std::nullopt;
  }
  return id;
}

// Returns the order named by "id", or the latest one when "id" is absent.
std::optional<std::string> pickOrder(Context& c, const OrderedJson& cmd, std::string* why) {
  std::map<std::string, test::FakeOrder> orders = c.mp.orders();
  // textArg turns a non-string id into "", so {"id": 7} picks the latest order instead of being
  // refused, unlike pickPayment.
  std::string id = textArg(cmd, "id");
  if (id.empty()) {
    if (orders.empty()) {
      *why = "the fake Mercado Pago has no order yet";
      return std::nullopt;
    }
    return orders.rbegin()->first;  // ids grow in sort order
  }
  if (!orders.count(id)) {
    *why = "the fake Mercado Pago has no order " + id;
    return std::nullopt;
  }
  return id;
}

// Builds one table handler from a member-function pointer, so each status change shares the same
// lookup and reply code.
Handler paymentChange(void (test::FakeMercadoPago::*change)(std::int64_t)) {
  return [change](Context& c, const OrderedJson& cmd) {
    std::string why;
    std::optional<std::int64_t> id = pickPayment(c, cmd, &why);
    if (!id) return refuse(why);
    (c.mp.*change)(*id);
    // The payment is read again after the change, so the reply shows the status it now has.
    return with({{"id", *id}, {"status", c.mp.payments()[*id].status}});
  };
}

Reply mpSetPaymentStatus(Context& c, const OrderedJson& cmd) {
  std::string why;
  std::optional<std::int64_t> id = pickPayment(c, cmd, &why);
  if (!id) return refuse(why);
  // A missing "status" or "detail" is passed on as "".
  c.mp.setPaymentStatus(*id, textArg(cmd, "status"), textArg(cmd, "detail"));
  return with({{"id", *id}});
}

Handler orderChange(void (test::FakeMercadoPago::*change)(const std::string&)) {
  return [change](Context& c, const OrderedJson& cmd) {
    std::string why;
    std::optional<std::string> id = pickOrder(c, cmd, &why);
    if (!id) return refuse(why);
    (c.mp.*change)(*id);
    return with({{"id", *id}, {"status", c.mp.orders()[*id].status}});
  };
}

Reply mpSetTerminals(Context& c, const OrderedJson& cmd) {
  auto it = cmd.find("terminals");
  if (it == cmd.end() || !it->is_array()) return refuse("\"terminals\" must be an array");
  // The array is passed on as given, without checking its entries.
  c.mp.setTerminals(*it);
  return {};
}

Reply mpSetAccount(Context& c, const OrderedJson& cmd) {
  auto it = cmd.find("account");
  if (it == cmd.end() || !it->is_object()) return refuse("\"account\" must be an object");
  c.mp.setAccount(*it);
  return {};
}

Reply mpFailNext(Context& c, const OrderedJson& cmd) {
  static const std::map<std::string, test::MpFault> kFaults = {
      {"Unauthorized", test::MpFault::Unauthorized},
      {"BadRequestMessage", test::MpFault::BadRequestMessage},
      {"BadRequestErrors", test::MpFault::BadRequestErrors},
      {"ServerErrorHtml", test::MpFault::ServerErrorHtml},
      {"Stall", test::MpFault::Stall},
      {"LostAnswer", test::MpFault::LostAnswer},
  };
  auto fault = kFaults.find(textArg(cmd, "fault"));
  if (fault == kFaults.end()) {
    return refuse(
        "\"fault\" must be Unauthorized, BadRequestMessage, BadRequestErrors, ServerErrorHtml, "
        "Stall or LostAnswer");
  }
  // Without "times" the fault applies to one request.
  c.mp.failNext(fault->second, int(intArg(cmd, "times").value_or(1)));
  return {};
}

Reply mpAnswerNext(Context& c, const OrderedJson& cmd) {
  auto body = cmd.find("body");
  std::string text;
  // A string body is sent as its text; any other JSON is serialized, so {"body": {"a": 1}} sends
  // {"a":1}; without a body the answer is empty.
  if (body != cmd.end())
    text = body->is_string() ? body->get<std::string>() : tamsel::dumpJSON(*body);
  std::string type = textArg(cmd, "contentType");
  // Defaults are status 200 and application/json when no content type is given.
  c.mp.answerNext(int(intArg(cmd, "status").value_or(200)), text,
                  type.empty() ? "application/json" : type);
  return {};
}

// --- dashboard -----------------------------------------------------------------------------

Reply dashboardSetVoucher(Context& c, const OrderedJson& cmd) {
  std::string code = textArg(cmd, "code");
  std::optional<std::int64_t> cents = intArg(cmd, "cents");
  // A zero balance is accepted; only a missing code or a missing or non-integer cents is refused.
  if (code.empty() || !cents) return refuse("\"code\" and \"cents\" are needed");
  c.dashboard.setVoucherBalance(code, *cents);
  return {};
}

Reply dashboardVoucherBalance(Context& c, const OrderedJson& cmd) {
  std::optional<std::int64_t> cents = c.dashboard.voucherBalance(textArg(cmd, "code"));
  // A code the fake does not know gives "cents": null.
  return with({{"cents", cents ? OrderedJson(*cents) : OrderedJson()}});
}

Reply dashboardRequests(Context& c, const OrderedJson& cmd) {
  std::string path = textArg(cmd, "path");
  // Without a path every recorded dashboard request is listed.
  std::vector<test::DashboardRequest> requests =
      path.empty() ? c.dashboard.requests() : c.dashboard.requests(path);
  OrderedJson list = OrderedJson::array();
  for (const test::DashboardRequest& r : requests) {
    list.push_back({{"method", r.method},
                    {"path", r.path},
                    {"headers", headersJson(r.headers)},
                    {"body", r.json}});
  }
  return with({{"requests", list}});
}

Reply dashboardFailSync(Context& c, const OrderedJson& cmd) {
  // Queues an HTML error answer for a sync request, with status 500 unless "status" says
  // otherwise.
  c.dashboard.queueSyncAnswer(
      test::DashboardAnswer::html(int(intArg(cmd, "status").value_or(500))));
  return {};
}

Reply dashboardAnswerSync(Context& c, const OrderedJson& cmd) {
  auto body = cmd.find("body");
  c.dashboard.queueSyncAnswer(
      test::DashboardAnswer::json(int(intArg(cmd, "status").value_or(200)),
                                  body == cmd.end() ? OrderedJson{{"ok", true}} : *body));
  return {};
}

// {"status", "body", "afterRules", "keepRulesAnswer", "delayMs"}: the next voucher answer.
Reply dashboardAnswerVoucher(Context& c, const OrderedJson& cmd) {
  auto body = cmd.find("body");
  test::DashboardAnswer a =
      test::DashboardAnswer::json(int(intArg(cmd, "status").value_or(200)),
                                  body == cmd.end() ? OrderedJson{{"ok", true}} : *body);
  a.afterRules = cmd.value("afterRules", false);
  a.keepRulesAnswer = cmd.value("keepRulesAnswer", false);
  // Without "delayMs" the answer is not delayed.
  a.delay = std::chrono::milliseconds(intArg(cmd, "delayMs").value_or(0));
  c.dashboard.queueVoucherAnswer(a);
  return {};
}

Reply dashboardWaitAnswered(Context& c, const OrderedJson& cmd) {
  std::string path = textArg(cmd, "path");
  // The defaults wait for one sync request for up to 30 seconds.
  if (path.empty()) path = test::kSyncPath;
  auto n = std::size_t(intArg(cmd, "n").value_or(1));
  std::chrono::milliseconds limit(intArg(cmd, "ms").value_or(30000));
  std::size_t count = 0;
  if (!c.dashboard.waitForAnswered(path, n, limit)) {
    // The refusal reports how many requests the fake recorded for the path, so a test can see how
    // far it got.
    count = c.dashboard.requests(path).size();
    return refuse("the dashboard answered " + std::to_string(count) + " request(s) to " + path +
                  " within " + std::to_string(limit.count()) + " ms, not " + std::to_string(n));
  }
  count = c.dashboard.requests(path).size();
  return with({{"count", count}});
}

// --- relay ---------------------------------------------------------------------------------

Reply relayAddFile(Context& c, const OrderedJson& cmd) {
  test::FakeFile file;
  file.name = textArg(cmd, "name");
  if (file.name.empty()) return refuse("\"name\" is needed");
  std::string path = textArg(cmd, "path");
  // A path on this machine takes precedence over "contentBase64"; the file is read in binary so
  // its bytes reach the relay unchanged.
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return refuse("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    file.content = bytes.str();
  } else {
    std::optional<std::string> bytes = tamsel::decodeBase64Std(textArg(cmd, "contentBase64"));
    // Text that is not standard base64 is refused along with the missing case.
    if (!bytes) return refuse("\"contentBase64\" (standard base64) or \"path\" is needed");
    file.content = std::move(*bytes);
  }
  std::string type = textArg(cmd, "contentType");
  if (!type.empty()) file.contentType = type;
  // The first file "a.pdf" becomes "uploads/1-a.pdf", the second "b.pdf" becomes
  // "uploads/2-b.pdf", even when names repeat.
  file.pathname = "uploads/" + std::to_string(++c.relayFiles) + "-" + file.name;
  // Built before the move below, which hands the file to the relay and leaves this copy unusable
  // for reading its fields.
  OrderedJson fields = {{"pathname", file.pathname}, {"size", file.content.size()}};
  c.relay.addFile(std::move(file));
  return with(fields);
}

Reply relayRequests(Context& c, const OrderedJson&) {
  OrderedJson list = OrderedJson::array();
  for (const test::RelayRequest& r : c.relay.requests()) {
    // The query is reported still percent-encoded as sent, and request bodies are not included.
    list.push_back({{"method", r.method},
                    {"path", r.path},
                    {"query", r.rawQuery},
                    {"headers", headersJson(r.headers)}});
  }
  return with({{"requests", list}});
}

// Maps each "cmd" value to its handler; "quit" has no entry because main stops its loop before
// dispatching it.
const std::map<std::string, Handler> kCommands = {
    // kiosk (--kiosk only)
    {"settings", kioskSettings},               // {"settings": {kiosk settings by JSON keys}}
    {"token", kioskToken},                     // {"token": "APP_USR-..."}; "" removes it
    {"state", kioskState},                     // -> "state" (state.json as JSON), "quitCalled"
    {"payments", kioskPayments},               // -> "payments": the kiosk's payment registry
    {"setPointTerminal", kioskPointTerminal},  // {"id": "..."}
    {"advanceClock", kioskAdvanceClock},       // {"ms": N} -> "offsetMs"
    {"items", kioskItems},                     // -> "items": [{id, name, kind}]
    {"printer", kioskPrinter},                 // {"state": "pronta" | "sem papel" | ...}
    // Mercado Pago
    {"mp.requests", mpRequests},
    {"mp.payments", mpPayments},
    {"mp.orders", mpOrders},
    {"mp.approvePayment", paymentChange(&test::FakeMercadoPago::approvePayment)},
    {"mp.rejectPayment", paymentChange(&test::FakeMercadoPago::rejectPayment)},
    {"mp.expirePayment", paymentChange(&test::FakeMercadoPago::expirePayment)},
    {"mp.processPayment", paymentChange(&test::FakeMercadoPago::processPayment)},
    {"mp.setPaymentStatus", mpSetPaymentStatus},
    {"mp.approveOrder", orderChange(&test::FakeMercadoPago::approveOrder)},
    {"mp.rejectOrder", orderChange(&test::FakeMercadoPago::rejectOrder)},
    {"mp.expireOrder", orderChange(&test::FakeMercadoPago::expireOrder)},
    {"mp.processOrder", orderChange(&test::FakeMercadoPago::processOrder)},
    {"mp.payOrderOnCancel", orderChange(&test::FakeMercadoPago::payOrderOnCancel)},
    {"mp.setTerminals", mpSetTerminals},
    {"mp.setAccount", mpSetAccount},
    {"mp.failNext", mpFailNext},
    {"mp.answerNext", mpAnswerNext},
    // dashboard
    {"dashboard.setVoucher", dashboardSetVoucher},
    {"dashboard.voucherBalance", dashboardVoucherBalance},
    {"dashboard.requests", dashboardRequests},
    {"dashboard.failSync", dashboardFailSync},
    {"dashboard.answerSync", dashboardAnswerSync},
    {"dashboard.answerVoucher", dashboardAnswerVoucher},
    {"dashboard.waitAnswered", dashboardWaitAnswered},
    // relay
    {"relay.addFile", relayAddFile},
    {"relay.requests", relayRequests},
};

OrderedJson run(Context& c, const std::string& line) {
  std::optional<OrderedJson> cmd = tamsel::parseJSON(line, true);
  // A line that is not a JSON object is answered with ok false and echoed back, so the test can
  // see what was sent.
  if (!cmd || !cmd->is_object()) return {{"ok", false}, {"error", "not a JSON object: " + line}};
  std::string name = textArg(*cmd, "cmd");
  auto handler = kCommands.find(name);
  if (handler == kCommands.end()) return {{"ok", false}, {"error", "unknown command: " + name}};
  // For example {"cmd":"advanceClock","ms":500} returns the field offsetMs 500, answered as {"ok":
  // true, "offsetMs": 500}.
  Reply reply = handler->second(c, *cmd);
  if (!reply.error.empty()) return {{"ok", false}, {"error", reply.error}};
  OrderedJson out = {{"ok", true}};
  for (auto& [key, value] : reply.fields.items()) out[key] = value;
  return out;
}

// Starts the kiosk service against the fakes of `c`. Returns "" or why it did not start.
std::string startKiosk(Context& c, std::string dataDir, const std::string& settingsText,
                       std::uint16_t port) {
  // The kiosk is built locally and moved into c only once its service has started.
  auto kiosk = std::make_unique<Kiosk>();
  kiosk->ownDataDir = dataDir.empty();
  if (kiosk->ownDataDir) {
    // mkdtemp replaces the XXXXXX in place, which is why the writable buffer of pattern is passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-fakes-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return "cannot create a temporary folder";
    dataDir = pattern;
  }
  kiosk->dataDir = dataDir;

  // Read once by the service at its first use: set before it starts.
  setenv("TAMSEL_MP_API", c.mp.baseUrl().c_str(), 1);
  setenv("TAMSEL_SERVER", c.dashboard.baseURL().c_str(), 1);
  setenv("TAMSEL_RELAY_URL", c.relay.baseURL().c_str(), 1);
  setenv("TAMSEL_LAN_IP", "127.0.0.1", 1);  // an upload link the test browser reaches

  tamsel::ServiceOptions options;
  options.dataDir = dataDir;
  options.port = port;
  options.startBrowser = false;
  options.startSync = false;
  auto started = tamsel::KioskService::start(options);
  if (!started.service) {
    // A temporary folder made above is removed when the service fails to start; a folder given
    // with --data is left alone.
    if (kiosk->ownDataDir) std::filesystem::remove_all(dataDir);
    return "the kiosk service did not start: " + started.error;
  }
  kiosk->service = std::move(started.service);
  tamsel::App& app = kiosk->service->app();
  // No request can arrive before the port is printed, so the clocks are swapped in safely.
  Kiosk* k = kiosk.get();
  // Both clocks read offsetMs on every call, so advanceClock takes effect at once without
  // restarting the service.
  app.now = [k] { return tamsel::Clock::now() + std::chrono::milliseconds(k->offsetMs.load()); };
  app.monotonicNow = [k] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(k->offsetMs.load());
  };
  // Recording instead of exiting keeps this process answering commands, and the tests read the
  // flag through "state".
  app.exitProcess = [k](int) { k->quitCalled = true; };
  app.printer.useQueries(k->printer.queries());  // never the machine's own printers
  c.kiosk = std::move(kiosk);

  // The --settings text goes through the same path as the "settings" command, so it is sanitized
  // and type-checked the same way.
  if (!settingsText.empty()) {
    std::optional<OrderedJson> parsed = tamsel::parseJSON(settingsText, true);
    if (!parsed) return "--settings is not JSON";
    Reply r = applySettings(app, *parsed);
    if (!r.error.empty()) return "--settings: " + r.error;
  }
  return "";
}

// Shuts the kiosk down in order: the upload is closed and the items cleared before the service
// stops, and the folder is removed only after the service is destroyed.
void stopKiosk(Kiosk& kiosk) {
  tamsel::App& app = kiosk.service->app();
  tamsel::closeUpload(app);
  app.clearItems();
  kiosk.service->stop();
  kiosk.service.reset();
  if (kiosk.ownDataDir) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing during shutdown.
    std::filesystem::remove_all(kiosk.dataDir, ignored);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool withKiosk = false;
  std::string dataDir;
  std::string settingsText;
  std::uint16_t port = 0;
  // Any unknown argument, or an option without its value, prints the usage and exits with 1.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--kiosk") {
      withKiosk = true;
    } else if (arg == "--data" && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (arg == "--settings" && i + 1 < argc) {
      settingsText = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      // A value that is not a number gives 0.
      port = std::uint16_t(std::atoi(argv[++i]));
    } else {
      return fail("usage: fake_services [--kiosk] [--data DIR] [--settings JSON] [--port N]");
    }
  }
  std::signal(SIGPIPE, SIG_IGN);  // a vanished reader must not kill us before the clean-up
  // The fakes report misuse through GoogleTest; its printer must not write into the answers.
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  // Release takes the printer out of the listener list and hands it back, so it is deleted here.
  delete listeners.Release(listeners.default_result_printer());

  // The fakes are constructed here, and the relay starts serving on a loopback port as it is
  // built.
  Context c;
  if (withKiosk) {
    std::string error = startKiosk(c, dataDir, settingsText, port);
    if (!error.empty()) return fail(error);
  }

  OrderedJson info = {
      {"mp", c.mp.baseUrl()}, {"dashboard", c.dashboard.baseURL()}, {"relay", c.relay.baseURL()}};
  if (c.kiosk) {
    tamsel::App& app = c.kiosk->service->app();
    info["api"] = "http://127.0.0.1:" + std::to_string(c.kiosk->service->port());
    info["key"] = app.key;
    info["jobsDir"] = app.jobsDir;
    info["dataDir"] = c.kiosk->dataDir;
  }
  // This first line is what the tests read the service addresses from, so it comes only after the
  // kiosk, when asked for, has started.
  answer(info);

  std::string line;
  while (std::getline(std::cin, line)) {
    // A trailing carriage return is dropped so lines ending in CR LF parse, and blank lines get no
    // answer.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::optional<OrderedJson> cmd = tamsel::parseJSON(line, true);
    // Quit leaves the loop without an answer here; the end of the input leaves it the same way.
    if (cmd && cmd->is_object() && textArg(*cmd, "cmd") == "quit") break;
    answer(run(c, line));
  }

  // The kiosk is stopped while the fakes are still serving; the fakes themselves stop when c is
  // destroyed as main returns.
  if (c.kiosk) stopKiosk(*c.kiosk);
  answer({{"ok", true}});  // the quit answer comes once everything has stopped
  return 0;
}
