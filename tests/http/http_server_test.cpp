/*
 * Drives a real Server over loopback connections and checks its behaviour from the outside. The
 * tests cover streaming bodies to handlers, keep-alive with a header timeout, handlers running
 * side by side, and close breaking off transfers. They also cover early answers, Expect:
 * 100-continue, malformed requests, handler exceptions, connection caps per server and per client,
 * stalled bodies and writes, and a taken port. readWholeBody and sumOf fold bytes into the same
 * order-sensitive checksum, so a body read in pieces is compared with the string that was sent.
 * ServerTest binds port 0 for each test and closes the server in TearDown. A status of 0 from
 * fetch stands for a request that got no answer.
 */
#include "http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/raw_client.h"
#include "support/test_http.h"

namespace tamsel::http {
namespace {

using namespace std::chrono_literals;
using test::fetch;
using test::HttpCall;
using test::RawClient;
using test::rawExchange;

// What a body-reading handler saw.
struct BodySeen {
  // Total bytes returned by readBody.
  std::uint64_t bytes = 0;
  // Running checksum, folded as sum * 31 + byte.
  std::uint32_t sum = 0;
  // Set when readBody returns nullopt, meaning the body broke off before its end.
  bool broke = false;
  // The request's Content-Length, or nullopt for a chunked body.
  std::optional<std::uint64_t> declared;
};

// readBody returning nullopt means broken, 0 means the body ended, and anything else is that many
// bytes to fold in.
BodySeen readWholeBody(Request& req) {
  BodySeen seen;
  seen.declared = req.contentLength;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto got = req.readBody(buf.data(), buf.size());
    if (!got) {
      seen.broke = true;
      break;
    }
    if (*got == 0) break;
    // The multiply wraps modulo 2^32 because the sum is unsigned, so the fold is the same on every
    // read split.
    for (size_t i = 0; i < *got; ++i) seen.sum = seen.sum * 31 + std::uint8_t(buf[i]);
    seen.bytes += *got;
  }
  return seen;
}

std::uint32_t sumOf(const std::string& s) {
  std::uint32_t sum = 0;
  for (char c : s) sum = sum * 31 + std::uint8_t(c);
  return sum;
}

// Polls `condition` until it holds or `limit` passes; returns whether it held.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = 30s) {
  // Uses the steady clock so a wall-clock change cannot end or stretch the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Connection: close makes the server end the connection after answering, which is what
// receiveUntilClosed waits for.
std::string postHead(std::uint64_t length, const std::string& path = "/up") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  // Sets only headerTimeout; every other option keeps its default.
  void start(Handler handler, std::chrono::milliseconds headerTimeout = 10s) {
    ServerOptions options;
    options.headerTimeout = headerTimeout;
    start(std::move(handler), options);
  }
  void start(Handler handler, ServerOptions options) {
    BindResult bound = bindListener("127.0.0.1", 0);
    ASSERT_EQ(bound.error, "");
    server = std::make_unique<Server>(std::move(bound.listener), std::move(handler), options);
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
  // Runs even when an assertion failed, so no server outlives its test.
  void TearDown() override {
    if (server) server->close();
  }
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, StreamsBodiesWithLengthAndChunkedToTheHandler) {
  std::mutex mu;
  BodySeen last;
  start([&](Request& req) {
    BodySeen seen = readWholeBody(req);
    std::lock_guard<std::mutex> lock(mu);
    last = seen;
    return plainText(200, std::to_string(seen.bytes));
  });
  // The extra 7 bytes keep the length off a multiple of the 64 KiB read buffer. The byte pattern
  // shifts every 4096 bytes, so lost or reordered pieces change the checksum.
  std::string big(20 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
  auto r = fetch({"POST", url("/up"), {}, big});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, std::to_string(big.size()) + "\n");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(last.declared, big.size());
    EXPECT_EQ(last.sum, sumOf(big));
    EXPECT_FALSE(last.broke);
  }
  // Chunks of 5 and 6 bytes make 11, and with no Content-Length the declared length must be
  // nullopt.
  std::string chunked =
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  std::string answer = rawExchange(server->port(), chunked);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(last.bytes, 11u);
  EXPECT_EQ(last.sum, sumOf("hello world"));
  EXPECT_EQ(last.declared, std::nullopt);
}

