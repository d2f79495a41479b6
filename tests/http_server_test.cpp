/*
 * Exercises the HTTP server over loopback. Each test starts a Server on a port the OS picks, with
 * a handler lambda, then drives it either through fetch or with raw bytes through rawExchange. It
 * checks status lines, bodies and timing. Handlers that read a body use readWholeBody, which folds
 * every byte into a running hash; the test compares that with sumOf over the data it sent. Results
 * made on server threads come back through a mutex or a promise, and TearDown closes the server
 * after each test.
 */
#include "http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/test_http.h"

namespace tamsel::http {
namespace {

using namespace std::chrono_literals;
using test::fetch;
using test::HttpCall;
using test::rawExchange;

// What a body-reading handler saw.
struct BodySeen {
  std::uint64_t bytes = 0;
  std::uint32_t sum = 0;
  bool broke = false;
  std::optional<std::uint64_t> declared;
};

// Reads in 64 KiB pieces until readBody returns 0 (end) or an empty optional (transfer broken),
// counting bytes and keeping the same base-31 hash as sumOf. declared is taken before reading and
// stays unset for a chunked body.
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
    // The uint32 hash wraps modulo 2^32, so equal byte sequences hash alike however the reads
    // split them. The uint8_t cast keeps bytes above 127 from sign-extending.
    for (size_t i = 0; i < *got; ++i) seen.sum = seen.sum * 31 + std::uint8_t(buf[i]);
    seen.bytes += *got;
  }
  return seen;
}

// Hash over a whole string, for comparison with readWholeBody; for "ab": 0*31+97 = 97, then
// 97*31+98 = 3105.
std::uint32_t sumOf(const std::string& s) {
  std::uint32_t sum = 0;
  for (char c : s) sum = sum * 31 + std::uint8_t(c);
  return sum;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler handler, std::chrono::milliseconds headerTimeout = 10s) {
    // Port 0 lets the OS pick a free port. If the ASSERT fails it returns from start early and
    // server stays null, which TearDown allows for.
    BindResult bound = bindListener("127.0.0.1", 0);
    ASSERT_EQ(bound.error, "");
    ServerOptions options;
    options.headerTimeout = headerTimeout;
    server = std::make_unique<Server>(std::move(bound.listener), std::move(handler), options);
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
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
  // 20 MiB plus 7 bytes is not a whole number of 64 KiB reads; the pattern also changes with
  // i/4096, so each 4 KiB block differs from the next.
  std::string big(20 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
  auto r = fetch({"POST", url("/up"), {}, big});
  EXPECT_EQ(r.status, 200) << r.error;
  // The expected bodies end in the newline that plainText adds after the text.
  EXPECT_EQ(r.body, std::to_string(big.size()) + "\n");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(last.declared, big.size());
    EXPECT_EQ(last.sum, sumOf(big));
    EXPECT_FALSE(last.broke);
  }
  // Two chunks of 5 and 6 bytes, then the zero-size chunk that ends the body. Connection: close
  // asks the server to end the connection after its answer.
  std::string chunked =
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  std::string answer = rawExchange(server->port(), chunked);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // The handler stored last before returning its answer, so once rawExchange has the answer the
  // value is ready to read.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(last.bytes, 11u);
  EXPECT_EQ(last.sum, sumOf("hello world"));
  EXPECT_EQ(last.declared, std::nullopt);
}

