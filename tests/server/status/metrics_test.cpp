// /metrics over real HTTP on loopback, on both databases: who may read it, and what it says
// about requests, the relay and the service.
#include <regex>

#include <nlohmann/json.hpp>

#include "server/support/server_test_support.h"

namespace tamsel::test {
namespace {

using nlohmann::json;

class MetricsTest : public testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<TestService> serve(std::vector<std::string> from, std::string token) {
    server::ServerOptions options;
    options.metricsFrom = std::move(from);
    options.metricsToken = std::move(token);
    return std::make_unique<TestService>(GetParam(), server::RelayOptions{},
                                         server::DashboardOptions{}, options);
  }
};

// Returns the value of the sample line starting with `series` in `text`, or -1.
double sample(const std::string& text, const std::string& series) {
  std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST_P(MetricsTest, OnlyListedAddressesOrTheTokenMayReadThem) {
  struct Case {
    std::vector<std::string> from;
    std::string token;
    std::string authorization;
    long status;
  };
  const Case cases[] = {
      {{}, "", "", 404},
      {{"127.0.0.1"}, "", "", 200},
      {{"127.0.0.0/8"}, "", "", 200},
      {{"10.0.0.0/8", "127.0.0.1/32"}, "", "", 200},
      {{"10.0.0.0/8"}, "", "", 404},
      {{"127.0.0.2/32"}, "", "", 404},
      {{"::1"}, "", "", 404},
      {{}, "painel-de-metricas-123", "Bearer painel-de-metricas-123", 200},
      {{}, "painel-de-metricas-123", "Bearer painel-de-metricas-12", 404},
      {{}, "painel-de-metricas-123", "Bearer painel-de-metricas-1234", 404},
      {{}, "painel-de-metricas-123", "Basic painel-de-metricas-123", 404},
      {{}, "painel-de-metricas-123", "", 404},
      {{}, "", "Bearer ", 404},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TestService> service = serve(c.from, c.token);
    ASSERT_EQ(service->error(), "");
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    HttpResult r = get(service->base() + "/metrics", headers);
    std::string from = c.from.empty() ? "" : c.from[0];
    EXPECT_EQ(r.status, c.status) << from << " " << c.authorization;
    if (r.status == 200) {
      EXPECT_EQ(r.header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    } else {
      EXPECT_EQ(r.body.find("tamsel_"), std::string::npos);
    }
  }
  for (const char* bad : {"300.1.1.1", "127.0.0.1/33", "127.0.0.1/", "loja", "::1/129"}) {
    EXPECT_NE(serve({bad}, "")->error(), "") << bad;
  }
}

TEST_P(MetricsTest, RequestsCountByRoutePatternBesideTheRelayAndServiceGauges) {
  std::unique_ptr<TestService> service = serve({}, "painel-de-metricas-123");
  ASSERT_EQ(service->error(), "");
  std::string base = service->base();
  ASSERT_EQ(get(base + "/health").status, 200);
  ASSERT_EQ(get(base + "/health").status, 200);
  EXPECT_EQ(get(base + "/r/segredodoc").status, 404);
  EXPECT_EQ(get(base + "/nada-aqui-xyz").status, 404);
  HttpResult opened = postJSON(base + "/api/relay/session", "{\"kioskName\":\"Sol\"}");
  ASSERT_EQ(opened.status, 200);
  std::string url = json::parse(opened.body).value("url", "");
  HttpResult sent =
      fetch({"POST", url + "/upload?name=a.pdf", {{"Content-Type", "application/pdf"}}, "12345"});
  ASSERT_EQ(sent.status, 200) << sent.body;

  HttpResult r = get(base + "/metrics", {{"Authorization", "Bearer painel-de-metricas-123"}});
  ASSERT_EQ(r.status, 200);
  const std::string& text = r.body;
  EXPECT_EQ(sample(text, "tamsel_http_requests_total{route=\"/health\",status=\"2xx\"}"), 2);
  EXPECT_EQ(sample(text, "tamsel_http_requests_total{route=\"/r/\",status=\"4xx\"}"), 1);
  EXPECT_EQ(sample(text, "tamsel_http_requests_total{route=\"/r/\",status=\"2xx\"}"), 1);
  EXPECT_EQ(sample(text, "tamsel_http_requests_total{route=\"/\",status=\"4xx\"}"), 1);
  EXPECT_EQ(sample(text, "tamsel_http_requests_total{route=\"/api/relay/session\",status=\"2xx\"}"),
            1);
  EXPECT_EQ(sample(text, "tamsel_http_request_duration_seconds_count{route=\"/health\"}"), 2);
  EXPECT_EQ(
      sample(text, "tamsel_http_request_duration_seconds_bucket{route=\"/health\",le=\"+Inf\"}"),
      2);
  EXPECT_GE(sample(text, "tamsel_http_request_duration_seconds_sum{route=\"/health\"}"), 0);
  // Nothing a client sent becomes a label.
  EXPECT_EQ(text.find("segredodoc"), std::string::npos);
  EXPECT_EQ(text.find("nada-aqui"), std::string::npos);
  EXPECT_EQ(text.find(json::parse(opened.body).value("code", "?")), std::string::npos);
  EXPECT_EQ(sample(text, "tamsel_relay_held_bytes"), 5);
  EXPECT_EQ(sample(text, "tamsel_relay_sessions_open"), 1);
  EXPECT_GE(sample(text, "tamsel_http_open_connections"), 1);
  EXPECT_EQ(sample(text, "tamsel_http_requests_in_flight"), 1);  // the scrape itself
  EXPECT_GE(sample(text, "tamsel_database_errors_total"), 0);
  EXPECT_EQ(sample(text, "tamsel_password_hashes_waiting"), 0);
  // Every sample line is "name{labels} value" or "name value".
  std::regex line(R"([a-z_]+(\{[a-z]+="[^"]*"(,[a-z]+="[^"]*")*\})? [0-9.e+-]+)");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string l = text.substr(start, end - start);
    if (!l.empty() && l[0] != '#') {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
    }
    start = end == std::string::npos ? text.size() : end + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MetricsTest, testing::Values(Backend::sqlite, Backend::postgres),
                         backendName);

}  // namespace
}  // namespace tamsel::test
