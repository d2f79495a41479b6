// Phone upload throughput and memory: 50 MB files through the local upload server over
// loopback, next to a plain loopback copy of the same bytes by the same client (curl into a
// socket sink) measured in the same run. Prints medians, ratios and resident-memory growth.
#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "kiosk_service.h"
#include "local_upload.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// 50 MiB; main writes it as 50 blocks of 1 MiB.
constexpr std::uint64_t kFileBytes = 50ull * 1024 * 1024;
constexpr int kRounds = 5;

// Reads requests and drops their bodies: the floor for moving bytes over loopback.
class Sink {
 public:
  // Port 0 lets the system choose a free loopback port, which port() reports; the accept thread
  // starts at once.
  Sink() : acceptor_(ioc_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  // A blocking accept cannot see stop_, so a throwaway connection wakes it; acceptLoop then finds
  // stop_ set and leaves. Only after that are workers_ joined, since acceptLoop is the only writer
  // of workers_.
  ~Sink() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      // stop_ is checked after accept so that the destructor's wake-up connection is dropped, not
      // served.
      if (ec || stop_) break;
      // The socket is moved into the worker, which owns it until serve returns.
      workers_.emplace_back([s = std::move(sock)]() mutable { serve(s); });
    }
  }
  static void serve(tcp::socket& sock) {
    std::string head;
    std::vector<char> buf(256 * 1024);
    boost::system::error_code ec;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) return;
      head.append(buf.data(), n);
    }
    std::size_t bodyStart = head.find("\r\n\r\n") + 4;
    std::size_t at = head.find("Content-Length: ");
    std::uint64_t want = std::stoull(head.substr(at + 16));
    // Body bytes already read along with the header count toward want.
    std::uint64_t got = head.size() - bodyStart;
    while (got < want) {
      std::size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) return;
      got += n;
    }
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(sock, asio::buffer(ok), ec);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
};

// stol skips the spaces after "VmRSS:" and stops at " kB", giving KiB; 0 when the line is missing.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Samples resident memory while it lives; peak() is the highest value seen.
class RssWatch {
 public:
  // peak_ and stop_ are declared before thread_, so both exist before the sampling thread starts;
  // it samples every 5 ms until the destructor sets stop_ and joins.
  RssWatch()
      : thread_([this] {
          while (!stop_) {
            // A plain load then store is enough: only this thread writes peak_.
            peak_ = std::max(peak_.load(), residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~RssWatch() {
    stop_ = true;
    thread_.join();
  }
  long peak() const { return peak_; }

 private:
  std::atomic<long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Posts `file` with curl to `url`, `parallel` copies at once; returns seconds for all.
double postWithCurl(const std::string& file, const std::string& url, int parallel) {
  // An empty Expect header stops curl from waiting for 100-continue; --fail turns an HTTP error
  // into a nonzero exit.
  std::string one =
      "curl -s -o /dev/null --fail -H 'Expect:' -H 'Content-Type: application/pdf' "
      "--data-binary @" +
      file + " '" + url + "'";
  auto start = Clock::now();
  std::vector<std::future<int>> runs;
  for (int i = 0; i < parallel; ++i) {
    // launch::async gives each copy its own thread, so the parallel curl processes overlap; the
    // lambda holds its own copy of the command.
    runs.push_back(std::async(std::launch::async, [one] { return std::system(one.c_str()); }));
  }
  for (auto& r : runs) {
    if (r.get() != 0) std::fprintf(stderr, "curl failed for %s\n", url.c_str());
  }
  // The time spans every copy, from the first launch to the last finish, process start-up
  // included.
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Upper middle for even counts; with kRounds of 5 it is the third of the sorted times.
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / "tamsel-upload-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string file = (dir / "payload.pdf").string();
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
    // Only the first 9 bytes of each block become the PDF header; the rest is the i*131+7 pattern,
    // so the file is 50 identical 1 MiB blocks.
    std::copy_n("%PDF-1.4\n", 9, block.begin());
    for (std::uint64_t i = 0; i < kFileBytes / block.size(); ++i)
      out.write(block.data(), block.size());
  }

  ::setenv("TAMSEL_LAN_IP", "127.0.0.1", 1);
  tamsel::ServiceOptions options;
  options.dataDir = (dir / "data").string();
  options.port = 0;
  options.startBrowser = false;
  options.startSync = false;
  auto started = tamsel::KioskService::start(options);
  if (!started.service) {
    std::fprintf(stderr, "start failed: %s\n", started.error.c_str());
    return 1;
  }
  tamsel::App& app = started.service->app();
  app.store.Update([](tamsel::State& s) { s.Settings.MaxItems = 50; });
  auto opened = tamsel::openLocalUpload(app);
  if (!opened.upload) {
    std::fprintf(stderr, "upload failed: %s\n", opened.error.c_str());
    return 1;
  }
  std::string uploadUrl = opened.upload->URL + "/upload?name=bench.pdf";
  Sink sink;
  std::string sinkUrl = "http://127.0.0.1:" + std::to_string(sink.port()) + "/";

  std::printf("%-34s %12s %12s %8s %14s\n", "case", "kiosk MB/s", "plain MB/s", "ratio",
              "RSS growth MB");
  for (int parallel : {1, 4}) {
    std::vector<double> kiosk, plain;
    long growth = 0;
    for (int round = 0; round < kRounds; ++round) {
      plain.push_back(postWithCurl(file, sinkUrl, parallel));
      // Read after the plain copy, so growth counts only what the kiosk post adds on top.
      long before = residentKiB();
      {
        RssWatch watch;
        kiosk.push_back(postWithCurl(file, uploadUrl, parallel));
        // Keeps the largest growth over all rounds, in KiB.
        growth = std::max(growth, watch.peak() - before);
      }
      app.clearItems();
    }
    // MiB moved per case: 50 for one copy, 200 for four; a median of 2 s for four copies gives 100
    // MB/s.
    double mb = double(kFileBytes) * parallel / (1024 * 1024);
    double k = mb / median(kiosk), p = mb / median(plain);
    char label[64];
    std::snprintf(label, sizeof label, "50 MB upload x%d (median of %d)", parallel, kRounds);
    std::printf("%-34s %12.0f %12.0f %8.2f %14.1f\n", label, k, p, k / p, growth / 1024.0);
  }
  tamsel::closeLocalUpload(app);
  started.service->stop();
  std::filesystem::remove_all(dir);
  return 0;
}
