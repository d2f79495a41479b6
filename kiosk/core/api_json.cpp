/*
 * Reads request bodies as JSON into a JsonFields target, and writes JSON answers with the same
 * headers for every route.
 */
#include "api_json.h"

namespace tamsel {
namespace {

http::Response jsonResponse(int status, std::string text) {
  http::Response res;
  res.status = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  // no-store keeps the browser from caching any answer; the body also ends in a newline.
  res.setHeader("Cache-Control", "no-store");
  res.body = std::move(text) + "\n";
  return res;
}

}  // namespace

http::Response writeJSON(int status, const OrderedJson& value) {
  return jsonResponse(status, dumpJSON(value));
}

http::Response writeJSON(int status, const SortedJson& value) {
  return jsonResponse(status, dumpJSON(value));
}

bool readJSON(http::Request& req, const JsonFields& target) {
  std::string body;
  char buf[8192];
  // Reads at most kJsonBodyLimit bytes: anything past that is left unread, and only the first part
  // is parsed. A body that broke off returns false before any parsing.
  while (body.size() < kJsonBodyLimit) {
    std::size_t want = std::min(sizeof buf, kJsonBodyLimit - body.size());
    std::optional<std::size_t> got = req.readBody(buf, want);
    if (!got) return false;
    if (*got == 0) break;
    body.append(buf, *got);
  }
  std::optional<OrderedJson> value = parseJSON(body, false);
  if (!value) return false;
  return target.apply(*value);
}

}  // namespace tamsel
