#include "payments.h"

#include <atomic>
#include <charconv>

#include "api_json.h"
#include "pix.h"
#include "point.h"
#include "print_jobs.h"
#include "qr.h"
#include "report_limits.h"

namespace tamsel {
namespace {

constexpr char kNothingToPrint[] = "Nada para imprimir.";
constexpr char kCardNotSetUp[] =
    "A maquininha ainda não foi configurada. Peça ajuda a um atendente.";
constexpr char kPixNotSetUp[] =
    "O pagamento por Pix ainda não foi configurado. Peça ajuda a um atendente.";

struct CheckoutRequest {
  std::int64_t pages = 0;
  std::optional<std::int64_t> colorPages;  // a screen that does not tell charges every page colour
  std::int64_t copies = 0;
  std::string method;
};

OrderedJson action(const char* name) {
  return OrderedJson{{"action", name}};
}

OrderedJson blocked(const char* message) {
  OrderedJson out = action("blocked");
  out["message"] = message;
  return out;
}

OrderedJson payError(const std::string& message) {
  OrderedJson out = action("payError");
  out["message"] = message;
  return out;
}

// Answers are maps: keys in ascending order.
http::Response answer(const OrderedJson& value) {
  return writeJSON(200, SortedJson(value));
}

// Returns the PIX charge id that `p.ref` writes in decimal, or 0 when it is not one.
std::int64_t chargeId(const Payment& p) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(p.ref.data(), p.ref.data() + p.ref.size(), id);
  return ec == std::errc() && end == p.ref.data() + p.ref.size() ? id : 0;
}

std::shared_ptr<Payment> registerPayment(App& app, std::string method, std::string ref,
                                         std::int64_t cents, std::int64_t seconds,
                                         const CheckoutRequest& req) {
  auto p = std::make_shared<Payment>();
  p->method = std::move(method);
  p->ref = std::move(ref);
  p->cents = cents;
  p->deadline = app.monotonicNow() + std::chrono::seconds(seconds);
  if (p->method == "pix") p->providerExpiry = app.monotonicNow() + kPixChargeLifetime;
  p->pages = req.pages;
  p->colorPages = req.colorPages.value_or(req.pages);
  p->copies = req.copies;
  putPayment(app, p);
  return p;
}

// Returns the attempt of this visit's unanswered creation of the same order, else a new one.
OrderAttempt cardAttempt(App& app, const std::string& terminal, std::int64_t cents,
                         const CheckoutRequest& req) {
  std::lock_guard<std::mutex> lock(app.mu);
  const std::shared_ptr<UnansweredOrder>& last = app.unansweredOrder;
  if (last && last->terminal == terminal && last->cents == cents && last->pages == req.pages &&
      last->colorPages == req.colorPages.value_or(req.pages) && last->copies == req.copies) {
    return last->attempt;
  }
  return newOrderAttempt();
}

// Keeps `attempt` for a new try when its creation got no answer; forgets it otherwise.
void rememberUnanswered(App& app, bool unanswered, const OrderAttempt& attempt,
                        const std::string& terminal, std::int64_t cents,
                        const CheckoutRequest& req) {
  std::shared_ptr<UnansweredOrder> kept;
  if (unanswered) {
    kept = std::make_shared<UnansweredOrder>(UnansweredOrder{
        attempt, terminal, cents, req.pages, req.colorPages.value_or(req.pages), req.copies});
  }
  std::lock_guard<std::mutex> lock(app.mu);
  app.unansweredOrder = std::move(kept);
}

OrderedJson checkoutCard(App& app, const State& s, const std::string& token, std::int64_t amount,
                         const std::string& description, const CheckoutRequest& req) {
  if (token.empty() || s.PointTerminal.empty()) return blocked(kCardNotSetUp);
  std::int64_t seconds = s.Settings.PaymentTimeoutSeconds;
  OrderAttempt attempt = cardAttempt(app, s.PointTerminal, amount, req);
  MpText order = pointCreate(token, s.PointTerminal, amount, seconds, description, attempt);
  rememberUnanswered(app, order.error == kMpNoConnection, attempt, s.PointTerminal, amount, req);
  if (!order.ok()) return payError(order.error);
  registerPayment(app, "card", order.value, amount, seconds, req);
  OrderedJson out = action("card");
  out["id"] = order.value;
  out["amountCents"] = amount;
  out["seconds"] = seconds;
  return out;
}

OrderedJson checkoutPix(App& app, const State& s, const std::string& token, std::int64_t amount,
                        const std::string& description, const CheckoutRequest& req) {
  if (s.Settings.PayerEmail.find('@') == std::string::npos || token.empty()) {
    return blocked(kPixNotSetUp);
  }
  PixCharge charge = pixCreate(token, amount, description, s.Settings.PayerEmail);
  if (!charge.ok()) return payError(charge.error);
  QRResult qr = EncodeQR(charge.copyPaste);
  if (!qr.code) {
    // Nobody could pay a charge that cannot be shown: take it back at once.
    pixCancel(token, charge.id);
    return payError(qr.error);
  }
  std::int64_t seconds = s.Settings.PaymentTimeoutSeconds;
  std::string ref = std::to_string(charge.id);
  registerPayment(app, "pix", ref, amount, seconds, req);
  OrderedJson out = action("pay");
  out["id"] = ref;
  out["svg"] = qr.code->SVG();
  out["copyPaste"] = charge.copyPaste;
  out["amountCents"] = amount;
  out["seconds"] = seconds;
  return out;
}

// Asks the provider for the kiosk status; "pending" when it cannot tell. A voucher was settled
// with the dashboard when it was redeemed: no payment provider knows it.
std::string providerStatus(App& app, const std::string& token, const Payment& p) {
  if (p.method == "voucher") {
    std::lock_guard<std::mutex> lock(app.mu);
    return p.paid ? "approved" : "pending";
  }
  if (p.method == "card") {
    MpText st = pointStatus(token, p.ref);
    return st.ok() ? st.value : "pending";
  }
  MpText st = pixStatus(token, chargeId(p));
  return st.ok() ? pixKioskStatus(st.value) : "pending";
}

std::atomic<std::int64_t> cancelRetryMs{15000};

// Tries once to end a PIX charge that the screen gave up on. Returns true when it is settled:
// cancelled now, already over at the provider, or found approved (then recorded as paid and
// not printed).
bool settleAbandonedPix(App& app, const std::shared_ptr<Payment>& p) {
  std::string token = app.token();
  MpText st = pixStatus(token, chargeId(*p));
  std::string now = st.ok() ? pixKioskStatus(st.value) : "pending";
  if (now == "approved") {
    recordUnprintedPayment(app, p);
    return true;
  }
  return now == "failed" || pixCancel(token, chargeId(*p));
}

// Retries the cancel of a PIX charge every cancelRetryMs until it is settled or Mercado Pago's
// own expiry ends it, so that a charge nothing will print for cannot be paid.
void keepCancellingPix(App& app, const std::shared_ptr<Payment>& p) {
  {
    std::lock_guard<std::mutex> lock(app.mu);
    if (p->cancelRetrying) return;
    p->cancelRetrying = true;
  }
  app.runInBackground([&app, p] {
    while (app.pauseUnlessStopping(std::chrono::milliseconds(cancelRetryMs.load())) &&
           app.monotonicNow() < p->providerExpiry) {
      if (settleAbandonedPix(app, p)) return;
    }
  });
}

// Cancels at the provider. Returns "approved" when the customer turned out to have paid at the
// last moment (the cancel lost the race), else "cancelled".
std::string cancelAtProvider(App& app, const std::string& token,
                             const std::shared_ptr<Payment>& p) {
  std::string outcome;
  if (p->method == "card") {
    outcome = pointCancel(token, p->ref);
  } else {
    bool confirmed = pixCancel(token, chargeId(*p));
    // A PIX approved between our last look and the cancel stays approved: look once more.
    MpText after = pixStatus(token, chargeId(*p));
    std::string now = after.ok() ? pixKioskStatus(after.value) : "pending";
    outcome = now == "approved" ? "approved" : "cancelled";
    // The screen gives up on it, yet the provider may still take it: keep cancelling.
    if (outcome == "cancelled" && !confirmed && now != "failed") keepCancellingPix(app, p);
  }
  if (outcome == "approved") markPaid(app, *p);
  return outcome;
}

}  // namespace

