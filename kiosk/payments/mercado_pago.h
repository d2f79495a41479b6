// Access to the Mercado Pago REST API shared by the PIX and Point clients: the base address,
// the one request path with its time limit, the amount form, and the account name that the
// staff connection test shows. Callers hand in the shop's access token on every call; nothing
// here keeps state besides the base address and the time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http_types.h"
#include "json_codec.h"

namespace tamsel {

// Messages that travel unchanged to the kiosk screen and the staff panel.
inline constexpr char kMpNoConnection[] =
    "Sem conexão com o Mercado Pago. Verifique a internet do computador e tente de novo.";
inline constexpr char kMpTokenRefused[] =
    "O Mercado Pago recusou o token de acesso. Confira o token nas configurações.";
inline constexpr char kMpChargeRefused[] = "O Mercado Pago recusou a cobrança: ";
inline constexpr char kMpUnexpected[] =
    "O Mercado Pago enviou uma resposta inesperada. Tente de novo.";

// What one request to Mercado Pago brought back, before any judgement of it.
struct MpReply {
  bool answered = false;                     // false: no answer at all (network, time limit)
  int status = 0;                            // the HTTP status when answered
  OrderedJson body = OrderedJson::object();  // the answer object; {} when it was not one
};

// The outcome of a request: the answer object and status, or the message for the screen.
struct MpResult {
  OrderedJson body = OrderedJson::object();  // the answer object; {} when it was not one
  int status = 0;                            // the HTTP status; 0 when nothing came back
  std::string error;                         // "" on success, else the finished message
  // Returns true when there is no error.
  bool ok() const { return error.empty(); }
};

// A text (a name, an id, a status) or the message for the screen.
struct MpText {
  std::string value;  // meaningful only when `error` is empty
  std::string error;  // "" on success, else the finished message
  // Returns true when there is no error.
  bool ok() const { return error.empty(); }
};

// Returns the API base, ending with "/": TAMSEL_MP_API (unchanged) as read at the first call,
// else "https://api.mercadopago.com/".
std::string mercadoPagoBase();

// For tests only: sends every later request to `base` instead (TAMSEL_MP_API is read once per
// process, so a test binary cannot point the client at a fake through the environment).
void setMercadoPagoBaseForTests(std::string base);

// For tests only: sets the limit of every later request (normally 20 seconds), so a test of an
// answer that never comes does not wait the full limit.
void setMercadoPagoTimeoutForTests(std::chrono::milliseconds limit);

// Sends `method` to base + `path` with the bearer token, "Content-Type: application/json", then
// `extraHeaders`; `jsonBody` is JSON text sent as is (no body when absent). Reads at most
// 1 MiB of answer. Never throws.
MpReply mpExchange(const std::string& token, const std::string& method, const std::string& path,
                   const std::optional<std::string>& jsonBody, const http::Headers& extraHeaders);

// Sends a payments-API request (with "X-Idempotency-Key" when `idempotencyKey` is not empty).
// Errors: kMpNoConnection; kMpTokenRefused on 401/403; otherwise outside 2xx kMpChargeRefused
// followed by the answer's "message" or "erro HTTP <status>".
MpResult mpSend(const std::string& token, const std::string& method, const std::string& path,
                const std::optional<std::string>& jsonBody = std::nullopt,
                const std::string& idempotencyKey = "");

// Returns the account's "nickname", else its "email", else "Mercado Pago"; or mpSend's error.
MpText mpAccountName(const std::string& token);

// Returns `cents` as reais with exactly two decimals: 0 -> "0.00", 5 -> "0.05", 150 -> "1.50".
std::string mpAmount(std::int64_t cents);

// Returns the field `key` of `object` when it is a JSON text, else "" (also for a non-object).
std::string jsonText(const OrderedJson& object, const char* key);

// Returns `message` with every occurrence of `token` masked, so that an answer echoing the
// token never carries it to the screen.
std::string maskToken(std::string message, const std::string& token);

}  // namespace tamsel