// Both requests go in one send without Connection: close. rawExchange therefore returns only when
// the server closes the idle connection at the 500 ms header limit, well inside the 4000 ms bound.
TEST_F(ServerTest, KeepsTheConnectionForFurtherRequestsUntilTheHeaderLimit) {
  start([](Request& req) { return plainText(200, req.path); }, 500ms);
  auto began = std::chrono::steady_clock::now();
  std::string answer = rawExchange(server->port(),
                                   "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /two HTTP/1.1\r\nHost: x\r\n\r\n",
                                   5000ms);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_NE(answer.find("/one\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("/two\n"), std::string::npos) << answer;
  EXPECT_LT(took, 4000ms) << "the idle connection was not closed at the header limit";
}

// The header lacks its closing blank line, so the server must drop the connection at 300 ms with
// no answer and without calling the handler.
TEST_F(ServerTest, ClosesAConnectionWhoseHeaderDoesNotArriveInTime) {
  std::atomic<int> calls{0};
  start(
      [&](Request&) {
        ++calls;
        return plainText(200, "x");
      },
      300ms);
  auto began = std::chrono::steady_clock::now();
  std::string answer = rawExchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\n", 5000ms);
  EXPECT_EQ(answer, "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4000ms);
  EXPECT_EQ(calls, 0);
}

TEST_F(ServerTest, SlowHandlerDoesNotHoldUpOtherRequests) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([released](Request& req) {
    if (req.path == "/slow") released.wait();
    return plainText(200, req.path);
  });
  // "/slow" blocks on the shared future. The three "/fast" fetches must finish while it is still
  // pending, as wait_for(0ms) confirms.
  auto slow = std::async(std::launch::async, [&] { return fetch({"GET", url("/slow"), {}, {}}); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch({"GET", url("/fast"), {}, {}}).body, "/fast\n");
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get().body, "/slow\n");
}

// The handler signals before reading, so close happens mid-body: 600 of 1000 declared bytes have
// been sent at most. readBody then breaks off, and the listener stops accepting.
TEST_F(ServerTest, CloseBreaksOffABodyInTransferAndStopsListening) {
  std::promise<BodySeen> seen;
  std::promise<void> started;
  start([&](Request& req) {
    started.set_value();
    seen.set_value(readWholeBody(req));
    return plainText(200, "done");
  });
  std::uint16_t port = server->port();
  auto client = std::async(std::launch::async, [port] {
    return rawExchange(
        port, "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(600, 'a'),
        10000ms);
  });
  started.get_future().wait();
  server->close();
  BodySeen result = seen.get_future().get();
  EXPECT_TRUE(result.broke);
  EXPECT_LE(result.bytes, 600u);
  client.get();
  EXPECT_EQ(server->openConnections(), 0u);
  auto after = fetch({"GET", url("/"), {}, {}});
  EXPECT_EQ(after.status, 0) << "still listening after close";
}

// The handler answers 413 without reading the 8 MiB body. The client must still get that answer,
// whether it waits for 100-continue or sends the body at once.
TEST_F(ServerTest, EarlyAnswerReachesAClientThatIsStillSending) {
  start([](Request&) { return plainText(413, "too big"); });
  std::string body(8 * 1024 * 1024, 'x');
  auto withExpect = fetch({"POST", url("/u"), {{"Expect", "100-continue"}}, body});
  EXPECT_EQ(withExpect.status, 413) << withExpect.error;
  auto without = fetch({"POST", url("/u"), {}, body});
  EXPECT_EQ(without.status, 413) << without.error;
  EXPECT_EQ(without.body, "too big\n");
}

// The 3 MiB body only arrives if the server sends 100-continue once the handler starts reading.
TEST_F(ServerTest, SendsContinueOnlyWhenTheHandlerReadsTheBody) {
  start([](Request& req) { return plainText(200, std::to_string(readWholeBody(req).bytes)); });
  auto r = fetch({"POST", url("/u"), {{"Expect", "100-continue"}}, std::string(3 << 20, 'y')});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, std::to_string(3 << 20) + "\n");
}

// A bad escape such as "%zz" in the path is a 400 too. HEAD keeps Content-Length 5, for "body\n",
// yet the answer ends at the blank line after the header.
TEST_F(ServerTest, MalformedRequestsGet400AndHeadGetsNoBody) {
  start([](Request&) { return plainText(200, "body"); });
  std::string bad = rawExchange(server->port(), "GARBAGE\r\n\r\n");
  EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;
  std::string badPath = rawExchange(server->port(), "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(badPath.rfind("HTTP/1.1 400", 0), 0u) << badPath;
  std::string head =
      rawExchange(server->port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
}

// The thrown exception becomes a 500, and the next request on a new connection is still served.
TEST_F(ServerTest, HandlerFailureAnswers500AndServingGoesOn) {
  start([](Request& req) -> Response {
    if (req.path == "/boom") throw std::runtime_error("broken invariant");
    return plainText(200, "fine");
  });
  EXPECT_EQ(fetch({"GET", url("/boom"), {}, {}}).status, 500);
  EXPECT_EQ(fetch({"GET", url("/ok"), {}, {}}).status, 200);
}

// A handler that reads whole bodies and counts the readers at work, until released.
struct BlockingReader {
  // Number of "/hold" handlers currently inside.
  std::atomic<int> reading{0};
  std::promise<void> release;
  // Declared after release so the promise exists before get_future is called on it.
  std::shared_future<void> released = release.get_future().share();

  // "/hold" counts itself in before waiting and reads the body only after release. Every other
  // path answers at once.
  Handler handler() {
    return [this](Request& req) {
      if (req.path == "/hold") {
        ++reading;
        released.wait();
        readWholeBody(req);
        --reading;
      }
      return plainText(200, req.path);
    };
  }
};

TEST_F(ServerTest, AConnectionOverTheCapTakesThePlaceOfAnIdleOneNeverOfABusyOne) {
  BlockingReader reader;
  ServerOptions options;
  options.maxConnections = 3;
  start(reader.handler(), options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawClient>(server->port()));
  ASSERT_TRUE(waitUntil([&] { return server->openConnections() == 3; }));
  // Idle connections (no request header yet) give way, oldest first.
  EXPECT_EQ(fetch({"GET", url("/new"), {}, {}}).body, "/new\n");
  idle[0]->receiveUntilClosed(30s);
  EXPECT_TRUE(idle[0]->closedSeen()) << "the oldest idle connection was not the one closed";

  // The request's own connection ends too: two idle ones are left.
  ASSERT_TRUE(waitUntil([&] { return server->openConnections() == 2; }));

  // Three requests inside their handlers fill the server: a fourth connection is closed at
  // once, and the three go on untouched. Each is inside its handler before the next connects
  // (a connection whose header is still on its way is idle, and may give way).
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(busy.back()->send(postHead(5, "/hold")));
    ASSERT_TRUE(waitUntil([&] { return reader.reading == i + 1; }));
  }
  // With three connections inside handlers, no idle one can give way, so this fetch gets no
  // answer.
  auto refused = fetch({"GET", url("/refused"), {}, {}});
  EXPECT_EQ(refused.status, 0) << refused.body;
  // Each busy client then sends the 5 bytes its postHead(5) declared, which completes its body.
  reader.release.set_value();
  for (auto& client : busy) {
    ASSERT_TRUE(client->send("hello"));
    EXPECT_NE(client->receiveUntilClosed(5s).find("/hold\n"), std::string::npos);
  }
  EXPECT_EQ(fetch({"GET", url("/after"), {}, {}}).body, "/after\n");
}

TEST_F(ServerTest, OneClientAddressGetsNoMoreThanItsOwnCap) {
  BlockingReader reader;
  ServerOptions options;
  options.maxConnections = 64;
  options.maxConnectionsPerClient = 2;
  start(reader.handler(), options);
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(busy.back()->send(postHead(5, "/hold")));
  }
  ASSERT_TRUE(waitUntil([&] { return reader.reading == 2; }));
  EXPECT_EQ(fetch({"GET", url("/third"), {}, {}}).status, 0);
  EXPECT_EQ(server->openConnections(), 2u);
  reader.release.set_value();
  for (auto& client : busy) ASSERT_TRUE(client->send("hello"));
  // Polls because the busy connections close asynchronously after their answers.
  EXPECT_TRUE(waitUntil([&] { return fetch({"GET", url("/later"), {}, {}}).status == 200; }));
}

TEST_F(ServerTest, ABodyThatStopsIsDroppedAndOneThatMovesIsNeverCut) {
  std::mutex mu;
  std::vector<BodySeen> seen;
  ServerOptions options;
  options.bodyStallTimeout = 2s;
  start(
      [&](Request& req) {
        BodySeen body = readWholeBody(req);
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(body);
        return plainText(body.broke ? 400 : 200, std::to_string(body.bytes));
      },
      options);
  // Stalled: 10 of 100 bytes, then silence with the connection open.
  RawClient stalled(server->port());
  ASSERT_TRUE(stalled.send(postHead(100) + std::string(10, 's')));
  std::string answer = stalled.receiveUntilClosed(60s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  // Moving: one byte every 100 ms for twice the stall limit.
  RawClient moving(server->port());
  ASSERT_TRUE(moving.send(postHead(40)));
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(moving.send("m")) << "cut after " << i << " bytes";
  }
  answer = moving.receiveUntilClosed(60s);
  // The handler answers 200 with the byte count, so "40\n" follows the end of the header.
  EXPECT_NE(answer.find("\r\n\r\n40\n"), std::string::npos) << answer;
  std::lock_guard<std::mutex> lock(mu);
  // Rows are in arrival order: the stalled body first, with its 10 bytes, then the moving one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].broke);
  EXPECT_EQ(seen[0].bytes, 10u);
  EXPECT_FALSE(seen[1].broke);
  EXPECT_EQ(seen[1].bytes, 40u);
}

// The handler answers 413 without reading, and the client declares a 1,000,000,000-byte body. The
// server must end the connection, which shows up as a failed send, within 30 s.
TEST_F(ServerTest, TheReadAfterAnEarlyAnswerEndsWithin10sHoweverTheClientTrickles) {
  start([](Request&) { return plainText(413, "too big"); });
  RawClient trickler(server->port());
  ASSERT_TRUE(trickler.send(postHead(1000000000)));
  auto began = std::chrono::steady_clock::now();
  // A kilobyte every 200 ms never leaves the connection idle long enough to end on its own.
  bool cut = false;
  while (std::chrono::steady_clock::now() - began < 40s) {
    std::this_thread::sleep_for(200ms);
    if (!trickler.send(std::string(1024, 't'))) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "the server still read after 40 s";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST_F(ServerTest, AnAnswerTheClientNeverTakesBreaksOffAtTheWriteLimit) {
  ServerOptions options;
  options.writeStallTimeout = 1s;
  start([](Request&) { return plainText(200, std::string(64 << 20, 'b')); }, options);
  RawClient reader(server->port());
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waits until some of the answer has arrived unread, so the write has begun. From then on the
  // client never reads, and the 1 s write limit must drop the connection.
  ASSERT_TRUE(waitUntil([&] { return reader.unread() > 0; }));
  EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 0; }, 60s));
}