void putPayment(App& app, std::shared_ptr<Payment> payment) {
  std::lock_guard<std::mutex> lock(app.mu);
  std::string ref = payment->ref;
  app.payments[ref] = std::move(payment);
}

std::shared_ptr<Payment> paymentByRef(App& app, const std::string& ref) {
  std::lock_guard<std::mutex> lock(app.mu);
  auto it = app.payments.find(ref);
  return it == app.payments.end() ? nullptr : it->second;
}

std::shared_ptr<Payment> findPayment(App& app, const http::Request& req) {
  return paymentByRef(app, req.query("id").value_or(""));
}

std::optional<std::int64_t> priceCents(std::int64_t pages, std::int64_t copies,
                                       std::int64_t centsPerPage) {
  std::int64_t sheets = 0, amount = 0;
  if (__builtin_mul_overflow(pages, copies, &sheets) ||
      __builtin_mul_overflow(sheets, centsPerPage, &amount) || amount > kMaxReportedCents) {
    return std::nullopt;
  }
  return amount;
}

std::optional<std::int64_t> orderCents(const Settings& s, std::int64_t pages,
                                       std::int64_t colorPages, std::int64_t copies) {
  if (colorPages < 0 || colorPages > pages) return std::nullopt;
  if (!hasGrayPrice(s)) return priceCents(pages, copies, s.PricePerPageCents);
  std::optional<std::int64_t> colour = priceCents(colorPages, copies, s.PricePerPageCents);
  std::optional<std::int64_t> gray =
      priceCents(pages - colorPages, copies, s.GrayPricePerPageCents);
  if (!colour || !gray || *colour + *gray > kMaxReportedCents) return std::nullopt;
  return *colour + *gray;
}

