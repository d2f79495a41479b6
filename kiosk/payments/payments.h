// The registry of open payments and the routes through which the screen opens, polls and
// cancels them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app.h"
#include "http_types.h"
#include "point.h"

namespace tamsel {

// One open payment. Everything but `paid` and `done` is set before it is registered and
// never changes; `paid` and `done` are guarded by App::mu.
struct Payment {
  std::string method;  // "pix", "card" or "voucher"
  std::string ref;     // the id the screen uses: PIX payment id, Point order id, or a UUID
  std::int64_t cents = 0;
  std::chrono::steady_clock::time_point deadline{};  // unset for vouchers
  std::int64_t pages = 0;
  std::int64_t colorPages = 0;  // of `pages`, those charged at the colour price
  std::int64_t copies = 0;
  bool paid = false;
  bool done = false;
  // PIX only: when Mercado Pago stops taking the charge (its own expiry).
  std::chrono::steady_clock::time_point providerExpiry{};
  bool cancelRetrying = false;  // a failed cancel is being tried again; guarded by App::mu
};

// A card order creation that got no answer: Mercado Pago may have made the order. A new try
// for the same order in the same visit goes out under the same attempt.
struct UnansweredOrder {
  OrderAttempt attempt;
  std::string terminal;
  std::int64_t cents = 0;
  std::int64_t pages = 0;
  std::int64_t colorPages = 0;
  std::int64_t copies = 0;
};

// Stores `payment` under its ref, replacing an entry with the same ref.
void putPayment(App& app, std::shared_ptr<Payment> payment);

// Returns the payment registered under `ref`, or nullptr.
std::shared_ptr<Payment> paymentByRef(App& app, const std::string& ref);

// Returns the payment registered under the query parameter "id" of `req`, or nullptr.
std::shared_ptr<Payment> findPayment(App& app, const http::Request& req);

// Marks `payment` paid (for good).
void markPaid(App& app, Payment& payment);

// Returns the price of `copies` copies of `pages` pages at `centsPerPage`, or nullopt when it
// is above kMaxReportedCents (the dashboard's bound; no real order comes near).
std::optional<std::int64_t> priceCents(std::int64_t pages, std::int64_t copies,
                                       std::int64_t centsPerPage);

// Returns the price of `copies` copies of `pages` pages of which `colorPages` have colour:
// those at the colour price, the others at the black-and-white price (every page at the one
// price when the shop has one). Nullopt when `colorPages` is not within 0..`pages` or the
// price is above kMaxReportedCents.
std::optional<std::int64_t> orderCents(const Settings& s, std::int64_t pages,
                                       std::int64_t colorPages, std::int64_t copies);

// Test-only: sets how long a PIX charge whose cancel failed waits before the next try
// (normally 15 seconds).
void setPixCancelRetryForTests(std::chrono::milliseconds pause);

// Returns true when PIX can be offered: the payer e-mail holds "@" and a token is stored.
bool pixReady(App& app);

// "/api/methods": {"card", "pix", "voucher"} booleans.
http::Response apiMethods(App& app);

// "/api/checkout": prices the print and opens a payment ("action" and its fields).
http::Response apiCheckout(App& app, http::Request& req);

// "/api/pay/status": {"status"} of the payment named by the query "id".
http::Response apiPayStatus(App& app, http::Request& req);

// "/api/pay/cancel": {"status": "approved" or "cancelled"}.
http::Response apiPayCancel(App& app, http::Request& req);

}  // namespace tamsel
