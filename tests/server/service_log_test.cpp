// The service's access log around its handlers, over real HTTP on loopback: every request
// gets its line, and one whose handler threw is answered 500 with the exception's text logged.
#include <mutex>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.h"
#include "server/support/server_test_support.h"

namespace tamsel::test {
namespace {

using nlohmann::json;

class ServiceLogTest : public testing::Test {
 protected:
  void SetUp() override {
    http::BindResult bound = http::bindListener("127.0.0.1", 0);
    ASSERT_EQ(bound.error, "");
    server_ = std::make_unique<http::Server>(
        std::move(bound.listener),
        [this](http::Request& req) {
          return server::answerLogged(
              req, handle,
              [this](const std::string& line) {
                std::lock_guard<std::mutex> lock(mu_);
                lines_.push_back(json::parse(line, nullptr, false));
              },
              server::ProxyTrust{});
        },
        http::ServerOptions{});
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  static http::Response handle(http::Request& req) {
    if (req.path == "/boom") throw std::runtime_error("estado quebrado: boom");
    if (req.path == "/odd") throw 42;
    http::Response res;
    res.body = std::string("ok");
    return res;
  }

  // Returns the lines logged so far.
  std::vector<json> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  std::unique_ptr<http::Server> server_;
  std::string base_;
  std::mutex mu_;
  std::vector<json> lines_;
};

TEST_F(ServiceLogTest, AThrownHandlerIsAnswered500AndLoggedWithItsText) {
  HttpResult boom = get(base_ + "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(json::parse(boom.body, nullptr, false).value("error", ""),
            "Serviço indisponível no momento. Tente de novo.");
  EXPECT_EQ(boom.body.find("boom"), std::string::npos);  // the cause stays in the log
  HttpResult odd = get(base_ + "/odd");
  EXPECT_EQ(odd.status, 500);
  HttpResult fine = get(base_ + "/fine");
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "ok");

  // The answer is sent after its lines are written: all five are there now.
  std::vector<json> logged = lines();
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0], (json{{"event", "handler_error"},
                             {"method", "GET"},
                             {"path", "/boom"},
                             {"error", "estado quebrado: boom"}}));
  EXPECT_EQ(logged[1]["event"], "request");
  EXPECT_EQ(logged[1]["path"], "/boom");
  EXPECT_EQ(logged[1]["status"], 500);
  EXPECT_EQ(logged[2]["event"], "handler_error");
  EXPECT_NE(logged[2].value("error", ""), "");
  EXPECT_EQ(logged[3]["status"], 500);
  EXPECT_EQ(logged[4]["path"], "/fine");
  EXPECT_EQ(logged[4]["status"], 200);
  EXPECT_EQ(logged[4]["bytes"], 2);
}

}  // namespace
}  // namespace tamsel::test
