/*
 * Serves /health and /metrics for the running service. A health request goes through sharedCheck,
 * which lets only one runCheck at a time probe the database and the relay's store, and hands the
 * resulting WriteCheck to concurrent and recent callers under checkMu_. Request counting is split
 * in two. Handlers wrapped by counted() record their route pattern in a thread-local, and
 * countAnswer, called on the same thread once the answer is known, reads that pattern and clears
 * it.
 */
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
  // This is a write, not a read: the row must exist and change. changed == 1 proves it, while 0
  // means the statement ran but the row is gone.
  SqlResult r = conn->run("UPDATE health_probe SET checked_at = $1 WHERE id = 1", {nowMs()});
  if (!r.ok()) return r.error;
  return r.changed == 1 ? "" : "health_probe row missing";
}

}  // namespace

ServiceStatus::ServiceStatus(Database& db, RelayRoutes& relay,
                             std::function<std::int64_t()> openConnections,
                             std::function<std::int64_t()> inFlight,
                             std::chrono::milliseconds reuseFor)
    : db_(db),
      relay_(relay),
      openConnections_(std::move(openConnections)),
      inFlight_(std::move(inFlight)),
      reuseFor_(reuseFor) {}

std::string ServiceStatus::allowMetrics(const std::vector<std::string>& ranges,
                                        const std::string& token) {
  return access_.configure(ranges, token);
}

ServiceStatus::WriteCheck ServiceStatus::runCheck() {
  WriteCheck check;
  check.began = std::chrono::steady_clock::now();
  check.database = probeDatabase(db_);
  check.relay = relay_.checkWritable();
  // Taken after both probes, so failures counted while this check ran do not make the next request
  // discard it.
  check.failuresSeen = storageFailureCount();
  if (!check.database.empty() || !check.relay.empty()) {
    logLine(
        "{\"event\":\"health_unwritable\",\"database\":" + dumpJSON(SortedJson(check.database)) +
        ",\"relay\":" + dumpJSON(SortedJson(check.relay)) + "}");
  }
  return check;
}

ServiceStatus::WriteCheck ServiceStatus::sharedCheck() {
  std::unique_lock<std::mutex> lock(checkMu_);
  // checksEnded_ is a generation count, and waiting for it to move rather than for checking_ to
  // drop ignores spurious wake-ups. If no outcome has ever been stored, the loop repeats and this
  // caller may run the next check itself.
  while (checking_) {
    std::uint64_t ended = checksEnded_;
    checked_.wait(lock, [&] { return checksEnded_ != ended; });
    if (latest_) return *latest_;
  }
  // With reuseFor at 1 s, a check begun at 0 s serves a request at 0.4 s unless
  // storageFailureCount() grew since then. A request at 1.2 s runs a new check.
  if (latest_ && std::chrono::steady_clock::now() - latest_->began < reuseFor_ &&
      storageFailureCount() == latest_->failuresSeen) {
    return *latest_;
  }
  checking_ = true;
  // The probes run unlocked, so other callers can reach the wait above; checking_ alone keeps a
  // second check from starting.
  lock.unlock();
  // Waiters are let go however the check ends.
  struct Ended {
    ServiceStatus& self;
    ~Ended() {
      std::lock_guard<std::mutex> relock(self.checkMu_);
      self.checking_ = false;
      ++self.checksEnded_;
      self.checked_.notify_all();
    }
  } ended{*this};
  WriteCheck check = runCheck();
  std::lock_guard<std::mutex> relock(checkMu_);
  latest_ = check;
  return check;
}

http::Response ServiceStatus::health(http::Request&) {
  WriteCheck check = sharedCheck();
  const std::string& database = check.database;
  const std::string& relay = check.relay;
  bool ok = database.empty() && relay.empty();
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
  // The gauges are read fresh on each scrape. When the relay's usage cannot be read, its two
  // gauges keep their defaults and the error text is dropped.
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
    // The pattern is held in a shared_ptr so the raw pointer stored in answeringRoute stays valid
    // for as long as any copy of this handler exists.
    r.handler = [pattern, inner = std::move(r.handler)](http::Request& req) {
      answeringRoute = pattern.get();
      return inner(req);
    };
  }
  return routes;
}

void ServiceStatus::countAnswer(const http::Response& res, double seconds) {
  const std::string& route = answeringRoute ? *answeringRoute : kOtherRoute;
  // Cleared so that a later request on this thread that no counted route answers counts under
  // "other", not under the last route.
  answeringRoute = nullptr;
  metrics_.countRequest(route, res.status, seconds);
}

}  // namespace tamsel::server