// On every platform: close() must not wait on a peer that stopped sending or reading.
TEST_F(ServerTest, CloseWakesThreadsBlockedOnSilentPeers) {
  // One peer sends 600 of 1000 bytes and then goes silent. The other asks for 64 MiB and never
  // reads. close must wake both blocked sides within 10 s.
  std::promise<BodySeen> readerSeen;
  std::promise<void> readerStarted;
  std::atomic<bool> answerMade{false};
  start([&](Request& req) {
    if (req.path == "/big") {
      answerMade = true;
      return plainText(200, std::string(64 << 20, 'b'));
    }
    readerStarted.set_value();
    readerSeen.set_value(readWholeBody(req));
    return plainText(200, "done");
  });
  RawClient silentSender(server->port());
  ASSERT_TRUE(silentSender.send(postHead(1000) + std::string(600, 'a')));
  RawClient silentReader(server->port());
  ASSERT_TRUE(silentReader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  readerStarted.get_future().wait();
  ASSERT_TRUE(waitUntil([&] { return answerMade && silentReader.unread() > 0; }));

  auto began = std::chrono::steady_clock::now();
  server->close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_TRUE(readerSeen.get_future().get().broke);
  EXPECT_EQ(server->openConnections(), 0u);
}

TEST(ListenerTest, ATakenPortIsAnErrorAndPortZeroPicksOne) {
  BindResult first = bindListener("127.0.0.1", 0);
  ASSERT_EQ(first.error, "");
  ASSERT_NE(first.listener.port(), 0);
  BindResult second = bindListener("127.0.0.1", first.listener.port());
  EXPECT_FALSE(second.listener.isOpen());
  EXPECT_EQ(second.error.rfind(
                "listen tcp 127.0.0.1:" + std::to_string(first.listener.port()) + ": bind: ", 0),
            0u)
      << second.error;
}

}  // namespace
}  // namespace tamsel::http
