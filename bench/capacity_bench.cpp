// The vendor service (tamsel-server, a process of its own on SQLite) holding many connections
// at once: phones uploading at 20 KB/s into relay sessions and idle kiosks keeping their
// connections (a /health poll every 10 s), each from a loopback address of its own as on the
// internet. Meanwhile a fresh client asks /health and then makes a kiosk's sync exchange every
// 20 ms: the p99 latency of each, the service's resident memory, and every refused or broken
// connection are reported (with how late the bench itself sent the kiosks' polls, so that a
// connection the service closed for a poll that came too late is told apart). The reference:
// the same fresh clients' latencies on the same service before the load connects. Usage:
// capacity_bench TAMSEL_SERVER [PHONES] [KIOSKS] [SECONDS]
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "bench_util.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using bench::Clock;
using bench::fixed;
using bench::note;
using bench::printRow;

constexpr std::size_t kTickBytes = 2048;  // every 100 ms: 20 KB/s
constexpr int kFilesPerSession = 50;

// Each peer its own address, as phones and kiosks on the internet are.
asio::ip::address_v4 clientAddress(int i) {
  return asio::ip::address_v4((127u << 24) | (1u << 16) | std::uint32_t(i + 1));
}

constexpr auto kPollEvery = std::chrono::seconds(10);

struct Totals {
  std::atomic<int> connected{0};
  std::atomic<long> latestPollMs{0};  // the most a kiosk's poll was sent after its time
  std::atomic<int> latePolls{0};      // polls sent more than 5 s after their time
  std::atomic<int> refused{0};        // connect failed or closed before its answer
  std::atomic<int> phonesBroken{0};
  std::atomic<int> uploaded{0};  // answered 200
  std::atomic<int> rejected{0};  // answered, not 200
  std::atomic<int> polls{0};
  std::mutex mu;
  std::map<std::string, int> answers;  // status lines of phones' answers other than 200
  std::map<std::string, int> breaks;   // why connections broke
  void count(std::map<std::string, int>& m, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    ++m[what];
  }
};

// One connection of the load: a phone that uploads `length` bytes at 20 KB/s, or a kiosk that
// asks /health every 10 s on its kept-alive connection.
struct Peer : std::enable_shared_from_this<Peer> {
  // The socket and timer share a strand: a phone's writes and its answer's read run on the
  // load's threads one at a time.
  Peer(asio::io_context& ioc, Totals& t)
      : strand(asio::make_strand(ioc)), socket(strand), timer(strand), totals(t) {}
  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point pollDue;  // when the kiosk's next poll is meant to go
  Clock::duration phase{};    // when its first poll goes after it connects
  Totals& totals;
  std::string head;
  std::uint64_t left = 0;  // body bytes still to send
  bool phone = false;
  std::string reply;
  char buf[4096];
  inline static const std::string chunk = std::string(kTickBytes, 'p');

  void start(const tcp::endpoint& server, asio::ip::address_v4 from) {
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    socket.bind({from, 0}, ec);
    socket.async_connect(server, [self = shared_from_this()](boost::system::error_code e) {
      if (e) {
        self->totals.count(self->totals.breaks, "connect " + e.message());
        ++self->totals.refused;
        return;
      }
      ++self->totals.connected;
      if (self->phone) return self->sendHead();
      // Kiosks keep their own times, spread over the period as real ones are: all of them at
      // once would be a burst of thousands of requests, over the cap of short requests.
      self->pollDue = Clock::now() + self->phase;
      self->timer.expires_at(self->pollDue);
      self->timer.async_wait([self](boost::system::error_code e2) {
        if (!e2) self->poll();
      });
    });
  }
  void sendHead() {
    asio::async_write(socket, asio::buffer(head),
                      [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                        if (e) return self->broke("phone header " + e.message());
                        self->tick();
                        self->readReply();
                      });
  }
  void tick() {
    if (left == 0) return;
    timer.expires_after(std::chrono::milliseconds(100));
    timer.async_wait([self = shared_from_this()](boost::system::error_code e) {
      if (e) return;
      std::size_t n = std::size_t(std::min<std::uint64_t>(kTickBytes, self->left));
      self->left -= n;
      asio::async_write(self->socket, asio::buffer(chunk.data(), n),
                        [self](boost::system::error_code e2, std::size_t) {
                          if (!e2) self->tick();
                        });
    });
  }
  void readReply() {
    socket.async_read_some(
        asio::buffer(buf), [self = shared_from_this()](boost::system::error_code e, std::size_t n) {
          self->reply.append(self->buf, n);
          if (self->answerComplete()) {
            if (self->phone) {
              bool ok = self->reply.rfind("HTTP/1.1 200", 0) == 0;
              ++(ok ? self->totals.uploaded : self->totals.rejected);
              if (!ok) {
                std::size_t b = self->reply.find("\r\n\r\n");
                self->totals.count(self->totals.answers,
                                   self->reply.substr(0, self->reply.find("\r\n")) + " " +
                                       self->reply.substr(b + 4, 60));
              }
              return;
            }
            if (self->reply.rfind("HTTP/1.1 200", 0) != 0) {
              self->totals.count(self->totals.answers,
                                 "kiosk " + self->reply.substr(0, self->reply.find("\r\n")));
              return self->broke("kiosk refused");
            }
            ++self->totals.polls;
            self->reply.clear();
            self->pollDue += kPollEvery;
            self->timer.expires_at(self->pollDue);
            self->timer.async_wait([self](boost::system::error_code e2) {
              if (!e2) self->poll();
            });
            return;
          }
          if (e) return self->broke(std::string(self->phone ? "phone " : "kiosk ") + e.message());
          self->readReply();
        });
  }
  // Returns true once `reply` holds a whole answer: its header and as many body bytes as its
  // Content-Length says.
  bool answerComplete() const {
    std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string header = reply.substr(0, end);
    for (char& c : header) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = header.find("\r\ncontent-length:");
    std::size_t length =
        at == std::string::npos ? 0 : std::size_t(std::atoll(header.c_str() + at + 17));
    return reply.size() >= end + 4 + length;
  }
  void poll() {
    long lateMs =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pollDue).count());
    for (long seen = totals.latestPollMs; lateMs > seen;) {
      if (totals.latestPollMs.compare_exchange_weak(seen, lateMs)) break;
    }
    if (lateMs > 5000) ++totals.latePolls;
    head = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::async_write(socket, asio::buffer(head),
                      [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                        if (e) return self->broke("kiosk poll " + e.message());
                        self->readReply();
                      });
  }
  void broke(const std::string& why) {
    totals.count(totals.breaks, why);
    if (phone) ++totals.phonesBroken;
    ++totals.refused;
    timer.cancel();
  }
};

