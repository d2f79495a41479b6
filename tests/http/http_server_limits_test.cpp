// The HTTP server's limits against peers that hold connections open on purpose: bodies that
// trickle, answers never read, endless chunk lines; and the stop that finishes answers. Linux:
// memory is read from /proc.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "http_server.h"
#include "support/raw_client.h"
#include "support/test_http.h"

namespace tamsel::http {
namespace {

using namespace std::chrono_literals;
using test::fetch;
using test::RawClient;
using Clock = std::chrono::steady_clock;

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = 60s) {
  auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Returns the resident memory of this process in bytes.
std::uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

std::shared_ptr<std::FILE> bigFile(std::uint64_t bytes) {
  std::shared_ptr<std::FILE> file(std::tmpfile(), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  std::string block(1 << 20, 'd');
  for (std::uint64_t i = 0; i < bytes / block.size(); ++i)
    std::fwrite(block.data(), 1, block.size(), file.get());
  std::fflush(file.get());
  return file;
}

// Counts what the handler saw: bodies being read, file answers handed out, bodies broken off.
struct Counts {
  std::atomic<int> reading{0};
  std::atomic<int> downloads{0};
  std::atomic<int> broken{0};
  std::atomic<int> whole{0};
};

class ServerLimitsTest : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    file_ = bigFile(64 << 20);
    BindResult bound = bindListener("127.0.0.1", 0);
    ASSERT_EQ(bound.error, "");
    server = std::make_unique<Server>(
        std::move(bound.listener), [this](Request& req) { return handle(req); }, options);
  }
  Response handle(Request& req) {
    if (req.path == "/up") {
      ++counts.reading;
      std::vector<char> buf(64 * 1024);
      std::optional<std::size_t> got;
      while ((got = req.readBody(buf.data(), buf.size())) && *got > 0) {
      }
      --counts.reading;
      ++(got ? counts.whole : counts.broken);
      return plainText(got ? 200 : 400, got ? "inteiro" : "interrompido");
    }
    if (req.path == "/down") {
      ++counts.downloads;
      Response res;
      res.body = FileSlice{file_, 0, 64 << 20};
      return res;
    }
    return plainText(200, "ok");
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
  void TearDown() override {
    if (server) server->close();
  }
  Counts counts;
  std::shared_ptr<std::FILE> file_;
  std::unique_ptr<Server> server;
};

std::string postHead(std::uint64_t length) {
  return "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// 64 uploads that send one byte and then nothing, and 64 downloads never read, hold their
// connections as long as the limits allow; a fresh client's short request is still answered
// at once.
TEST_F(ServerLimitsTest, ShortRequestsAreAnsweredWhileLongOnesTrickleOrAreNeverRead) {
  ServerOptions options;
  options.maxConnections = 1000;
  options.maxLongRequests = 200;
  options.maxShortRequests = 16;
  start(options);
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 64; ++i) {
    holders.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(holders.back()->send(postHead(1000000) + "x"));
    // One download at a time: a burst of more than 16 would find the short cap full.
    holders.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(holders.back()->send("GET /down HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return counts.downloads == i + 1; }));
  }
  ASSERT_TRUE(waitUntil([&] { return counts.reading == 64 && counts.downloads == 64; }))
      << counts.reading << " bodies, " << counts.downloads << " downloads";
  // The issue of interest is a refusal or a wait behind the held connections; the fastest
  // of three answers within 1 s leaves room for a loaded machine's hiccups.
  auto fastest = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto began = Clock::now();
    auto health = fetch({"GET", url("/health"), {}, {}});
    ASSERT_EQ(health.status, 200) << health.error;
    fastest = std::min(fastest, Clock::now() - began);
  }
  EXPECT_LT(fastest, 1s);
  EXPECT_EQ(counts.broken, 0);
}

// Each row: a body that never stops moving but comes too slowly for a limit is cut there,
// while one at a phone's pace is not.
struct PaceCase {
  const char* name;
  std::uint64_t declared;
  std::size_t bytesPerTick;  // sent every 50 ms
  bool cut;
};

class BodyPaceTest : public ServerLimitsTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(BodyPaceTest, ABodyTooSlowForItsLimitsIsCut) {
  const PaceCase& row = GetParam();
  ServerOptions options;
  options.smallBodyBytes = 4096;
  options.smallBodyTimeout = 1s;
  options.minBodyBytesPerSecond = 4096;
  options.rateWindow = 1s;
  start(options);
  RawClient client(server->port());
  ASSERT_TRUE(client.send(postHead(row.declared)));
  std::uint64_t sent = 0;
  bool refused = false;
  auto began = Clock::now();
  while (sent < row.declared && Clock::now() - began < 30s) {
    std::this_thread::sleep_for(50ms);
    std::size_t n = std::size_t(std::min<std::uint64_t>(row.bytesPerTick, row.declared - sent));
    if (!client.send(std::string(n, 'p'))) {
      refused = true;
      break;
    }
    sent += n;
    if (counts.broken > 0) break;
  }
  std::string answer = client.receiveUntilClosed(30s);
  ASSERT_TRUE(waitUntil([&] { return counts.broken + counts.whole == 1; }));
  EXPECT_EQ(counts.broken, row.cut ? 1 : 0) << "sent " << sent << (refused ? ", refused" : "");
  EXPECT_EQ(answer.find(row.cut ? "interrompido" : "inteiro") != std::string::npos, true) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BodyPaceTest,
    ::testing::Values(
        // 3,000 bytes at 100 bytes/50 ms take 1.5 s: over the 1 s for small bodies.
        PaceCase{"SmallBodyPastItsDeadline", 3000, 100, true},
        // The same body in 0.6 s.
        PaceCase{"SmallBodyInTime", 3000, 250, false},
        // 1 MB at 1 KB/s: under the 4 KB/s minimum.
        PaceCase{"LargeBodyUnderTheMinimumRate", 1000000, 50, true},
        // 200 KB at 20 KB/s, a phone on a slow link, for 10 s: never cut.
        PaceCase{"LargeBodyAtAPhonesPace", 200000, 1000, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ServerLimitsTest, AnAnswerTakenTooSlowlyIsCut) {
  ServerOptions options;
  options.minAnswerBytesPerSecond = 1 << 20;
  options.rateWindow = 1s;
  start(options);
  RawClient client(server->port());
  ASSERT_TRUE(client.send("GET /down HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(waitUntil([&] { return counts.downloads == 1; }));
  // Never read: the kernel's buffers fill and the answer stops at the minimum rate's window.
  EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 0; }, 60s));
}

// Each row: a chunked body whose framing never ends a line. The connection buffers a bounded
// amount, the body breaks off and the process stays small.
struct EndlessCase {
  const char* name;
  std::string start;  // after the header
  std::string repeated;
};

class EndlessLineTest : public ServerLimitsTest,
                        public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessLineTest, AnEndlessChunkLineOrTrailerIsRefusedWithTheProcessSmall) {
  ServerOptions options;
  start(options);
  RawClient client(server->port());
  ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          GetParam().start));
  std::string block;
  while (block.size() < (1 << 20)) block += GetParam().repeated;
  std::uint64_t sent = 0;
  // What the process held before (a sanitizer's quarantine keeps earlier tests' memory).
  std::uint64_t before = residentBytes();
  std::uint64_t peak = before;
  while (sent < (400ull << 20) && counts.broken == 0) {
    if (!client.send(block)) break;
    sent += block.size();
    peak = std::max(peak, residentBytes());
  }
  ASSERT_TRUE(waitUntil([&] { return counts.broken == 1; })) << "sent " << sent;
  // The whole process stays under 100 MB on its own: a few MB of code and data, then at most
  // 64 MB for this.
  EXPECT_LT(peak - before, 64u << 20) << "before " << before;
}

INSTANTIATE_TEST_SUITE_P(Rows, EndlessLineTest,
                         ::testing::Values(EndlessCase{"ChunkSizeLine", "1", ";a=b"},
                                           EndlessCase{"Trailer", "1\r\nx\r\n0\r\n",
                                                       "X-Filler: yyyyyyyyyyyyyyyy\r\n"}),
                         [](const auto& row) { return std::string(row.param.name); });

// A stop lets an answer being written go out whole, while an idle connection closes at once.
TEST_F(ServerLimitsTest, DrainFinishesAnswersBeingWrittenAndClosesIdleConnections) {
  start(ServerOptions{});
  RawClient idle(server->port());
  RawClient reader(server->port());
  ASSERT_TRUE(reader.send("GET /down HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(waitUntil([&] { return counts.downloads == 1 && server->openConnections() == 2; }));
  auto drained = std::async(std::launch::async, [&] { return server->drain(30s); });
  idle.receiveUntilClosed(30s);
  EXPECT_TRUE(idle.closedSeen());
  std::string answer = reader.receiveUntilClosed(60s);
  EXPECT_TRUE(reader.closedSeen()) << reader.error();
  EXPECT_EQ(drained.get(), 0u);
  auto end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(answer.size() - end - 4, std::size_t(64 << 20));
  EXPECT_EQ(fetch({"GET", url("/health"), {}, {}}).status, 0) << "still listening";
}

}  // namespace
}  // namespace tamsel::http
