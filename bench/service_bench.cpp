// The kiosk program as the shop runs it, in a process of its own on port 47800, next to a
// plain loopback sink process (bench_sink) measured in the same run:
//   1  phone uploads of 50 MB, one and four at once: throughput against curl into the sink,
//      and the program's resident memory growth per upload in flight;
//   3  /api/items latency, idle and while four 50 MB uploads run;
//   5  resident memory after start-up, and the time from process start to the first answer
//      of /api/state.
// Usage: service_bench TAMSEL [ROUNDS]   (bench_sink and bench_floor are taken from the
// folder of this program)
// Prints the rows of the results table on standard output, details on standard error.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_util.h"

namespace {

using bench::Child;
using bench::Clock;
using bench::fixed;
using bench::HttpConnection;
using bench::median;
using bench::note;
using bench::printRow;

namespace fs = std::filesystem;

constexpr std::uint16_t kKioskPort = 47800;
constexpr std::uint64_t kFileBytes = 50ull * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr auto kSettle = std::chrono::milliseconds(1500);
constexpr auto kProbeGap = std::chrono::milliseconds(2);
constexpr int kIdleProbes = 250;

struct Setup {
  std::string tamsel;
  std::string sink;
  std::string floor;
  int rounds = 5;
  fs::path work;
  std::string deadURL;   // a loopback address where nothing listens: no outside service
  std::string deadHost;  // the same as host:port
};

// A started kiosk program and what the bench needs to talk to it.
struct Kiosk {
  Child process;
  std::string key;
  std::string uploadURL;  // the phone upload link plus "/upload?name=bench.pdf"
  double startSeconds = 0;