void markPaid(App& app, Payment& payment) {
  std::lock_guard<std::mutex> lock(app.mu);
  payment.paid = true;
}

void setPixCancelRetryForTests(std::chrono::milliseconds pause) {
  cancelRetryMs.store(pause.count());
}

bool pixReady(App& app) {
  return app.store.Read().Settings.PayerEmail.find('@') != std::string::npos &&
         !app.token().empty();
}

http::Response apiMethods(App& app) {
  State s = app.store.Read();
  bool hasToken = !app.token().empty();
  SortedJson out = {{"pix", s.Settings.PayerEmail.find('@') != std::string::npos && hasToken},
                    {"card", hasToken && !s.PointTerminal.empty()},
                    {"voucher", true}};
  return writeJSON(200, out);
}

http::Response apiCheckout(App& app, http::Request& http) {
  CheckoutRequest req;
  readJSON(http, JsonFields()
                     .integer("Pages", &req.pages)
                     .optionalInteger("ColorPages", &req.colorPages)
                     .integer("Copies", &req.copies)
                     .text("Method", &req.method));
  State s = app.store.Read();
  if (req.pages < 1 || req.copies < 1 || req.copies > s.Settings.MaxCopies ||
      app.itemCount() == 0) {
    return answer(blocked(kNothingToPrint));
  }
  // Before any payment or free print: no money and no promise for a print that cannot happen.
  if (!app.printer.ready()) return answer(blocked(kPrinterNotReady));
  if (s.Settings.PricePerPageCents == 0 && grayPriceOf(s.Settings) == 0) {
    return answer(action("print"));
  }
  std::optional<std::int64_t> price =
      orderCents(s.Settings, req.pages, req.colorPages.value_or(req.pages), req.copies);
  if (!price) return answer(blocked(kNothingToPrint));
  std::int64_t amount = *price;
  // Free black and white: an order of gray pages only prints without payment.
  if (amount == 0) return answer(action("print"));
  std::int64_t sheets = 0;
  if (__builtin_mul_overflow(req.pages, req.copies, &sheets)) {
    return answer(blocked(kNothingToPrint));
  }
  std::string description =
      s.Settings.KioskName + " \u2013 " + std::to_string(sheets) + " página(s)";
  std::string token = app.token();
  if (req.method == "card") return answer(checkoutCard(app, s, token, amount, description, req));
  if (req.method == "voucher") {
    OrderedJson out = action("voucher");
    out["amountCents"] = amount;
    return answer(out);
  }
  return answer(checkoutPix(app, s, token, amount, description, req));
}

http::Response apiPayStatus(App& app, http::Request& req) {
  std::shared_ptr<Payment> p = findPayment(app, req);
  if (!p) return writeJSON(200, SortedJson{{"status", "unknown"}});
  std::string token = app.token();
  std::string status = providerStatus(app, token, *p);
  if (status == "approved") {
    markPaid(app, *p);
  } else if (status == "pending" && p->method != "voucher" && app.monotonicNow() > p->deadline) {
    status = cancelAtProvider(app, token, p) == "approved" ? "approved" : "expired";
  }
  return writeJSON(200, SortedJson{{"status", status}});
}

http::Response apiPayCancel(App& app, http::Request& req) {
  std::shared_ptr<Payment> p = findPayment(app, req);
  if (!p) return writeJSON(200, SortedJson{{"status", "cancelled"}});
  std::string token = app.token();
  if (p->method == "voucher") {
    std::lock_guard<std::mutex> lock(app.mu);
    return writeJSON(200, SortedJson{{"status", p->paid ? "approved" : "cancelled"}});
  }
  if (p->method != "card") {
    MpText st = pixStatus(token, chargeId(*p));
    if (st.ok() && pixKioskStatus(st.value) == "approved") {
      markPaid(app, *p);
      return writeJSON(200, SortedJson{{"status", "approved"}});
    }
  }
  return writeJSON(200, SortedJson{{"status", cancelAtProvider(app, token, p)}});
}

}  // namespace tamsel
