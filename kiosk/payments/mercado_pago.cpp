/*
 * Sends Mercado Pago API requests through one process-wide configuration (base URL and time limit,
 * behind a mutex), decodes each answer into a JSON object and turns failures into messages for the
 * screen. mpExchange builds and sends the request; mpSend adds the idempotency header and sorts
 * the outcome into no connection, refused token or refused request; mpAccountName builds on
 * mpSend. The remaining helpers format amounts, read string fields and hide the token inside
 * messages.
 */
#include "mercado_pago.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "http_client.h"
#include "platform.h"

namespace tamsel {
namespace {

constexpr char kBuiltinBase[] = "https://api.mercadopago.com/";
// 1 << 20 is 1048576 bytes, passed as maxBody on every request.
constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;

// The one client configuration every Mercado Pago request goes through.
struct ClientConfig {
  std::mutex mu;
  // Stays unset until the first mercadoPagoBase call; a test setter called earlier means the
  // environment is never read.
  std::optional<std::string> base;         // read from the environment on first use
  std::chrono::milliseconds limit{20000};  // connecting, sending and reading the answer
};

ClientConfig& config() {
  static ClientConfig c;
  return c;
}

std::chrono::milliseconds requestLimit() {
  ClientConfig& c = config();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.limit;
}

// Returns the first JSON value of `text` when it is an object, else an empty object.
OrderedJson decodeObject(const std::string& text) {
  std::optional<OrderedJson> value = parseJSON(text, false);
  // A parse failure, an array or a plain value all become {}, so jsonText on the result simply
  // returns "".
  if (!value || !value->is_object()) return OrderedJson::object();
  return std::move(*value);
}

}  // namespace

std::string mercadoPagoBase() {
  ClientConfig& c = config();
  std::lock_guard<std::mutex> lock(c.mu);
  // The environment is read once; later changes to TAMSEL_MP_API have no effect.
  if (!c.base) {
    std::string fromEnv = platform::getEnv("TAMSEL_MP_API");
    c.base = fromEnv.empty() ? std::string(kBuiltinBase) : fromEnv;
  }
  return *c.base;
}

void setMercadoPagoBaseForTests(std::string base) {
  ClientConfig& c = config();
  std::lock_guard<std::mutex> lock(c.mu);
  c.base = std::move(base);
}

void setMercadoPagoTimeoutForTests(std::chrono::milliseconds limit) {
  ClientConfig& c = config();
  std::lock_guard<std::mutex> lock(c.mu);
  c.limit = limit;
}

MpReply mpExchange(const std::string& token, const std::string& method, const std::string& path,
                   const std::optional<std::string>& jsonBody, const http::Headers& extraHeaders) {
  http::ClientRequest req;
  req.method = method;
  // The built-in base ends in '/', so paths are given without a leading one, e.g. "users/me".
  req.url = mercadoPagoBase() + path;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // Extra headers are appended after the two defaults; a duplicate name is not removed.
  req.headers.insert(req.headers.end(), extraHeaders.begin(), extraHeaders.end());
  if (jsonBody) req.body = *jsonBody;
  req.timeout = requestLimit();
  req.maxBody = kMaxAnswerBytes;
  http::ClientResponse res = http::send(req);
  MpReply reply;
  reply.answered = res.answered;
  reply.status = res.status;
  if (res.answered) reply.body = decodeObject(res.body);
  return reply;
}

MpResult mpSend(const std::string& token, const std::string& method, const std::string& path,
                const std::optional<std::string>& jsonBody, const std::string& idempotencyKey) {
  http::Headers extra;
  if (!idempotencyKey.empty()) extra.emplace_back("X-Idempotency-Key", idempotencyKey);
  MpReply reply = mpExchange(token, method, path, jsonBody, extra);
  MpResult result{std::move(reply.body), reply.status, ""};
  // Checked in order: no answer, then 401 or 403, then any other status outside 200 to 299.
  if (!reply.answered) {
    result.error = kMpNoConnection;
  } else if (reply.status == 401 || reply.status == 403) {
    result.error = kMpTokenRefused;
  } else if (reply.status < 200 || reply.status > 299) {
    std::string reason = jsonText(result.body, "message");
    if (reason.empty()) reason = "erro HTTP " + std::to_string(reply.status);
    // The provider's message may echo the token, so it is masked; e.g. 404 with {"message":"x"}
    // gives kMpChargeRefused + "x".
    result.error = maskToken(kMpChargeRefused + reason, token);
  }
  return result;
}

MpText mpAccountName(const std::string& token) {
  MpResult res = mpSend(token, "GET", "users/me");
  if (!res.ok()) return {"", res.error};
  // The nickname is preferred, then the email; with neither, the fixed label is returned with no
  // error.
  for (const char* key : {"nickname", "email"}) {
    std::string name = jsonText(res.body, key);
    if (!name.empty()) return {name, ""};
  }
  return {"Mercado Pago", ""};
}

std::string mpAmount(std::int64_t cents) {
  // Amounts are never negative in practice; the sign is kept apart so that a bad one still
  // goes out as a well-formed number the provider refuses, not as "0.-5".
  std::uint64_t whole = cents < 0 ? 0 - std::uint64_t(cents) : std::uint64_t(cents);
  char text[32];
  // 32 bytes hold a sign, the 19 digits of the largest whole part, the dot and two digits.
  std::snprintf(text, sizeof text, "%s%" PRIu64 ".%02" PRIu64, cents < 0 ? "-" : "", whole / 100,
                whole % 100);
  return text;
}

std::string jsonText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string maskToken(std::string message, const std::string& token) {
  if (token.empty()) return message;
  // The search resumes just past the inserted "***", so "xabcabc" with token "abc" becomes
  // "x******".
  for (size_t at = message.find(token); at != std::string::npos; at = message.find(token, at + 3)) {
    message.replace(at, token.size(), "***");
  }
  return message;
}

}  // namespace tamsel