TEST_F(ServerTest, KeepsTheConnectionForFurtherRequestsUntilTheHeaderLimit) {
  start([](Request& req) { return plainText(200, req.path); }, 500ms);
  auto began = std::chrono::steady_clock::now();
  // Both requests go in one send, pipelined. The connection then sits idle until the 500 ms header
  // limit closes it.
  std::string answer = rawExchange(server->port(),
                                   "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /two HTTP/1.1\r\nHost: x\r\n\r\n",
                                   5000ms);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_NE(answer.find("/one\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("/two\n"), std::string::npos) << answer;
  // 4000 ms lies between the 500 ms header limit and the 5000 ms client wait, so passing shows
  // that the server ended the idle connection.
  EXPECT_LT(took, 4000ms) << "the idle connection was not closed at the header limit";
}

TEST_F(ServerTest, ClosesAConnectionWhoseHeaderDoesNotArriveInTime) {
  std::atomic<int> calls{0};
  start(
      [&](Request&) {
        ++calls;
        return plainText(200, "x");
      },
      300ms);
  auto began = std::chrono::steady_clock::now();
  // The header lacks its closing blank line and never completes. An empty answer and zero calls
  // show the server closes the connection without answering and without invoking the handler.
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
  auto slow = std::async(std::launch::async, [&] { return fetch({"GET", url("/slow"), {}, {}}); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch({"GET", url("/fast"), {}, {}}).body, "/fast\n");
  // The three fast requests finished while /slow is still blocked, so a busy handler does not stop
  // the others from being served.
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get().body, "/slow\n");
}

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
    // Declares 1000 bytes but sends 600, so readWholeBody in the handler waits for the rest until
    // close breaks the transfer off.
    return rawExchange(
        port, "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(600, 'a'),
        10000ms);
  });
  // Waiting for started makes close happen while the handler is inside its body read.
  started.get_future().wait();
  server->close();
  BodySeen result = seen.get_future().get();
  EXPECT_TRUE(result.broke);
  // The handler may have read any part of the 600 bytes before close broke the transfer.
  EXPECT_LE(result.bytes, 600u);
  client.get();
  EXPECT_EQ(server->openConnections(), 0u);
  auto after = fetch({"GET", url("/"), {}, {}});
  // fetch reports status 0 when no answer arrives, here because the listener is gone.
  EXPECT_EQ(after.status, 0) << "still listening after close";
}

TEST_F(ServerTest, EarlyAnswerReachesAClientThatIsStillSending) {
  // The handler answers without reading the 8 MiB body. Both the Expect: 100-continue upload and
  // the plain one must still get the 413.
  start([](Request&) { return plainText(413, "too big"); });
  std::string body(8 * 1024 * 1024, 'x');
  auto withExpect = fetch({"POST", url("/u"), {{"Expect", "100-continue"}}, body});
  EXPECT_EQ(withExpect.status, 413) << withExpect.error;
  auto without = fetch({"POST", url("/u"), {}, body});
  EXPECT_EQ(without.status, 413) << without.error;
  EXPECT_EQ(without.body, "too big\n");
}

TEST_F(ServerTest, SendsContinueOnlyWhenTheHandlerReadsTheBody) {
  start([](Request& req) { return plainText(200, std::to_string(readWholeBody(req).bytes)); });
  // 3 << 20 is 3 MiB. Here the handler reads the body, so the upload sent with Expect must go
  // through in full.
  auto r = fetch({"POST", url("/u"), {{"Expect", "100-continue"}}, std::string(3 << 20, 'y')});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, std::to_string(3 << 20) + "\n");
}

TEST_F(ServerTest, MalformedRequestsGet400AndHeadGetsNoBody) {
  start([](Request&) { return plainText(200, "body"); });
  std::string bad = rawExchange(server->port(), "GARBAGE\r\n\r\n");
  EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;
  // %zz is not a valid percent escape, so the path fails to decode.
  std::string badPath = rawExchange(server->port(), "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(badPath.rfind("HTTP/1.1 400", 0), 0u) << badPath;
  std::string head =
      rawExchange(server->port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // HEAD keeps the Content-Length of "body\n" (5 bytes), but the answer must end right after the
  // header block.
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
}

TEST_F(ServerTest, HandlerFailureAnswers500AndServingGoesOn) {
  start([](Request& req) -> Response {
    if (req.path == "/boom") throw std::runtime_error("broken invariant");
    return plainText(200, "fine");
  });
  EXPECT_EQ(fetch({"GET", url("/boom"), {}, {}}).status, 500);
  EXPECT_EQ(fetch({"GET", url("/ok"), {}, {}}).status, 200);
}

TEST(ListenerTest, ATakenPortIsAnErrorAndPortZeroPicksOne) {
  BindResult first = bindListener("127.0.0.1", 0);
  ASSERT_EQ(first.error, "");
  ASSERT_NE(first.listener.port(), 0);
  // Binding the port that first still holds must fail, with an error naming the address, the port
  // and bind.
  BindResult second = bindListener("127.0.0.1", first.listener.port());
  EXPECT_FALSE(second.listener.isOpen());
  EXPECT_EQ(second.error.rfind(
                "listen tcp 127.0.0.1:" + std::to_string(first.listener.port()) + ": bind: ", 0),
            0u)
      << second.error;
}

}  // namespace
}  // namespace tamsel::http
