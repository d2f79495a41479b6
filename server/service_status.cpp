#include "service_status.h"

#include "password_hash.h"
#include "service_http.h"

namespace tamsel::server {
namespace {

// The pattern of the route answering the request on this thread: handlers run on the thread
// that dispatched them.
thread_local const std::string* answeringRoute = nullptr;

const std::string kOtherRoute = "other";

// Returns "" when the database takes a write now, else its error.
std::string probeDatabase(Database& db) {
  Database::Lease conn = db.lease();
  if (!conn) return conn.error();
  SqlResult r = conn->run("UPDATE health_probe SET checked_at = $1 WHERE id = 1", {nowMs()});
  if (!r.ok()) return r.error;
  return r.changed == 1 ? "" : "health_probe row missing";
}

}  // namespace

ServiceStatus::ServiceStatus(Database& db, RelayRoutes& relay,
                             std::function<std::int64_t()> openConnections,
                             std::function<std::int64_t()> inFlight)
    : db_(db),
      relay_(relay),
      openConnections_(std::move(openConnections)),
      inFlight_(std::move(inFlight)) {}

std::string ServiceStatus::allowMetrics(const std::vector<std::string>& ranges,
                                        const std::string& token) {
  return access_.configure(ranges, token);
}

http::Response ServiceStatus::health(http::Request&) {
  std::string database = probeDatabase(db_);
  std::string relay = relay_.checkWritable();
  bool ok = database.empty() && relay.empty();
  if (!ok) {
    logLine("{\"event\":\"health_unwritable\",\"database\":" + dumpJSON(SortedJson(database)) +
            ",\"relay\":" + dumpJSON(SortedJson(relay)) + "}");
  }
  SortedJson body = {{"ok", ok},
                     {"database", db_.dialect() == Dialect::sqlite ? "sqlite" : "postgresql"}};
  if (!ok) {
    body["databaseWritable"] = database.empty();
    body["relayWritable"] = relay.empty();
    if (!database.empty()) body["databaseError"] = database;
    if (!relay.empty()) body["relayError"] = relay;
  }
  return jsonAnswer(ok ? 200 : 503, body);
}

http::Response ServiceStatus::metrics(http::Request& req) {
  return metricsAnswer(req, access_, metrics_, [this] {
    MetricGauges g;
    g.openConnections = openConnections_();
    g.requestsInFlight = inFlight_();
    std::string error;
    if (std::optional<RelayUsage> usage = relay_.usage(&error)) {
      g.relayBytes = usage->bytes;
      g.relaySessions = usage->sessions;
    }
    g.databaseErrors = storageFailureCount();
    g.hashesWaiting = std::int64_t(hashesWaiting());
    return g;
  });
}

std::vector<http::Route> ServiceStatus::counted(std::vector<http::Route> routes) {
  for (http::Route& r : routes) {
    auto pattern = std::make_shared<const std::string>(r.pattern);
    r.handler = [pattern, inner = std::move(r.handler)](http::Request& req) {
      answeringRoute = pattern.get();
      return inner(req);
    };
  }
  return routes;
}

void ServiceStatus::countAnswer(const http::Response& res, double seconds) {
  const std::string& route = answeringRoute ? *answeringRoute : kOtherRoute;
  answeringRoute = nullptr;
  metrics_.countRequest(route, res.status, seconds);
}

}  // namespace tamsel::server
