#include "vouchers.h"

#include <cmath>
#include <limits>

#include "api_json.h"
#include "ids.h"
#include "payments.h"
#include "refunds.h"

namespace tamsel {
namespace {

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
  VoucherReply reply = postVoucherRequest(app, std::move(request));
  if (!reply.answered) {
    return {{}, "Sem conexão com o painel. Verifique a internet e tente de novo.", true};
  }
  if (!reply.body) return {{}, "Resposta inesperada do painel. Tente de novo.", true};
  if (voucherAccepted(reply)) return {*reply.body, "", false};
  auto error = reply.body->find("error");
  if (error != reply.body->end() && error->is_string() && !error->get<std::string>().empty()) {
    return {{}, error->get<std::string>(), false};
  }
  return {{}, "Não foi possível usar o voucher.", false};
}

void refundVoucher(App& app, const std::string& ref) {
  queueRefund(app, ref);  // kept until the dashboard acknowledges it
  app.runInBackground([&app] { deliverRefunds(app); });
}

http::Response apiVoucherRedeem(App& app, http::Request& req) {
  std::string code;
  std::int64_t pages = 0, copies = 0;
  std::optional<std::int64_t> told;  // the colour pages; a screen that does not tell: all
  readJSON(req, JsonFields()
                    .text("Code", &code)
                    .integer("Pages", &pages)
                    .optionalInteger("ColorPages", &told)
                    .integer("Copies", &copies));
  Settings s = app.store.Read().Settings;
  std::int64_t colorPages = told.value_or(pages);
  std::optional<std::int64_t> amount = orderCents(s, pages, colorPages, copies);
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
  // The dashboard may have taken the amount although no usable answer came: void the
  // redemption, so the customer keeps the credit whatever happened there.
  if (answer.outcomeUnknown) refundVoucher(app, ref);
  if (!answer.error.empty()) return writeJSON(200, SortedJson{{"error", answer.error}});
  auto p = std::make_shared<Payment>();
  p->method = "voucher";
  p->ref = ref;
  p->cents = *amount;
  p->pages = pages;
  p->colorPages = colorPages;
  p->copies = copies;
  p->paid = true;
  putPayment(app, p);
  return writeJSON(
      200,
      SortedJson{{"status", "approved"}, {"id", ref}, {"balanceCents", balanceOf(answer.body)}});
}

}  // namespace tamsel
