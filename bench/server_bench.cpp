// Item 8: the vendor service. 1,000 simulated kiosks syncing against one service (SQLite, and
// PostgreSQL when a cluster URL is given): exchanges per second and the 99th percentile of
// their latency. Item 9: a 50 MB relay round trip (the phone's upload, the kiosk's download)
// against a plain loopback copy of the same bytes into bench_sink and back (target >= 0.5x).
//
// Usage: server_bench BENCH_SINK ROUNDS [POSTGRES_ADMIN_URL]
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "server_service.h"

namespace {

using bench::Clock;
using nlohmann::json;

// A thousand kiosks with three exchanges each make 3,000 sync exchanges, shared over 16
// connections, so each connection serves 62 or 63 kiosks.
constexpr int kKiosks = 1000;
constexpr int kExchangesPerKiosk = 3;
constexpr int kClients = 16;
// 50 × 1024 × 1024 bytes, the "50 MB" of the printed rows.
constexpr std::uint64_t kFileBytes = 52428800;

// Each kiosk number becomes eight characters of a 32-letter alphabet, five bits per character,
// split four and four; for kiosk 33 the last group reads AABB, so kiosks 0 to 999 get distinct
// codes.
std::string storeCodeOf(int n) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string code;
  for (int i = 0; i < 8; ++i) code += alphabet[(n >> (5 * (7 - i))) & 31];
  return code.substr(0, 4) + "-" + code.substr(4);
}

// Builds the JSON of one sync exchange: the kiosk's fixed code and secret, a fixed config at
// version 0, and two print jobs.
std::string syncBody(int kiosk, int round) {
  json jobs = json::array();
  for (int j = 0; j < 2; ++j) {
    // The id joins kiosk, round and job index (kiosk 5, round 2, job 1 gives "job-5-2-1"), so no
    // two exchanges of a run carry the same job id.
    jobs.push_back({{"id", "job-" + std::to_string(kiosk) + "-" + std::to_string(round) + "-" +
                               std::to_string(j)},
                    {"printedAt", "2026-12-15T10:00:00-03:00"},
                    {"items", 1},
                    {"pages", 2},
                    {"copies", 1},
                    {"totalPages", 2},
                    {"amountCents", 300},
                    {"success", true}});
  }
  return json{{"storeCode", storeCodeOf(kiosk)},
              {"secret", "secret-of-kiosk-" + std::to_string(kiosk) + "-0123456789"},
              {"platform", "Windows"},
              {"appVersion", "1.0.0"},
              {"config", {{"kioskName", "Loja"}, {"pricePerPageCents", 100}}},
              {"configVersion", 0},
              {"jobs", jobs}}
      .dump();
}

