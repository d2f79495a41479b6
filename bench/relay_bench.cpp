// Item 2: a 50 MB file from the relay. The kiosk's relay session (in this process, polling
// every millisecond) downloads it from the fake relay into its jobs folder; the reference is
// curl fetching the same kind of file from the same fake into the same folder, in the same
// run. The kiosk's time runs from the moment the file appears on the relay to the moment the
// item is in the visit (so it also holds one list request and up to one poll period); curl's
// is its own transfer time.
// Usage: relay_bench [ROUNDS]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "fakes/fake_relay.h"
#include "kiosk_service.h"
#include "relay.h"

namespace {

using bench::Clock;
using bench::fixed;
using bench::note;

namespace fs = std::filesystem;

constexpr std::uint64_t kFileBytes = 50ull * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr auto kPollPeriod = std::chrono::milliseconds(1);

// Waits until `ready` returns true, checking every 100 µs for at most 60 s; returns when it
// first held, or nullopt.
template <typename Ready>
std::optional<Clock::time_point> waitFor(Ready ready) {
  Clock::time_point start = Clock::now();
  while (bench::secondsSince(start) < 60) {
    if (ready()) return Clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return std::nullopt;
}

tamsel::test::FakeFile bigFile(const std::string& pathname) {
  tamsel::test::FakeFile file;
  file.pathname = pathname;
  file.name = pathname + ".pdf";
  file.zeroBytes = kFileBytes;  // a sparse file on the fake's side: it costs nothing to serve
  file.contentType = "application/pdf";
  return file;
}

// A session of the fake opened by hand for curl.
struct CurlSession {
  std::string code, secret;
};

std::optional<CurlSession> openCurlSession(const std::string& base) {
  std::optional<std::string> out = bench::capture(
      "curl -sS --fail -X POST -H 'Content-Type: application/json' -d '{\"kioskName\":\"x\"}' '" +
      base + "/api/relay/session'");
  if (!out) return std::nullopt;
  auto json = nlohmann::json::parse(*out, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  return CurlSession{json.value("code", ""), json.value("secret", "")};
}

// Fetches `pathname` with curl into `into`, then deletes it on the fake so that no kiosk
// session lists it. Returns curl's transfer time.
std::optional<double> fetchWithCurl(const std::string& base, const CurlSession& session,
                                    const std::string& pathname, const std::string& into) {
  std::string url = base + "/api/relay/session/" + session.code + "/file?p=" + pathname;
  std::string auth = "-H 'Authorization: Bearer " + session.secret + "' ";
  std::optional<std::string> out = bench::capture("curl -sS --fail -o '" + into + "' " + auth +
                                                  "-w '%{time_total}' '" + url + "'");
  bench::capture("curl -sS -o /dev/null -X DELETE " + auth + "'" + url + "'");
  std::error_code ignored;
  fs::remove(into, ignored);
  if (!out) return std::nullopt;
  return std::stod(*out);
}

// Opens a kiosk relay session, adds `pathname` to the fake and times its download; the
// session is closed and the visit emptied afterwards.
std::optional<double> fetchWithKiosk(tamsel::App& app, tamsel::test::FakeRelay& relay,
                                     const std::string& pathname) {
  tamsel::OpenRelayResult opened = tamsel::openRelay(app);
  if (!opened.relay) {
    note("relay did not open: " + opened.error);
    return std::nullopt;
  }
  Clock::time_point start = Clock::now();
  relay.addFile(bigFile(pathname));
  auto added = waitFor([&] { return app.itemCount() > 0; });
  tamsel::closeRelay(app);
  opened.relay->waitForPollerEnd(std::chrono::seconds(30));
  app.clearItems();
  if (!added) return std::nullopt;
  return std::chrono::duration<double>(*added - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ::signal(SIGPIPE, SIG_IGN);
  fs::path work = fs::temp_directory_path() / ("tamsel-relay-bench-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);

  tamsel::test::FakeRelay relay;
  ::setenv("TAMSEL_RELAY_URL", relay.baseURL().c_str(), 1);
  tamsel::setRelayTiming({std::chrono::seconds(90), kPollPeriod});
  tamsel::ServiceOptions options;
  options.dataDir = (work / "data").string();
  options.port = 0;
  options.startBrowser = false;
  options.startSync = false;
  auto started = tamsel::KioskService::start(options);
  std::optional<CurlSession> session = openCurlSession(relay.baseURL());
  if (!started.service || !session) {
    note("the kiosk or the curl session did not start: " + started.error);
    return 1;
  }
  tamsel::App& app = started.service->app();

  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    std::string n = std::to_string(round);
    auto curl = [&] {
      relay.addFile(bigFile("curl-" + n));
      auto s = fetchWithCurl(relay.baseURL(), *session, "curl-" + n, (work / "curl.bin").string());
      if (s) theirs.push_back(*s);
    };
    auto kiosk = [&] {
      if (auto s = fetchWithKiosk(app, relay, "kiosk-" + n)) ours.push_back(*s);
    };
    if (round % 2 == 0) {
      curl();
      kiosk();
    } else {
      kiosk();
      curl();
    }
  }
  started.service->stop();
  fs::remove_all(work);
  if (ours.empty() || theirs.empty()) {
    note("relay downloads failed");
    return 1;
  }
  double mib = double(kFileBytes) / kMiB;
  double k = mib / bench::median(ours), c = mib / bench::median(theirs);
  bench::printRow({"2",
                   "Relay download of a 50 MB file into the visit (median of " +
                       std::to_string(ours.size()) + ")",
                   fixed(k, 0) + " MiB/s", fixed(c, 0) + " MiB/s (curl from the same fake relay)",
                   fixed(k / c, 2), "≥ 0.8 of curl", k / c >= 0.8});
  return 0;
}