// The kiosk whose sync exchanges are timed: its first exchange registers it.
const std::string kSyncBody =
    R"({"storeCode":"AEBA-GBAF","secret":"capacity-bench-kiosk-secret-0123456789",)"
    R"("platform":"Windows","appVersion":"1.0.0","config":{"kioskName":"Bench"},)"
    R"("configVersion":0,"jobs":[]})";

// Returns the milliseconds one fresh connection takes to be answered 200 to `req` (which asks
// the service to close), or -1.
double probe(std::uint16_t port, const std::string& req) {
  auto began = Clock::now();
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return -1;
  asio::write(s, asio::buffer(req), ec);
  std::string got;
  char buf[1024];
  for (std::size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 || !ec;) got.append(buf, n);
  if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return bench::secondsSince(began) * 1000;
}

struct Latencies {
  std::vector<double> health;
  std::vector<double> sync;
  int failed = 0;
};

// Asks /health and then makes the kiosk's sync exchange on fresh connections every 20 ms for
// `seconds`, calling `watch` after each pair.
Latencies timeProbes(std::uint16_t port, const std::string& healthRequest,
                     const std::string& syncRequest, int seconds,
                     const std::function<void()>& watch) {
  Latencies out;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    double ms = probe(port, healthRequest);
    ms < 0 ? ++out.failed : (out.health.push_back(ms), 0);
    ms = probe(port, syncRequest);
    ms < 0 ? ++out.failed : (out.sync.push_back(ms), 0);
    watch();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    note("usage: capacity_bench TAMSEL_SERVER [PHONES] [KIOSKS] [SECONDS]");
    return 2;
  }
  int phones = argc > 2 ? std::atoi(argv[2]) : 5000;
  int kiosks = argc > 3 ? std::atoi(argv[3]) : 5000;
  int seconds = argc > 4 ? std::atoi(argv[4]) : 30;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  std::filesystem::path dir = std::filesystem::temp_directory_path() / "tamsel-capacity-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string logPath = (dir / "server.log").string();
  bench::Child server =
      bench::spawn({"/bin/sh", "-c", "exec \"$0\" --listen 127.0.0.1:0 --data \"$1\" 2>\"$2\"",
                    argv[1], (dir / "data").string(), logPath},
                   {});
  std::uint16_t port = 0;
  for (int i = 0; i < 600 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream log(logPath);
    std::string text((std::istreambuf_iterator<char>(log)), {});
    std::smatch m;
    if (std::regex_search(text, m, std::regex("127\\.0\\.0\\.1:([0-9]+)")))
      port = std::uint16_t(std::stoi(m[1]));
  }
  if (port == 0) {
    note("tamsel-server did not start");
    return 1;
  }
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  const std::string healthRequest = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string syncRequest =
      "POST /api/kiosk/sync HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(kSyncBody.size()) + "\r\n\r\n" + kSyncBody;
  if (probe(port, syncRequest) < 0) {
    note("the timed kiosk's first sync failed");
    return 1;
  }
  // The reference: the same requests while nothing else is connected.
  Latencies idle = timeProbes(port, healthRequest, syncRequest, 10, [] {});

  // Relay sessions for the phones, opened from several addresses (sessions are limited per
  // address), 50 files each.
  std::vector<std::string> uploadPaths;
  asio::io_context ioc;
  for (int s = 0; s * kFilesPerSession < phones; ++s) {
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    sock.bind({clientAddress(s), 0}, ec);
    sock.connect(endpoint, ec);
    std::string body = R"({"kioskName":"Bench"})";
    std::string req =
        "POST /api/relay/session HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(sock, asio::buffer(req), ec);
    std::string got;
    char buf[4096];
    for (std::size_t n; (n = sock.read_some(asio::buffer(buf), ec)) > 0 || !ec;) got.append(buf, n);
    std::smatch m;
    if (!std::regex_search(got, m, std::regex("\"url\":\"[^\"]*(/r/[^\"]+)\""))) {
      note("relay session refused: " + got.substr(0, 200));
      return 1;
    }
    uploadPaths.push_back(m[1].str() + "/upload?name=");
  }

  Totals totals;
  std::uint64_t length = kTickBytes * 10ull * std::uint64_t(seconds + 20);
  for (int i = 0; i < phones + kiosks; ++i) {
    auto peer = std::make_shared<Peer>(ioc, totals);
    if (i % 2 == 0 && i / 2 < phones) {
      int n = i / 2;
      peer->phone = true;
      peer->left = length;
      peer->head = "POST " + uploadPaths[std::size_t(n / kFilesPerSession)] + "f" +
                   std::to_string(n) +
                   ".pdf HTTP/1.1\r\nHost: x\r\nContent-Type: application/pdf\r\nContent-Length: " +
                   std::to_string(length) + "\r\n\r\n%PDF-1.4\n";
      peer->left -= 9;
    }
    peer->phase = kPollEvery * i / (phones + kiosks);
    peer->start(endpoint, clientAddress(i));
  }
  // Two threads: one alone lags behind thousands of phones' ticks on a busy machine, and a
  // kiosk's poll that lags far enough is closed by the service's idle limit.
  std::thread load([&] { ioc.run(); });
  std::thread load2([&] { ioc.run(); });

  auto settle = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < settle && totals.connected + totals.refused < phones + kiosks)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long peakKiB = 0;
  Latencies loaded = timeProbes(port, healthRequest, syncRequest, seconds, [&] {
    peakKiB = std::max(peakKiB, bench::statusKiB(server.pid(), "VmRSS"));
  });
  int failedProbes = loaded.failed + idle.failed;
  int open = totals.connected;
  double p99 = bench::percentile(loaded.health, 99);
  double syncP99 = bench::percentile(loaded.sync, 99);
  double idleP99 = bench::percentile(idle.health, 99);
  double idleSyncP99 = bench::percentile(idle.sync, 99);
  // The uploads end by themselves; their answers are counted before the service stops.
  auto drain = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < drain && totals.uploaded + totals.rejected + totals.phonesBroken < phones)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ioc.stop();
  load.join();
  load2.join();
  server.stop();

  note("connected " + std::to_string(open) + ", refused or broken " +
       std::to_string(totals.refused) +
       ", uploads answered 200: " + std::to_string(totals.uploaded) + ", other answers " +
       std::to_string(totals.rejected) + ", kiosk polls " + std::to_string(totals.polls) +
       ", failed probes " + std::to_string(failedProbes) + "; kiosk polls sent late by up to " +
       std::to_string(totals.latestPollMs.load()) + " ms (" + std::to_string(totals.latePolls) +
       " over 5 s)");
  for (const auto& [what, n] : totals.answers) note("  " + std::to_string(n) + " × " + what);
  for (const auto& [what, n] : totals.breaks) note("  " + std::to_string(n) + " × " + what);
  std::string load_ = std::to_string(phones) + " phones + " + std::to_string(kiosks) + " kiosks";
  printRow({"11",
            "/health p99 (a fresh connection, every 20 ms for " + std::to_string(seconds) +
                " s) during " + load_,
            fixed(p99, 1) + " ms", fixed(idleP99, 1) + " ms (the same, nothing else connected)",
            fixed(p99 / idleP99, 1) + "×", "≤ 50 ms", p99 <= 50});
  printRow({"11", "kiosk sync exchange p99 (a fresh connection) during " + load_,
            fixed(syncP99, 1) + " ms",
            fixed(idleSyncP99, 1) + " ms (the same, nothing else connected)",
            fixed(syncP99 / idleSyncP99, 1) + "×", "≤ 50 ms", syncP99 <= 50});
  printRow({"11", "service resident memory during " + load_, fixed(peakKiB / 1024.0, 0) + " MiB",
            "", "", "", std::nullopt});
  int lost = totals.refused + failedProbes + (phones - totals.uploaded);
  printRow({"11", "refused connections and lost uploads", std::to_string(lost), "0", "", "= 0",
            lost == 0});
  std::ifstream log(logPath);
  int shown = 0;
  for (std::string line; std::getline(log, line) && shown < 10;) {
    if (line.find("\"event\":\"request\"") == std::string::npos) {
      note("  service: " + line);
      ++shown;
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
