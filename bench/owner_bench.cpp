// Item 10: the owners' jobs pages of a shop with 50,000 jobs (the vendor service in process,
// on SQLite and on PostgreSQL when a cluster URL is given): the time of each answer and how far
// the process's resident size peaks above where it was, against the same answer when the shop
// has only 100 jobs. Targets: under 500 ms and under 50 MB for the jobs page.
//
// Usage: owner_bench ROUNDS [POSTGRES_ADMIN_URL]
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "accounts.h"
#include "bench_util.h"
#include "civil_time.h"
#include "server_service.h"
#include "service_http.h"

namespace {

using bench::Clock;
using nlohmann::json;
namespace server = tamsel::server;

constexpr int kSmallShop = 100;
constexpr int kLargeShop = 50000;
constexpr char kStore[] = "AEBA-GBAF";
constexpr char kSecret[] = "kiosk-secret-0123456789abcdef";

// What one request cost: its time and the resident size's peak above its start.
struct Cost {
  double ms = 0;
  double peakMB = 0;
  int status = 0;
  std::size_t bytes = 0;
};

// An owner's requests, signed in by the session cookie.
struct Owner {
  std::string cookie;  // "Cookie: ...\r\n"
  std::string csrf;
  std::string shopPath;
};

Cost measure(std::uint16_t port, const std::string& method, const std::string& path,
             const Owner& owner, const std::string& body = "") {
  bench::HttpConnection conn(port);
  long startKiB = bench::statusKiB(getpid(), "VmRSS");
  bench::resetPeak(getpid());
  auto began = Clock::now();
  std::string headers = owner.cookie;
  if (!body.empty()) headers += "Content-Type: application/x-www-form-urlencoded\r\n";
  auto answer = conn.send(method, path, headers, body);
  Cost c;
  c.ms = bench::secondsSince(began) * 1000;
  c.peakMB = double(bench::statusKiB(getpid(), "VmHWM") - startKiB) / 1024.0;
  c.status = answer.status;
  c.bytes = answer.body.size();
  return c;
}

// Adds jobs numbered [from, to) of the kiosk in one transaction, as the sync stores them: the
// newest a minute ago, each 50 s older; one in a hundred paid by PIX and not printed.
std::string addJobs(server::Database& db, int from, int to) {
  server::Database::Lease conn = db.lease();
  if (!conn) return conn.error();
  server::Transaction tx(*conn);
  if (!tx.error().empty()) return tx.error();
  std::int64_t newest = server::nowMs() - 60000;
  for (int i = from; i < to; ++i) {
    std::string id = "job-" + std::to_string(i);
    std::int64_t at = newest - std::int64_t(i) * 50000;
    bool failed = i % 100 == 7;
    std::string method = failed || i % 3 == 0 ? "pix" : "card";
    std::int64_t cents = 100 + i % 5000;
    json job = {{"id", id},
                {"printedAt", tamsel::formatUtcMillis(at)},
                {"items", 1},
                {"pages", 2},
                {"copies", 1},
                {"totalPages", 2},
                {"amountCents", cents},
                {"paidWithPix", method == "pix"},
                {"paymentMethod", method},
                {"paymentId", "pay-" + id},
                {"success", !failed}};
    server::SqlResult r = conn->run(
        "INSERT INTO jobs (store_code, job_id, printed_at, amount_cents, total_pages, success,"
        " job, received_at, printed_ms, method, payment_id) VALUES ($1, $2, $3, $4, 2, $5, $6,"
        " $7, $8, $9, $10)",
        {std::string(kStore), id, job["printedAt"].get<std::string>(), cents, std::int64_t(!failed),
         job.dump(), at, at, method, "pay-" + id});
    if (!r.ok()) return r.error;
  }
  return tx.commit();
}

// Registers the kiosk by its first sync, makes the owner's account and pairs the kiosk.
std::optional<Owner> prepareShop(server::Service& service) {
  bench::HttpConnection conn(service.port());
  json sync = {{"storeCode", kStore},
               {"secret", kSecret},
               {"platform", "Windows"},
               {"appVersion", "1.0.0"},
               {"config", {{"kioskName", "Centro"}}},
               {"configVersion", 0},
               {"jobs", json::array()}};
  if (conn.send("POST", "/api/kiosk/sync", "Content-Type: application/json\r\n", sync.dump())
          .status != 200) {
    bench::note("owner bench: the kiosk's sync failed");
    return std::nullopt;
  }
  server::Database& db = service.database();
  std::int64_t now = server::nowMs();
  server::AccountResult account =
      server::createAccount(db, "bench@example.com", "segredo-forte-1", "Papelaria", now);
  std::string error;
  auto shops = account.ok() ? server::ownedShops(db, account.value, &error) : std::nullopt;
  if (!shops || shops->empty()) {
    bench::note("owner bench: no account " + account.error + account.storageError + error);
    return std::nullopt;
  }
  {
    server::Database::Lease lease = db.lease();
    if (!lease || !lease
                       ->run("UPDATE kiosks SET shop_id = $1 WHERE store_code = $2",
                             {shops->front().id, std::string(kStore)})
                       .ok()) {
      bench::note("owner bench: pairing failed");
      return std::nullopt;
    }
  }
  server::AccountResult session = server::openSession(db, account.value, now);
  auto who = session.ok() ? server::sessionOf(db, session.value, now, &error) : std::nullopt;
  if (!who) {
    bench::note("owner bench: no session " + session.storageError + error);
    return std::nullopt;
  }
  return Owner{"Cookie: tamsel_sessao=" + session.value + "\r\n", who->csrf,
               "/lojas/" + shops->front().id};
}

struct Request {
  std::string name;
  std::string method;
  std::string path;  // after the shop's path
  std::string body;  // with the form token appended for a POST
  bool targeted;     // the jobs page itself: under 500 ms and 50 MB
};

std::vector<Request> requests(const Owner& owner) {
  std::string mark = "csrf=" + owner.csrf + "&quiosque=" + kStore + "&trabalho=job-7";
  return {
      {"jobs page, first page", "GET", "/trabalhos", "", true},
      {"jobs page, \"Devolver ao cliente\" filter", "GET", "/trabalhos?resultado=devolver", "",
       true},
      {"jobs page, last page", "GET", "/trabalhos?pagina=1000000", "", true},
      {"CSV of every job", "GET", "/trabalhos.csv", "", false},
      {"\"Marcar como devolvido\"", "POST", "/trabalhos/devolvido", mark, false},
  };
}

// Returns the median cost and the worst peak of `rounds` runs of `r`.
Cost runRounds(std::uint16_t port, const Owner& owner, const Request& r, int rounds) {
  std::vector<double> times;
  Cost worst;
  for (int i = 0; i < rounds; ++i) {
    Cost c = measure(port, r.method, owner.shopPath + r.path, owner, r.body);
    times.push_back(c.ms);
    worst.peakMB = std::max(worst.peakMB, c.peakMB);
    worst.status = c.status;
    worst.bytes = c.bytes;
  }
  worst.ms = bench::median(times);
  return worst;
}

void measureBackend(const std::string& label, const std::string& url, const std::string& dir,
                    int rounds) {
  server::ServerOptions options;
  options.listenPort = 0;
  options.databaseURL = url;
  options.dataDir = dir;
  options.poolSize = 4;
  server::StartResult started = server::Service::start(options);
  std::optional<Owner> owner = started.error.empty() ? prepareShop(*started.service) : std::nullopt;
  if (!owner) {
    bench::note(label + ": " + started.error);
    bench::printRow({"10", "Owners' jobs page, 50,000 jobs (" + label + ")", "failed", "—", "—",
                     "< 500 ms, < 50 MB", false});
    return;
  }
  std::uint16_t port = started.service->port();
  server::Database& db = started.service->database();
  std::vector<Request> list = requests(*owner);
  std::string error = addJobs(db, 0, kSmallShop);
  std::vector<Cost> small;
  for (const Request& r : list) small.push_back(runRounds(port, *owner, r, rounds));
  if (error.empty()) error = addJobs(db, kSmallShop, kLargeShop);
  if (!error.empty()) bench::note(label + ": adding jobs failed: " + error);
  for (std::size_t i = 0; i < list.size(); ++i) {
    Cost large = runRounds(port, *owner, list[i], rounds);
    bool ok = large.status == 200 || large.status == 303;
    std::optional<bool> met;
    if (list[i].targeted) met = ok && large.ms < 500 && large.peakMB < 50;
    bench::printRow({"10",
                     "Owners' " + list[i].name + ", 50,000 jobs (" + label + "): time (median of " +
                         std::to_string(rounds) + "), resident peak above start (worst)",
                     ok ? bench::fixed(large.ms, 1) + " ms, +" + bench::fixed(large.peakMB, 1) +
                              " MB (" + std::to_string(large.bytes / 1024) + " KiB sent)"
                        : "answered " + std::to_string(large.status),
                     bench::fixed(small[i].ms, 1) + " ms, +" + bench::fixed(small[i].peakMB, 1) +
                         " MB (the same with 100 jobs)",
                     bench::fixed(large.ms / std::max(small[i].ms, 0.001), 1) + "× time",
                     list[i].targeted ? "< 500 ms, < 50 MB" : "—", met});
  }
  // Jobs stored before the service kept their columns are read once, in batches, by the
  // first page that needs them.
  {
    server::Database::Lease lease = db.lease();
    if (lease)
      lease->run("UPDATE jobs SET printed_ms = NULL, method = NULL, payment_id = NULL", {});
  }
  Cost first = measure(port, "GET", owner->shopPath + "/trabalhos", *owner);
  bench::printRow({"10",
                   "Owners' jobs page, first view after an upgrade: 50,000 older jobs read once (" +
                       label + ")",
                   bench::fixed(first.ms, 0) + " ms, +" + bench::fixed(first.peakMB, 1) + " MB",
                   "—", "—", "—", std::nullopt});
  started.service->stop(std::chrono::milliseconds(1000));
}

std::string freshDatabase(const std::string& adminURL) {
  std::string error;
  auto admin = server::openPostgres(adminURL, &error);
  if (!admin) return "";
  std::string name =
      "owner_bench_" + std::to_string(std::time(nullptr)) + "_" + std::to_string(getpid());
  if (!admin->run("CREATE DATABASE " + name, {}).ok()) return "";
  // The admin URL names the database "postgres" right after the host part (TCP or socket).
  std::size_t at = adminURL.find("/postgres", adminURL.find('@'));
  if (at == std::string::npos) return "";
  return adminURL.substr(0, at + 1) + name + adminURL.substr(at + 9);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    bench::note("usage: owner_bench ROUNDS [POSTGRES_ADMIN_URL]");
    return 2;
  }
  int rounds = std::max(1, std::atoi(argv[1]));
  std::string pgAdmin = argc > 2 ? argv[2] : "";
  std::string dir = "/tmp/tamsel-owner-bench-" + std::to_string(getpid());
  measureBackend("SQLite", "sqlite://" + dir + "/sqlite/tamsel-server.sqlite", dir + "/sqlite",
                 rounds);
  std::string url = pgAdmin.empty() ? "" : freshDatabase(pgAdmin);
  if (!url.empty()) {
    measureBackend("PostgreSQL", url, dir + "/pg", rounds);
  } else {
    bench::printRow({"10", "Owners' jobs page on PostgreSQL", "no cluster", "—", "—", "—", false});
  }
  std::filesystem::remove_all(dir);
  return 0;
}
