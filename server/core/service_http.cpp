/*
 * Helpers shared by the HTTP routes: JSON and error answers, a size-bounded reader of JSON object
 * bodies, the client address behind trusted proxies, wall-clock milliseconds and a serialised log
 * writer. storageFailure bumps a process-wide atomic counter, which storageFailureCount reads.
 */
#include "service_http.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tamsel::server {

http::Response jsonAnswer(int status, const SortedJson& value) {
  http::Response res;
  res.status = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.body = dumpJSON(value) + "\n";
  return res;
}

http::Response errorAnswer(int status, const std::string& message) {
  return jsonAnswer(status, {{"error", message}, {"ok", false}});
}

namespace {
std::atomic<std::int64_t> storageFailures{0};
}  // namespace

std::int64_t storageFailureCount() {
  return storageFailures.load();
}

http::Response storageFailure(const std::string& cause) {
  ++storageFailures;
  logLine("{\"event\":\"storage_error\",\"error\":" + dumpJSON(SortedJson(cause)) + "}");
  return errorAnswer(500, "Serviço indisponível no momento. Tente de novo.");
}

JsonBody readJsonBody(http::Request& req, std::size_t limit) {
  JsonBody out;
  // A declared length over the limit is refused before any byte is read. The running check in the
  // loop also bounds bodies that declare no length, so text grows to at most the limit plus one 16
  // KiB read.
  if (req.contentLength && *req.contentLength > limit) {
    out.refusal = errorAnswer(413, "Pedido grande demais.");
    return out;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    std::optional<std::size_t> got = req.readBody(buf, sizeof buf);
    if (!got) {
      out.refusal = errorAnswer(400, "Pedido interrompido.");
      return out;
    }
    if (*got == 0) break;
    text.append(buf, *got);
    if (text.size() > limit) {
      out.refusal = errorAnswer(413, "Pedido grande demais.");
      return out;
    }
  }
  std::optional<OrderedJson> value = parseJSON(text, true);
  // Valid JSON that is not an object, such as an array, is refused with 400.
  if (!value || !value->is_object()) {
    out.refusal = errorAnswer(400, "Pedido inválido.");
    return out;
  }
  out.value = std::move(value);
  return out;
}

std::string clientAddress(const http::Request& req, const ProxyTrust& trustProxy) {
  // X-Forwarded-For is read only when the connection itself comes from a trusted proxy.
  if (!trustProxy.trusts(req.remoteAddress)) return req.remoteAddress;
  // Several X-Forwarded-For lines form one list, in order.
  std::string forwarded;
  for (const auto& [name, value] : req.headers) {
    if (!http::equalsIgnoreCase(name, "X-Forwarded-For")) continue;
    forwarded += forwarded.empty() ? value : "," + value;
  }
  return clientBehind(trustProxy, req.remoteAddress, forwarded);
}

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void logLine(const std::string& line) {
  // One static mutex serialises writers, so lines from concurrent requests do not interleave.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace tamsel::server
