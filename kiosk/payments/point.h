// Card payments on a Mercado Pago Point terminal through the orders and terminals APIs: list
// the account's terminals, put one into integration mode, send it an order, follow the order
// and cancel it. The token comes from the caller; the client keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http_types.h"
#include "mercado_pago.h"

namespace tamsel {

// Messages of the Point client that travel unchanged to the kiosk screen and the staff panel.
inline constexpr char kPointNoToken[] = "Salve o Access Token do Mercado Pago primeiro.";
inline constexpr char kPointRefused[] = "O Mercado Pago recusou: ";
inline constexpr char kPointNoTerminal[] =
    "Nenhuma maquininha Point encontrada nesta conta do Mercado Pago. Vincule a Point no app do "
    "Mercado Pago e tente de novo.";

// One terminal of the account, as the terminals listing reports it.
struct PointTerminal {
  std::string ID;             // JSON "id"
  std::string OperatingMode;  // JSON "operating_mode"; "" when the listing has none
};

// The terminals of the account, or the message for the staff panel.
struct PointTerminals {
  std::vector<PointTerminal> terminals;  // never empty on success
  std::string error;                     // "" on success, else the finished message
  // Returns true when there is no error.
  bool ok() const { return error.empty(); }
};

// Sends an orders/terminals request with `extraHeaders` (names sent in canonical capitalised
// form). Errors: kPointNoToken without sending when the token is empty; kMpNoConnection; at
// status 300 or above kPointRefused followed by the answer's "message", else the first
// "errors" element's "message", else "erro HTTP <status>". The answer and status come back
// also with a refusal.
MpResult pointCall(const std::string& token, const std::string& method, const std::string& path,
                   const std::optional<std::string>& jsonBody = std::nullopt,
                   const http::Headers& extraHeaders = {});

// Returns the terminals of the first listing page (up to 50) that have an id, in listing order;
// kPointNoTerminal when none has; or pointCall's error.
PointTerminals pointTerminals(const std::string& token);

// Puts terminal `terminalId` into operating mode "PDV". Returns "" or pointCall's error.
std::string pointSetPDV(const std::string& token, const std::string& terminalId);

// Returns an ISO 8601 duration: whole minutes as "PT<n>M" (120 -> "PT2M", 0 -> "PT0M"),
// anything else as "PT<n>S" (90 -> "PT90S").
std::string isoDuration(std::int64_t seconds);

// What names one order creation to Mercado Pago: sent again unchanged, it finds the order
// made the first time instead of making a second one.
struct OrderAttempt {
  std::string idempotencyKey;     // a fresh UUID
  std::string externalReference;  // "tamsel-" and 20 hex digits of a fresh UUID
};

// Returns a new attempt: a fresh idempotency key and external reference.
OrderAttempt newOrderAttempt();

// Sends an order of `cents` to terminal `terminalId`, expiring after `timeoutSeconds` (at
// least 30), with the description cut to 150 code points, under a new attempt. Returns the
// order id, pointCall's error, or kMpUnexpected when the answer has no "id" text.
MpText pointCreate(const std::string& token, const std::string& terminalId, std::int64_t cents,
                   std::int64_t timeoutSeconds, const std::string& description);

// Like the above, under `attempt` (the one of a creation that got no answer, to try again).
MpText pointCreate(const std::string& token, const std::string& terminalId, std::int64_t cents,
                   std::int64_t timeoutSeconds, const std::string& description,
                   const OrderAttempt& attempt);

// Returns the kiosk status of order `orderId` ("approved", "failed" or "pending"), or
// pointCall's error.
MpText pointStatus(const std::string& token, const std::string& orderId);

// Cancels order `orderId`, also while it is at the terminal. Returns "approved" when the cancel
// answer or a status read afterwards shows the order processed, else "cancelled"; never fails.
std::string pointCancel(const std::string& token, const std::string& orderId);

// Returns the kiosk status of an order status: "processed" -> "approved"; "failed", "expired",
// "canceled", "refunded" -> "failed"; anything else -> "pending".
std::string pointKioskStatus(const std::string& orderStatus);

}  // namespace tamsel
