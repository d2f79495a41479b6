#include "server/support/server_test_support.h"

#include <cstdlib>
#include <fstream>

#include "secrets.h"

namespace tamsel::test {
namespace {

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string backendName(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "sqlite" : "postgres";
}

void PrintTo(Backend backend, std::ostream* out) {
  *out << (backend == Backend::sqlite ? "SQLite" : "PostgreSQL");
}

std::string clusterURL(std::string* why) {
  const char* state = std::getenv("TAMSEL_TEST_PG_STATE");
  if (!state || !*state) {
    *why =
        "TAMSEL_TEST_PG_STATE is not set: run the test through CTest, which starts the "
        "private PostgreSQL cluster (tests/server/support/pg_cluster.sh)";
    return "";
  }
  std::string url = firstLine(std::string(state) + "/url");
  if (url.empty()) {
    *why = std::string("the private PostgreSQL cluster is not running (no ") + state +
           "/url): see the output of the test server_pg_cluster_start";
  }
  return url;
}

TestDatabase::TestDatabase(Backend backend) {
  if (backend == Backend::sqlite) {
    url_ = "sqlite://" + dir_.path() + "/tamsel-server.sqlite";
    return;
  }
  adminURL_ = clusterURL(&error_);
  if (adminURL_.empty()) return;
  std::unique_ptr<server::SqlConnection> admin = server::openPostgres(adminURL_, &error_);
  if (!admin) return;
  name_ = "t_" + server::randomCode(12);
  // The name comes from our own alphabet: no quoting issue (CREATE DATABASE takes no
  // parameters).
  server::SqlResult created = admin->run("CREATE DATABASE " + name_, {});
  if (!created.ok()) {
    error_ = "CREATE DATABASE: " + created.error;
    return;
  }
  url_ = adminURL_.substr(0, adminURL_.rfind('/') + 1) + name_;
}

TestDatabase::~TestDatabase() {
  if (name_.empty()) return;
  std::string ignored;
  if (auto admin = server::openPostgres(adminURL_, &ignored)) {
    admin->run("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", {});
  }
}

TestService::TestService(Backend backend, server::RelayOptions relay,
                         server::DashboardOptions dashboard, server::ServerOptions options,
                         server::OwnerOptions owner)
    : database_(backend) {
  if (!database_.error().empty()) {
    error_ = database_.error();
    return;
  }
  options.listenHost = "127.0.0.1";
  options.listenPort = 0;
  options.databaseURL = database_.url();
  options.dataDir = database_.dataDir();
  server::StartResult started = server::Service::start(options, relay, dashboard, owner);
  error_ = started.error;
  service_ = std::move(started.service);
}

TestService::~TestService() {
  if (service_) service_->stop(std::chrono::milliseconds(0));
}

std::string TestService::base() const {
  return "http://127.0.0.1:" + std::to_string(service_->port());
}

HttpResult postJSON(const std::string& url, const std::string& body, const std::string& from) {
  return fetch({"POST", url, {{"Content-Type", "application/json"}}, body, from});
}

}  // namespace tamsel::test
