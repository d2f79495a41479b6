// The HTTPS client of the outside services (libcurl on Linux, WinHTTP on Windows).
#include "http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "http_server.h"

namespace tamsel::http {
namespace {

// A loopback server with one handler, closed at the end of the test.
struct LoopServer {
  // Port 0 lets the system choose a free port, which url() reads back from the server.
  explicit LoopServer(Handler handler) {
    BindResult bound = bindListener("127.0.0.1", 0);
    EXPECT_EQ(bound.error, "");
    server =
        std::make_unique<Server>(std::move(bound.listener), std::move(handler), ServerOptions{});
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
  std::unique_ptr<Server> server;
};

// Each redirect status is tried with GET and with POST; the client must return the 3xx answer
// itself, and the target server counts any request that reaches it.
TEST(HttpClientTest, ARedirectIsAnAnswerAndIsNeverFollowed) {
  std::atomic<int> reached{0};
  LoopServer target([&](Request&) {
    ++reached;
    return plainText(200, "taken");
  });
  const int statuses[] = {301, 302, 303, 307, 308};
  for (int status : statuses) {
    LoopServer redirecting([&](Request&) {
      Response res = plainText(status, "moved");
      res.setHeader("Location", target.url("/steal"));
      return res;
    });
    for (const char* method : {"GET", "POST"}) {
      ClientRequest req;
      req.method = method;
      req.url = redirecting.url("/api/sync");
      req.headers = {{"Content-Type", "application/json"}};
      // The POST carries a body that must not be sent again to the Location.
      if (std::string(method) == "POST") req.body = R"({"secret":"do-not-forward"})";
      ClientResponse res = send(req);
      EXPECT_TRUE(res.answered) << status << " " << method << " " << res.error;
      EXPECT_EQ(res.status, status) << method;
      // The expected body ends in a newline, as the server's plainText answer sends it.
      EXPECT_EQ(res.body, "moved\n") << status << " " << method;
    }
  }
  // A count of zero shows that no request ever reached the Location for any status or method.
  EXPECT_EQ(reached, 0) << "a redirect was followed";
}

}  // namespace
}  // namespace tamsel::http