  std::string keyHeader() const { return "X-Kiosk-Key: " + key + "\r\n"; }
};

// Waits until `ready` returns true, trying every half millisecond for at most 15 s.
template <typename Ready>
bool waitUntil(Ready ready) {
  Clock::time_point start = Clock::now();
  while (bench::secondsSince(start) < 15) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

// Returns the kiosk's log in `dataDir`, or "".
std::string kioskLog(const fs::path& dataDir) {
  std::ifstream in(dataDir / "Tamsel" / "tamsel.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts the kiosk program once with `dataDir`; startSeconds is the time from the start to the
// first answer of /api/state (the page is read first, for the key). Its printing system is a
// closed local port like its outside services: the figure is the program's, not the machine's
// print scheduler's (whose first answer can take hundreds of milliseconds). Returns nullopt when
// it did not answer; `ended` tells whether it ended by itself meanwhile.
std::optional<Kiosk> launchKiosk(const Setup& setup, const fs::path& dataDir, bool& ended) {
  Kiosk kiosk;
  Clock::time_point start = Clock::now();
  kiosk.process = bench::spawn(
      {setup.tamsel},
      {"LOCALAPPDATA=" + dataDir.string(), "TAMSEL_NO_BROWSER=1", "TAMSEL_LAN_IP=127.0.0.1",
       "TAMSEL_SERVER=" + setup.deadURL, "TAMSEL_RELAY_URL=" + setup.deadURL,
       "TAMSEL_MP_API=" + setup.deadURL, "CUPS_SERVER=" + setup.deadHost},
      "/dev/null");
  ended = !kiosk.process.running();
  if (ended) return std::nullopt;
  bool answered = waitUntil([&] {
    if (kiosk.process.ended()) return ended = true;
    HttpConnection conn(kKioskPort);
    if (kiosk.key.empty()) kiosk.key = bench::kioskKeyOf(conn.send("GET", "/", "").body);
    return !kiosk.key.empty() && conn.send("GET", "/api/state", kiosk.keyHeader()).status == 200;
  });
  kiosk.startSeconds = bench::secondsSince(start);
  if (!answered || ended) return std::nullopt;
  return kiosk;
}

// Starts the kiosk program with a fresh data folder. A start that ended because port 47800 was
// still taken (a connection of an earlier run in TIME_WAIT on it) is made again for up to a
// minute; a start that fails shows the kiosk's log.
std::optional<Kiosk> startKiosk(const Setup& setup, const fs::path& dataDir) {
  fs::create_directories(dataDir);
  Clock::time_point start = Clock::now();
  for (;;) {
    bool ended = false;
    if (std::optional<Kiosk> kiosk = launchKiosk(setup, dataDir, ended)) return kiosk;
    std::string log = kioskLog(dataDir);
    bool portTaken = ended && log.find("Address already in use") != std::string::npos;
    if (!portTaken || bench::secondsSince(start) > 60) {
      note("the kiosk program did not answer; its log:\n" + log);
      return std::nullopt;
    }
    note("port 47800 is still taken: the kiosk starts again in a second");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fs::remove(dataDir / "Tamsel" / "tamsel.log");
  }
}

// Starts `argv` (a sink program serving on `port`); returns it and the time to its first
// answer.
std::optional<std::pair<Child, double>> startSink(const std::vector<std::string>& argv,
                                                  std::uint16_t port) {
  Clock::time_point start = Clock::now();
  Child sink = bench::spawn(argv, {});
  if (!sink.running()) return std::nullopt;
  bool answered =
      waitUntil([&] { return HttpConnection(port).send("GET", "/state", "").status == 200; });
  double seconds = bench::secondsSince(start);
  if (!answered) return std::nullopt;
  return std::make_pair(std::move(sink), seconds);
}

// Opens the phone upload of the kiosk afresh (after a reset, so the visit is empty).
bool reopenUpload(Kiosk& kiosk) {
  HttpConnection conn(kKioskPort);
  if (conn.send("POST", "/api/reset", kiosk.keyHeader(), "{}").status != 200) return false;
  HttpConnection::Answer opened = conn.send("POST", "/api/upload/open", kiosk.keyHeader(), "{}");
  auto json = nlohmann::json::parse(opened.body, nullptr, false);
  if (opened.status != 200 || !json.is_object() || !json.contains("url")) {
    note("upload did not open: " + opened.body);
    return false;
  }
  kiosk.uploadURL = json["url"].get<std::string>() + "/upload?name=bench.pdf";
  return true;
}

// The curl command that posts `file` to `url` and prints its transfer time. A `nice` client
// yields the CPU to the kiosk: the phones that send in the shop are not on the kiosk.
std::string curlPost(const std::string& file, const std::string& url, bool nice = false) {
  return std::string(nice ? "nice -n 19 " : "") +
         "curl -sS --fail -o /dev/null -H 'Expect:' -H 'Content-Type: application/pdf' "
         "--data-binary @" +
         file + " -w '%{time_total}' '" + url + "'";
}

// Sends `parallel` uploads of `file` to `url` at once; returns the seconds until the last
// one ended (for one upload: curl's own transfer time).
std::optional<double> upload(const std::string& file, const std::string& url, int parallel,
                             bool nice = false) {
  if (parallel == 1) {
    std::optional<std::string> out = bench::capture(curlPost(file, url, nice));
    if (!out) return std::nullopt;
    return std::stod(*out);
  }
  return bench::runTogether(
      std::vector<std::string>(std::size_t(parallel), curlPost(file, url, nice)));
}

// Resident and anonymous memory of `pid` in KiB, read after the settling time.
struct Memory {
  double rss = 0, anon = 0;
};

Memory settledMemory(pid_t pid) {
  std::this_thread::sleep_for(kSettle);
  return {double(bench::statusKiB(pid, "VmRSS")), double(bench::statusKiB(pid, "RssAnon"))};
}

struct StartFigures {
  std::vector<double> seconds, rss, anon;
  void add(double s, Memory m) {
    seconds.push_back(s);
    rss.push_back(m.rss);
    anon.push_back(m.anon);
  }
};

// Item 5: start-up and idle memory of the kiosk program next to the plain sink and to the
// library floor, rounds interleaved.
void benchStartup(const Setup& setup) {
  StartFigures kiosk, sink, floor;
  for (int round = 0; round < setup.rounds; ++round) {
    std::uint16_t port = bench::freePort();
    if (auto s = startSink({setup.sink, std::to_string(port)}, port)) {
      sink.add(s->second, settledMemory(s->first.pid()));
    }
    port = bench::freePort();
    if (auto f = startSink({setup.floor, std::to_string(port), setup.deadURL}, port)) {
      floor.add(f->second, settledMemory(f->first.pid()));
    }
    if (auto k = startKiosk(setup, setup.work / ("start-" + std::to_string(round)))) {
      kiosk.add(k->startSeconds, settledMemory(k->process.pid()));
    }
  }
  if (kiosk.rss.empty() || sink.rss.empty() || floor.rss.empty()) {
    note("start-up: the kiosk or a reference did not answer");
    return;
  }
  auto mb = [](const std::vector<double>& kib) { return median(kib) / 1024; };
  std::string of = " (median of " + std::to_string(kiosk.rss.size()) + ")";
  double rss = mb(kiosk.rss), floorRss = mb(floor.rss);
  printRow({"5",
            "Idle resident memory (VmRSS) " + fixed(kSettle.count() / 1000.0, 1) +
                " s after start-up" + of,
            fixed(rss, 1) + " MB",
            fixed(floorRss, 1) + " MB (bench_floor: same libraries, idle); " +
                fixed(mb(sink.rss), 1) + " MB (bench_sink)",
            fixed(rss / floorRss, 2) + "× floor", "< 10 MB", rss < 10});
  printRow({"5",
            "of which anonymous memory (RssAnon: heap, stacks)" + of,
            fixed(mb(kiosk.anon), 1) + " MB",
            fixed(mb(floor.anon), 1) + " MB (bench_floor); " + fixed(mb(sink.anon), 1) +
                " MB (bench_sink)",
            fixed(mb(kiosk.anon) / mb(floor.anon), 2) + "× floor",
            "—",
            {}});
  double t = median(kiosk.seconds) * 1000, tf = median(floor.seconds) * 1000;
  printRow({"5",
            "Process start to first /api/state answer" + of,
            fixed(t, 1) + " ms",
            fixed(tf, 1) + " ms (bench_floor, first answer); " +
                fixed(median(sink.seconds) * 1000, 1) + " ms (bench_sink)",
            fixed(t / tf, 2) + "× floor",
            "—",
            {}});
}

struct UploadFigures {
  std::vector<double> kiosk, plain;
  long growthKiB = 0;  // the largest peak growth of the kiosk's resident memory in a round
  long peakKiB = 0;    // the highest resident size of the kiosk in any round
};

// One round of item 1: the plain copy and the kiosk upload, in an order that alternates.
bool uploadRound(Kiosk& kiosk, const std::string& file, const std::string& sinkURL, int parallel,
                 bool plainFirst, UploadFigures& figures) {
  auto plain = [&] {
    std::optional<double> s = upload(file, sinkURL, parallel);
    if (s) figures.plain.push_back(*s);
    return bool(s);
  };
  auto ours = [&] {
    pid_t pid = kiosk.process.pid();
    long before = bench::statusKiB(pid, "VmRSS");
    std::optional<double> s;
    long peak;
    if (bench::resetPeak(pid)) {
      s = upload(file, kiosk.uploadURL, parallel);
      peak = bench::statusKiB(pid, "VmHWM");
    } else {  // sampling costs the kiosk some CPU: only when the kernel keeps no peak for us
      bench::RssSampler sampler(pid);
      s = upload(file, kiosk.uploadURL, parallel);
      peak = sampler.peakKiB();
    }
    figures.growthKiB = std::max(figures.growthKiB, peak - before);
    figures.peakKiB = std::max(figures.peakKiB, peak);
    if (s) figures.kiosk.push_back(*s);
    return bool(s) && reopenUpload(kiosk);
  };
  return plainFirst ? plain() && ours() : ours() && plain();
}

// Item 1: throughput and memory of phone uploads.
void benchUploads(const Setup& setup, Kiosk& kiosk, const std::string& file,
                  const std::string& sinkURL) {
  for (int parallel : {1, 4}) {
    UploadFigures figures;
    for (int round = 0; round < setup.rounds; ++round) {
      if (!uploadRound(kiosk, file, sinkURL, parallel, round % 2 == 0, figures)) {
        note("upload round failed");
        return;
      }
    }
    double mib = double(kFileBytes) * parallel / kMiB;
    double ours = mib / median(figures.kiosk), plain = mib / median(figures.plain);
    std::string what = parallel == 1 ? "one 50 MB file" : "four 50 MB files at once";
    std::string of = " (median of " + std::to_string(figures.kiosk.size()) + ")";
    printRow({"1", "Phone upload, " + what + ", throughput" + of, fixed(ours, 0) + " MiB/s",
              fixed(plain, 0) + " MiB/s (curl into bench_sink, stored)", fixed(ours / plain, 2),
              "≥ 0.8 of plain", ours / plain >= 0.8});
    double perUpload = double(figures.growthKiB) / 1024 / parallel;
    printRow(
        {"1",
         "Peak resident growth of the program per upload in flight, " + what + " (worst round)",
         fixed(perUpload, 1) + " MB (peak " + fixed(double(figures.peakKiB) / 1024, 1) + " MB)",
         "—", "—", "< 8 MB", perUpload < 8});
  }
}

// Sends GET /api/items every kProbeGap until `stop` (or `count` probes); returns the
// latencies in milliseconds.
std::vector<double> probeItems(HttpConnection& conn, const Kiosk& kiosk,
                               const std::atomic<bool>* stop, int count) {
  std::vector<double> ms;
  Clock::time_point next = Clock::now();
  while (stop ? !stop->load() : int(ms.size()) < count) {
    Clock::time_point start = Clock::now();
    if (conn.send("GET", "/api/items", kiosk.keyHeader()).status != 200) {
      note("/api/items did not answer");
      break;
    }
    ms.push_back(bench::secondsSince(start) * 1000);
    next += kProbeGap;
    std::this_thread::sleep_until(next);
  }
  return ms;
}

// Item 3: /api/items latency idle and under four uploads, rounds interleaved.
void benchResponsiveness(const Setup& setup, Kiosk& kiosk, const std::string& file) {
  HttpConnection conn(kKioskPort);
  std::vector<double> idle, loaded;
  for (int round = 0; round < setup.rounds; ++round) {
    std::vector<double> quiet = probeItems(conn, kiosk, nullptr, kIdleProbes);
    idle.insert(idle.end(), quiet.begin(), quiet.end());
    std::atomic<bool> done{false};
    auto uploads = std::async(std::launch::async, [&] {
      auto s = upload(file, kiosk.uploadURL, 4, true);
      done = true;
      return s;
    });
    std::vector<double> busy = probeItems(conn, kiosk, &done, 0);
    if (!uploads.get()) note("uploads under the latency probe failed");
    loaded.insert(loaded.end(), busy.begin(), busy.end());
    if (!reopenUpload(kiosk)) return;
  }
  double p50i = bench::percentile(idle, 50), p99i = bench::percentile(idle, 99);
  double p50l = bench::percentile(loaded, 50), p99l = bench::percentile(loaded, 99);
  std::string n = " (" + std::to_string(loaded.size()) + " requests under load, " +
                  std::to_string(idle.size()) + " idle)";
  printRow({"3",
            "/api/items p50, under four 50 MB uploads vs idle" + n,
            fixed(p50l, 3) + " ms",
            fixed(p50i, 3) + " ms idle",
            fixed(p50l / p50i, 2) + "×",
            "—",
            {}});
  printRow({"3", "/api/items p99, under four 50 MB uploads vs idle" + n, fixed(p99l, 3) + " ms",
            fixed(p99i, 3) + " ms idle", fixed(p99l / p99i, 2) + "×", "≤ 2× idle",
            p99l <= 2 * p99i});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: service_bench TAMSEL [ROUNDS]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Setup setup;
  setup.tamsel = fs::absolute(argv[1]).string();
  fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  setup.sink = (here / "bench_sink").string();
  setup.floor = (here / "bench_floor").string();
  if (argc > 2) setup.rounds = std::max(1, std::atoi(argv[2]));
  setup.deadHost = "127.0.0.1:" + std::to_string(bench::freePort());
  setup.deadURL = "http://" + setup.deadHost;
  if (bench::portAnswers(kKioskPort)) {
    note(
        "port 47800 is taken (a kiosk or a test runs): run bench/run.sh, which gives the "
        "benchmarks a network of their own");
    return 1;
  }
  setup.work = fs::temp_directory_path() / ("tamsel-service-bench-" + std::to_string(::getpid()));
  fs::remove_all(setup.work);
  fs::create_directories(setup.work / "sink");
  std::string file = (setup.work / "payload.pdf").string();
  if (!bench::writePayload(file, kFileBytes)) {
    note("cannot write " + file);
    return 1;
  }

  note("item 5: start-up and idle memory");
  benchStartup(setup);

  std::optional<Kiosk> kiosk = startKiosk(setup, setup.work / "kiosk");
  std::uint16_t sinkPort = bench::freePort();
  auto sink =
      startSink({setup.sink, std::to_string(sinkPort), (setup.work / "sink").string()}, sinkPort);
  if (!kiosk || !sink || !reopenUpload(*kiosk)) {
    note("the kiosk or the sink did not start");
    return 1;
  }
  std::string sinkURL = "http://127.0.0.1:" + std::to_string(sinkPort) + "/upload";
  note("item 1: phone uploads");
  benchUploads(setup, *kiosk, file, sinkURL);
  note("item 3: /api/items under load");
  benchResponsiveness(setup, *kiosk, file);

  kiosk->process.stop();
  sink->first.stop();
  fs::remove_all(setup.work);
  return 0;
}
