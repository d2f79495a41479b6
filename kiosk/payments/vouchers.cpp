#include "vouchers.h"

#include <cmath>
#include <limits>

#include "api_json.h"
#include "http_client.h"
#include "ids.h"
#include "payments.h"
#include "store_codes.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

constexpr std::chrono::seconds kVoucherTimeout{15};
constexpr std::uint64_t kVoucherAnswerLimit = 65536;

// "balanceCents" as a whole number of cents, fractions cut toward zero; 0 when not a number.
std::int64_t balanceOf(const OrderedJson& body) {
  auto it = body.find("balanceCents");
  if (it == body.end() || !it->is_number()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  double v = std::trunc(it->get<double>());
  if (!(std::fabs(v) < 9.2e18)) return 0;
  return std::int64_t(v);
}

}  // namespace

VoucherAnswer voucherCall(App& app, OrderedJson request) {
  State s = app.store.Read();
  request["storeCode"] = storeCode(app.store.storeID());
  request["secret"] = s.SyncSecret;
  http::ClientRequest call;
  call.method = "POST";
  call.url = dashboardBase() + "/api/kiosk/voucher";
  call.headers = {{"Content-Type", "application/json"}};
  call.body = dumpJSON(request);
  call.timeout = kVoucherTimeout;
  call.maxBody = kVoucherAnswerLimit;
  http::ClientResponse res = http::send(call);
  if (!res.answered) return {{}, "Sem conexão com o painel. Verifique a internet e tente de novo."};
  std::optional<OrderedJson> body = res.bodyComplete ? parseJSON(res.body, false) : std::nullopt;
  if (!body || !body->is_object()) return {{}, "Resposta inesperada do painel. Tente de novo."};
  auto ok = body->find("ok");
  if (ok != body->end() && ok->is_boolean() && ok->get<bool>()) return {*body, ""};
  auto error = body->find("error");
  if (error != body->end() && error->is_string() && !error->get<std::string>().empty()) {
    return {{}, error->get<std::string>()};
  }
  return {{}, "Não foi possível usar o voucher."};
}

void refundVoucher(App& app, const std::string& ref) {
  app.runInBackground([&app, ref] {
    voucherCall(app, OrderedJson{{"action", "refund"}, {"ref", ref}});  // not retried
  });
}

http::Response apiVoucherRedeem(App& app, http::Request& req) {
  std::string code;
  std::int64_t pages = 0, copies = 0;
  readJSON(req,
           JsonFields().text("Code", &code).integer("Pages", &pages).integer("Copies", &copies));
  Settings s = app.store.Read().Settings;
  std::optional<std::int64_t> amount = priceCents(pages, copies, s.PricePerPageCents);
  if (pages < 1 || copies < 1 || copies > s.MaxCopies || !amount) {
    return writeJSON(200, SortedJson{{"error", "Nada para imprimir."}});
  }
  if (!app.printer.ready()) return writeJSON(200, SortedJson{{"error", kPrinterNotReady}});
  std::string ref = newUUID();
  OrderedJson request = OrderedJson::object();
  request["action"] = "redeem";
  request["code"] = code;
  request["amountCents"] = *amount;
  request["ref"] = ref;
  VoucherAnswer answer = voucherCall(app, request);
  if (!answer.error.empty()) return writeJSON(200, SortedJson{{"error", answer.error}});
  auto p = std::make_shared<Payment>();
  p->method = "voucher";
  p->ref = ref;
  p->cents = *amount;
  p->pages = pages;
  p->copies = copies;
  p->paid = true;
  putPayment(app, p);
  return writeJSON(
      200,
      SortedJson{{"status", "approved"}, {"id", ref}, {"balanceCents", balanceOf(answer.body)}});
}

}  // namespace tamsel