// Runs every kiosk's exchanges from kClients connections; returns {exchanges/s, p99 ms}.
std::optional<std::pair<double, double>> measureSync(std::uint16_t port) {
  // One latency list per client thread, so threads append without a lock; the lists are merged
  // only after every thread has joined.
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int> failures{0};
  // The clock starts before the threads are created, so thread start-up and connection setup count
  // against the rate.
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    // Everything is captured by reference except the client index, which each thread needs as its
    // own copy.
    threads.emplace_back([&, c] {
      bench::HttpConnection conn(port);
      for (int round = 0; round < kExchangesPerKiosk; ++round) {
        // Client c takes kiosks c, c+16, c+32 and so on, so every kiosk is synced once per round
        // by exactly one connection.
        for (int k = c; k < kKiosks; k += kClients) {
          std::string body = syncBody(k, round);
          // Timing starts after the body is built, so JSON building is outside the latency.
          auto began = Clock::now();
          auto answer =
              conn.send("POST", "/api/kiosk/sync", "Content-Type: application/json\r\n", body);
          latencies[c].push_back(bench::secondsSince(began) * 1000);
          // A failed exchange still records its latency; the failure count decides below whether
          // any figure is reported.
          if (answer.status != 200) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = bench::secondsSince(start);
  // A single failed exchange discards the whole measurement.
  if (failures.load() > 0) {
    bench::note("sync: " + std::to_string(failures.load()) + " exchanges failed");
    return std::nullopt;
  }
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  // The rate is the exchange count over wall time (3,000 exchanges in 1.5 s gives 2,000/s); p99 is
  // taken over all clients' latencies together.
  return std::make_pair(double(all.size()) / seconds, bench::percentile(all, 99));
}

// One relay round trip of kFileBytes: open, upload, list, download. Returns seconds.
std::optional<double> relayRoundTrip(std::uint16_t port, const std::string& payload) {
  // The kiosk side authenticates with the session's bearer secret, the phone side only with the
  // code in the path, so two separate connections are used.
  bench::HttpConnection kiosk(port);
  bench::HttpConnection phone(port);
  auto opened = kiosk.send("POST", "/api/relay/session", "Content-Type: application/json\r\n",
                           "{\"kioskName\":\"Bench\"}");
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the is_object
  // check instead of throwing.
  json session = json::parse(opened.body, nullptr, false);
  if (opened.status != 200 || !session.is_object()) {
    bench::note("relay: opening answered " + std::to_string(opened.status));
    return std::nullopt;
  }
  std::string code = session["code"];
  std::string bearer = "Authorization: Bearer " + session["secret"].get<std::string>() + "\r\n";
  // Timing starts after the session is open, so opening is not part of the round trip.
  auto start = Clock::now();
  auto sent = phone.send("POST", "/r/" + code + "/upload?name=bench.pdf",
                         "Content-Type: application/pdf\r\n", payload);
  if (sent.status != 200) {
    bench::note("relay: upload answered " + std::to_string(sent.status) + " " + sent.body);
    return std::nullopt;
  }
  auto listed = kiosk.send("GET", "/api/relay/session/" + code + "/files", bearer);
  json files = json::parse(listed.body, nullptr, false);
  // An empty or unreadable file list ends the round trip without a note.
  if (!files.is_object() || files["files"].empty()) return std::nullopt;
  std::string p = files["files"][0]["pathname"];
  // The upload figure includes the listing request.
  double uploaded = bench::secondsSince(start);
  auto got = kiosk.send("GET", "/api/relay/session/" + code + "/file?p=" + p, bearer);
  double seconds = bench::secondsSince(start);
  bench::note("relay: upload " + bench::fixed(uploaded * 1000, 0) + " ms, download " +
              bench::fixed((seconds - uploaded) * 1000, 0) + " ms");
  // The session is deleted before the download is checked, so a failed round still removes it; the
  // answer to the delete is ignored.
  kiosk.send("DELETE", "/api/relay/session/" + code, bearer);
  // Only the size of the download is compared with the payload, not its bytes.
  if (got.status != 200 || got.body.size() != payload.size()) {
    bench::note("relay: download answered " + std::to_string(got.status) + " with " +
                std::to_string(got.body.size()) + " bytes");
    return std::nullopt;
  }
  return seconds;
}

// The reference: the same bytes sent to bench_sink twice (there and back again).
std::optional<double> plainRoundTrip(std::uint16_t sinkPort, const std::string& payload) {
  // Each of the two copies opens a fresh connection, so connection setup is part of the reference
  // time.
  auto start = Clock::now();
  for (int i = 0; i < 2; ++i) {
    bench::HttpConnection conn(sinkPort);
    int status = conn.send("POST", "/copy", "Content-Type: application/pdf\r\n", payload).status;
    if (status != 200) {
      bench::note("plain copy: bench_sink answered " + std::to_string(status));
      return std::nullopt;
    }
  }
  return bench::secondsSince(start);
}

// Creates a new database through the admin URL and returns its URL, or "" on any failure; the name
// joins the current time and the process id, so runs do not collide.
std::string freshDatabase(const std::string& adminURL) {
  std::string error;
  auto admin = tamsel::server::openPostgres(adminURL, &error);
  if (!admin) return "";
  std::string name = "bench_" + std::to_string(std::time(nullptr)) + "_" + std::to_string(getpid());
  if (!admin->run("CREATE DATABASE " + name, {}).ok()) return "";
  // The admin URL names the database "postgres" right after the host part (TCP or socket).
  std::size_t at = adminURL.find("/postgres", adminURL.find('@'));
  // Without an '@' in the URL the search starts at npos and finds nothing, so such URLs also give
  // "".
  if (at == std::string::npos) return "";
  return adminURL.substr(0, at + 1) + name + adminURL.substr(at + 9);
}

void measureBackend(const std::string& label, const std::string& url, const std::string& dir,
                    std::uint16_t sinkPort, int rounds) {
  tamsel::server::ServerOptions options;
  // Port 0 lets the service pick a free port, read back below with port().
  options.listenPort = 0;
  options.databaseURL = url;
  options.dataDir = dir;
  // The pool matches the 16 sync connections.
  options.poolSize = 16;
  tamsel::server::RelayOptions relay;
  // The relay limits are raised far above what a run uses, so rate limiting cannot fail the bench.
  relay.opensPerWindow = 1000000;
  relay.uploadsPerWindow = 1000000;
  // A thousand kiosks register from the one loopback address.
  tamsel::server::DashboardOptions dashboard;
  dashboard.registrationsPerWindow = 1000000;
  tamsel::server::StartResult started = tamsel::server::Service::start(options, relay, dashboard);
  // A non-empty error means the service did not start; rows 8 are printed as failed and item 9 is
  // not run.
  if (!started.error.empty()) {
    bench::note(label + ": " + started.error);
    bench::printRow({"8", "Sync exchanges per second, 1,000 kiosks (" + label + ")", "failed", "—",
                     "—", "—", false});
    return;
  }
  std::uint16_t port = started.service->port();
  auto sync = measureSync(port);
  bench::printRow(
      {"8", "Sync exchanges per second, 1,000 kiosks × 3, 16 connections (" + label + ")",
       sync ? bench::fixed(sync->first, 0) + "/s" : "failed", "—", "—", "—", std::nullopt});
  bench::printRow({"8", "Sync exchange p99 latency (" + label + ")",
                   sync ? bench::fixed(sync->second, 1) + " ms" : "failed", "—", "—", "—",
                   std::nullopt});
  // Bytes no layer can compress, as in photos and most PDFs.
  std::string payload(kFileBytes, '\0');
  // An xorshift generator (shifts 13, 17, 5) with a fixed seed, so every run sends the same bytes;
  // each byte is the low byte of the state.
  std::uint32_t x = 2463534242u;
  for (char& c : payload) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  // The first eight bytes are overwritten with a PDF header, keeping the payload size.
  payload.replace(0, 8, "%PDF-1.4");
  std::vector<double> relayTimes;
  std::vector<double> plainTimes;
  // Relay and plain rounds alternate, so both see the same machine conditions; a failed round is
  // dropped from its list only.
  for (int r = 0; r < rounds; ++r) {
    if (auto t = relayRoundTrip(port, payload)) relayTimes.push_back(*t);
    if (auto t = plainRoundTrip(sinkPort, payload)) plainTimes.push_back(*t);
  }
  // The service is stopped before the results are judged, including when no round succeeded.
  started.service->stop(std::chrono::milliseconds(1000));
  if (relayTimes.empty() || plainTimes.empty()) {
    bench::printRow(
        {"9", "50 MB relay round trip (" + label + ")", "failed", "—", "—", "≥ 0.5×", false});
    return;
  }
  double relayS = bench::median(relayTimes);
  double plainS = bench::median(plainTimes);
  // A speed ratio: plain time over relay time, so a 0.4 s plain copy against a 0.6 s relay gives
  // 0.67, which passes the 0.5 target.
  double ratio = plainS / relayS;
  bench::printRow(
      {"9",
       "50 MB relay round trip, upload + download (" + label + "), speed vs plain loopback copy",
       bench::fixed(relayS * 1000, 0) + " ms", bench::fixed(plainS * 1000, 0) + " ms",
       bench::fixed(ratio, 2) + "×", "≥ 0.5×", ratio >= 0.5});
}

}  // namespace

int main(int argc, char** argv) {
  // Missing arguments exit with status 2.
  if (argc < 3) {
    bench::note("usage: server_bench BENCH_SINK ROUNDS [POSTGRES_ADMIN_URL]");
    return 2;
  }
  std::string sinkExe = argv[1];
  // A non-numeric or zero ROUNDS gives one round.
  int rounds = std::max(1, std::atoi(argv[2]));
  std::string pgAdmin = argc > 3 ? argv[3] : "";
  // The process id keeps the data folders of parallel runs apart; the sink's folder sits next to
  // it, not inside.
  std::string dir = "/tmp/tamsel-server-bench-" + std::to_string(getpid());
  std::uint16_t sinkPort = bench::freePort();
  std::filesystem::create_directories(dir + "-sink");
  bench::Child sink = bench::spawn({sinkExe, std::to_string(sinkPort), dir + "-sink"}, {});
  // Waits for the sink at most 200 × 50 ms, that is 10 s.
  for (int i = 0; i < 200 && !bench::portAnswers(sinkPort); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The run goes on without the sink; its plain round trips then fail and item 9 is printed as
  // failed.
  if (!bench::portAnswers(sinkPort)) bench::note("bench_sink does not answer: " + sinkExe);
  measureBackend("SQLite", "sqlite://" + dir + "/sqlite/tamsel-server.sqlite", dir + "/sqlite",
                 sinkPort, rounds);
  if (!pgAdmin.empty()) {
    std::string url = freshDatabase(pgAdmin);
    if (url.empty()) {
      bench::printRow(
          {"8", "Sync exchanges per second (PostgreSQL)", "no database", "—", "—", "—", false});
    } else {
      measureBackend("PostgreSQL", url, dir + "/pg", sinkPort, rounds);
    }
  } else {
    bench::printRow({"8", "Sync and relay on PostgreSQL", "no cluster (pg_cluster.sh failed)", "—",
                     "—", "—", false});
  }
  // The sink is stopped before its folder is removed.
  sink.stop();
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(dir + "-sink");
  return 0;
}
