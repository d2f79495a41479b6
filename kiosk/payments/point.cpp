#include "point.h"

#include <algorithm>

#include "http_types.h"
#include "ids.h"
#include "utf8.h"

namespace tamsel {
namespace {

// Mercado Pago refuses orders that expire sooner than this.
constexpr std::int64_t kMinOrderSeconds = 30;
constexpr std::size_t kMaxDescription = 150;

// Returns `name` with the first letter and every letter after "-" in upper case, the others in
// lower case ("x-allow-cancelable-status" -> "X-Allow-Cancelable-Status").
std::string canonicalHeaderName(std::string name) {
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return name;
}

// Returns the reason of a refusal: "message", else the first error's "message", else the status.
std::string refusalReason(const OrderedJson& body, int status) {
  std::string reason = jsonText(body, "message");
  if (!reason.empty()) return reason;
  auto errors = body.find("errors");
  if (errors != body.end() && errors->is_array() && !errors->empty()) {
    reason = jsonText(errors->front(), "message");
    if (!reason.empty()) return reason;
  }
  return "erro HTTP " + std::to_string(status);
}

// Returns `id` as one path segment: every byte but letters, digits, "-", "_" and "~" as %XX, so
// an id can never lead the shop's token to another resource of the API ("..", "/", "?"); the
// ids Mercado Pago gives are letters and digits and go out unchanged.
std::string pathSegment(const std::string& id) {
  return http::percentEncode(id, "-_~");
}

std::string orderPath(const std::string& orderId) {
  return "v1/orders/" + pathSegment(orderId);
}

// Returns "tamsel-" and 20 hex digits of a fresh UUID: unique enough to find the order again
// in the shop's Mercado Pago account, within the provider's length limit.
std::string newExternalReference() {
  std::string hex = newUUID();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return "tamsel-" + hex.substr(0, 20);
}

OrderedJson orderBody(const std::string& terminalId, std::int64_t cents,
                      std::int64_t timeoutSeconds, const std::string& description,
                      const std::string& externalReference) {
  OrderedJson payment = {{"amount", mpAmount(cents)}};
  OrderedJson body;
  body["type"] = "point";
  body["external_reference"] = externalReference;
  body["expiration_time"] = isoDuration(std::max(timeoutSeconds, kMinOrderSeconds));
  body["description"] = utf8::cut(description, kMaxDescription);
  body["transactions"] = {{"payments", OrderedJson::array({payment})}};
  body["config"] = {{"point", {{"terminal_id", terminalId}, {"print_on_terminal", "no_ticket"}}}};
  return body;
}

// Returns the terminal an element of the listing describes, or nullopt when it has no id.
std::optional<PointTerminal> terminalOf(const OrderedJson& element) {
  std::string id = jsonText(element, "id");
  if (id.empty()) return std::nullopt;
  return PointTerminal{id, jsonText(element, "operating_mode")};
}

}  // namespace

MpResult pointCall(const std::string& token, const std::string& method, const std::string& path,
                   const std::optional<std::string>& jsonBody, const http::Headers& extraHeaders) {
  MpResult result;
  if (token.empty()) {
    result.error = kPointNoToken;
    return result;
  }
  http::Headers headers;
  for (const auto& [name, value] : extraHeaders)
    headers.emplace_back(canonicalHeaderName(name), value);
  MpReply reply = mpExchange(token, method, path, jsonBody, headers);
  result.body = std::move(reply.body);
  result.status = reply.status;
  if (!reply.answered) {
    result.error = kMpNoConnection;
  } else if (reply.status >= 300) {
    result.error = maskToken(kPointRefused + refusalReason(result.body, reply.status), token);
  }
  return result;
}

PointTerminals pointTerminals(const std::string& token) {
  MpResult res = pointCall(token, "GET", "terminals/v1/list?limit=50");
  if (!res.ok()) return {{}, res.error};
  PointTerminals found;
  auto data = res.body.find("data");
  if (data != res.body.end() && data->is_object()) {
    auto list = data->find("terminals");
    if (list != data->end() && list->is_array()) {
      for (const OrderedJson& element : *list) {
        if (auto terminal = terminalOf(element)) found.terminals.push_back(*terminal);
      }
    }
  }
  if (found.terminals.empty()) found.error = kPointNoTerminal;
  return found;
}

std::string pointSetPDV(const std::string& token, const std::string& terminalId) {
  OrderedJson terminal = {{"id", terminalId}, {"operating_mode", "PDV"}};
  OrderedJson body = {{"terminals", OrderedJson::array({terminal})}};
  return pointCall(token, "PATCH", "terminals/v1/setup", dumpJSON(body)).error;
}

std::string isoDuration(std::int64_t seconds) {
  if (seconds % 60 == 0) return "PT" + std::to_string(seconds / 60) + "M";
  return "PT" + std::to_string(seconds) + "S";
}

OrderAttempt newOrderAttempt() {
  return {newUUID(), newExternalReference()};
}

MpText pointCreate(const std::string& token, const std::string& terminalId, std::int64_t cents,
                   std::int64_t timeoutSeconds, const std::string& description) {
  return pointCreate(token, terminalId, cents, timeoutSeconds, description, newOrderAttempt());
}

MpText pointCreate(const std::string& token, const std::string& terminalId, std::int64_t cents,
                   std::int64_t timeoutSeconds, const std::string& description,
                   const OrderAttempt& attempt) {
  std::string body = dumpJSON(
      orderBody(terminalId, cents, timeoutSeconds, description, attempt.externalReference));
  MpResult res =
      pointCall(token, "POST", "v1/orders", body, {{"X-Idempotency-Key", attempt.idempotencyKey}});
  if (!res.ok()) return {"", res.error};
  std::string orderId = jsonText(res.body, "id");
  if (orderId.empty()) return {"", kMpUnexpected};
  return {orderId, ""};
}

MpText pointStatus(const std::string& token, const std::string& orderId) {
  MpResult res = pointCall(token, "GET", orderPath(orderId));
  if (!res.ok()) return {"", res.error};
  return {pointKioskStatus(jsonText(res.body, "status")), ""};
}

std::string pointCancel(const std::string& token, const std::string& orderId) {
  http::Headers headers = {{"x-allow-cancelable-status", "at_terminal"},
                           {"X-Idempotency-Key", newUUID()}};
  MpResult res = pointCall(token, "POST", orderPath(orderId) + "/cancel", std::nullopt, headers);
  if (res.ok() && jsonText(res.body, "status") == "processed") return "approved";
  // The customer may have paid while the cancel was on its way: only a read settles it.
  MpText now = pointStatus(token, orderId);
  return now.ok() && now.value == "approved" ? "approved" : "cancelled";
}

std::string pointKioskStatus(const std::string& orderStatus) {
  if (orderStatus == "processed") return "approved";
  for (const char* ended : {"failed", "expired", "canceled", "refunded"}) {
    if (orderStatus == ended) return "failed";
  }
  return "pending";
}

}  // namespace tamsel
