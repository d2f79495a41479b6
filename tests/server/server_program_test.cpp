// The tamsel-server program itself: start-up, health, access log, the stop on SIGTERM, the
// lock on its data folder, the vendor's commands, and two processes sharing one PostgreSQL
// database serving one relay session.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "server/owner/owner_client.h"
#include "server/support/server_test_support.h"

extern char** environ;

namespace tamsel::test {
namespace {

using nlohmann::json;

std::string serverExe() {
  return TAMSEL_SERVER_EXE;
}

// One tamsel-server process with its standard error read line by line.
class ServerProcess {
 public:
  // Runs tamsel-server with `args`, under the command `wrapper` (e.g. prlimit) when given.
  explicit ServerProcess(std::vector<std::string> args, std::vector<std::string> wrapper = {}) {
    args.insert(args.begin(), serverExe());
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { readLines(fd); });
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits up to 60 s for a log line matching `pattern`; returns it or "".
  std::string waitForLine(const std::string& pattern) {
    std::regex re(pattern);
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const std::string& line : lines_) {
        if (std::regex_search(line, re)) {
          found = line;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  // Returns the port from the "listening" line, or 0.
  std::uint16_t port() {
    std::string line = waitForLine("\"event\":\"listening\"");
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return std::uint16_t(std::stoi(m[1]));
  }
  pid_t pid() const { return pid_; }
  // Sends `sig` and waits up to 60 s for the exit. Returns the exit status, or -1.
  int stop(int sig) {
    kill(pid_, sig);
    return waitExit();
  }
  int waitExit() {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  void readLines(int fd) {
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      pending.append(buf, std::size_t(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        changed_.notify_all();
      }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// Runs tamsel-server with `args` to its end; returns the exit status and standard output.
std::pair<int, std::string> runCommand(const std::vector<std::string>& args) {
  std::string cmd = "'" + serverExe() + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(ServerProgramTest, ServesHealthLogsEachRequestAndStopsOnSigterm) {
  ASSERT_TRUE(std::filesystem::exists(serverExe())) << serverExe();
  TempDir dir;
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", dir.path()});
  std::uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.log();
  HttpResult health = get("http://127.0.0.1:" + std::to_string(port) + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(json::parse(health.body), (json{{"database", "sqlite"}, {"ok", true}}));
  std::string line = server.waitForLine("\"path\":\"/health\"");
  json logged = json::parse(line, nullptr, false);
  ASSERT_TRUE(logged.is_object()) << line;
  EXPECT_EQ(logged["method"], "GET");
  EXPECT_EQ(logged["status"], 200);
  EXPECT_TRUE(logged["ms"].is_number());
  // The relay's query (a file's name) stays out of the log.
  get("http://127.0.0.1:" + std::to_string(port) + "/r/aaaaaaaaaa/upload?name=segredo.pdf");
  EXPECT_NE(server.waitForLine("/r/aaaaaaaaaa/upload"), "");
  EXPECT_EQ(server.log().find("segredo"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/tamsel-server.sqlite"));

  // A second service on the same data folder refuses to start.
  ServerProcess second({"--listen", "127.0.0.1:0", "--data", dir.path()});
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_NE(second.log().find("another tamsel-server"), std::string::npos) << second.log();

  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
  EXPECT_NE(server.log().find("\"event\":\"stopped\""), std::string::npos);
}

// A client connection that sends what it is told and reads its answer when asked.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return !ec;
  }
  // Returns everything the server sends until it closes the connection.
  std::string receiveAll() {
    boost::system::error_code ec;
    std::string got;
    char buf[4096];
    for (;;) {
      std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) return got;
    }
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_{ioc_};
  bool connected_ = false;
};

// Phones in the middle of their uploads when the service is told to stop: each finishes
// sending after the signal and still gets its answer before the process ends.
TEST(ServerProgramTest, UploadsInFlightAtSigtermAllGetTheirAnswer) {
  TempDir dir;
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", dir.path()});
  std::uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  HttpResult opened = postJSON(base + "/api/relay/session", R"({"kioskName":"Loja Centro"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::string url = json::parse(opened.body).value("url", "");
  std::string path = url.substr(url.find("/r/")) + "/upload?name=";
  const std::string body(200000, 'u');
  std::vector<std::unique_ptr<RawClient>> phones;
  for (int i = 0; i < 20; ++i) {
    phones.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(phones.back()->connected());
    ASSERT_TRUE(phones.back()->send("POST " + path + "f" + std::to_string(i) +
                                    ".pdf HTTP/1.1\r\nHost: x\r\nContent-Type: application/pdf\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" +
                                    body.substr(0, body.size() / 2)));
  }
  // Every upload is inside the relay's handler, storing: each has its file.
  auto storing = [&] {
    std::error_code ec;
    int files = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.path() + "/relay-files", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      files += it->is_regular_file() ? 1 : 0;
    }
    return files;
  };
  for (int i = 0; i < 6000 && storing() < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(storing(), 20);
  kill(server.pid(), SIGTERM);
  ASSERT_NE(server.waitForLine("\"event\":\"stopping\""), "");
  for (auto& phone : phones) EXPECT_TRUE(phone->send(body.substr(body.size() / 2)));
  for (std::size_t i = 0; i < phones.size(); ++i) {
    std::string answer = phones[i]->receiveAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "phone " << i << ": " << answer;
  }
  EXPECT_EQ(server.waitExit(), 0) << server.log();
}

// With only 64 descriptors, 300 connections that never send a request do not lock anyone out:
// the oldest idle ones give way, and the service says so in its log once.
TEST(ServerProgramTest, ALowDescriptorLimitFilledWithIdleConnectionsStillServes) {
  TempDir dir;
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", dir.path()},
                       {"prlimit", "--nofile=64"});
  std::uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.log();
  std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(port));
  for (int round = 0; round < 3; ++round) {
    HttpResult r = get(health);
    EXPECT_EQ(r.status, 200) << r.error << "\n" << server.log();
  }
  std::string line = server.waitForLine("\"event\":\"http\"");
  EXPECT_NE(line.find("limite"), std::string::npos) << server.log();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

TEST(ServerProgramTest, ConfigurationComesFromFlagsElseEnvironment) {
  TempDir dir;
  setenv("TAMSEL_SERVER_DATA", dir.path().c_str(), 1);
  setenv("TAMSEL_SERVER_PUBLIC_URL", "https://relay.loja.example/", 1);
  ServerProcess server({"--listen", "127.0.0.1:0"});
  unsetenv("TAMSEL_SERVER_DATA");
  unsetenv("TAMSEL_SERVER_PUBLIC_URL");
  std::uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.log();
  HttpResult opened =
      postJSON("http://127.0.0.1:" + std::to_string(port) + "/api/relay/session", "{}");
  std::string url = json::parse(opened.body).value("url", "");
  EXPECT_EQ(url.rfind("https://relay.loja.example/r/", 0), 0u) << url;
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/tamsel-server.sqlite"));
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(ServerProgramTest, DashboardCookiesAreSecureUnlessTurnedOffForPlainHttp) {
  struct Case {
    std::vector<std::string> args;
    const char* variable;
    bool secure;
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:0"}, nullptr, true},
      {{"--listen", "127.0.0.1:0", "--insecure-cookies"}, nullptr, false},
      {{"--listen", "127.0.0.1:0"}, "1", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    setenv("TAMSEL_SERVER_DATA", dir.path().c_str(), 1);
    if (c.variable) setenv("TAMSEL_SERVER_INSECURE_COOKIES", c.variable, 1);
    ServerProcess server(c.args);
    unsetenv("TAMSEL_SERVER_DATA");
    unsetenv("TAMSEL_SERVER_INSECURE_COOKIES");
    ASSERT_NE(server.port(), 0) << server.log();
    OwnerClient owner("http://127.0.0.1:" + std::to_string(server.port()));
    HttpResult made = owner.signUp("ana@example.com", "segredo-forte-1");
    ASSERT_EQ(made.status, 303) << made.body;
    std::string cookie;
    for (const auto& [name, value] : made.headers) {
      if (value.rfind("tamsel_sessao=", 0) == 0) cookie = value;
    }
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
}

TEST(ServerProgramTest, VendorCommandsManageShopsVouchersAndSettings) {
  TempDir dir;
  std::vector<std::string> data = {"--data", dir.path()};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), data.begin(), data.end());
    return runCommand(args);
  };
  auto [shopStatus, shop] = with({"shop-add", "Papelaria Sol"});
  ASSERT_EQ(shopStatus, 0) << shop;
  shop = trimmed(shop);
  auto [vStatus, code] = with({"voucher-add", shop, "2500"});
  ASSERT_EQ(vStatus, 0) << code;
  EXPECT_TRUE(std::regex_match(trimmed(code), std::regex("[A-HJKMNP-Z2-9]{5}-[A-HJKMNP-Z2-9]{5}")))
      << code;
  EXPECT_EQ(with({"voucher-balance", shop, trimmed(code)}),
            std::make_pair(0, std::string("2500\n")));
  EXPECT_EQ(with({"setting", "AEBA-GBAF", "maxItems", "5"}).first, 1);  // not registered yet
  EXPECT_EQ(with({"pair", shop, "AEBA-GBAF", "ABC-DEF"}).first, 1);
  EXPECT_EQ(with({"no-such-command"}).first, 2);
}

TEST(ServerProgramTest, TwoServicesOnOnePostgresServeOneRelaySession) {
  TestDatabase database(Backend::postgres);
  ASSERT_EQ(database.error(), "");
  TempDir dirA;
  TempDir dirB;
  ServerProcess a({"--listen", "127.0.0.1:0", "--data", dirA.path(), "--database", database.url()});
  ServerProcess b({"--listen", "127.0.0.1:0", "--data", dirB.path(), "--database", database.url()});
  std::uint16_t portA = a.port();
  std::uint16_t portB = b.port();
  ASSERT_NE(portA, 0) << a.log();
  ASSERT_NE(portB, 0) << b.log();
  std::string baseA = "http://127.0.0.1:" + std::to_string(portA);
  std::string baseB = "http://127.0.0.1:" + std::to_string(portB);

  json opened = json::parse(postJSON(baseA + "/api/relay/session", "{\"kioskName\":\"Sol\"}").body);
  std::string code = opened["code"];
  std::string secret = opened["secret"];
  HttpResult page = get(baseB + "/r/" + code);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Enviar para Sol"), std::string::npos);
  std::string pdf = "%PDF-1.4 " + std::string(3 * 1024 * 1024 + 5, 'p');  // several chunks
  HttpResult sent = fetch({"POST",
                           baseB + "/r/" + code + "/upload?name=contrato.pdf",
                           {{"Content-Type", "application/pdf"}},
                           pdf});
  ASSERT_EQ(sent.status, 200) << sent.body;

  std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + secret}};
  json files = json::parse(get(baseA + "/api/relay/session/" + code + "/files", bearer).body);
  ASSERT_EQ(files["files"].size(), 1u);
  std::string p = files["files"][0]["pathname"];
  HttpResult fromA = get(baseA + "/api/relay/session/" + code + "/file?p=" + p, bearer);
  EXPECT_EQ(fromA.status, 200);
  EXPECT_TRUE(fromA.body == pdf);
  EXPECT_EQ(fromA.header("Content-Type"), "application/pdf");
  HttpResult fromB = get(baseB + "/api/relay/session/" + code + "/file?p=" + p, bearer);
  EXPECT_TRUE(fromB.body == pdf);
  // Ended on one, gone on the other.
  EXPECT_EQ(fetch({"DELETE", baseB + "/api/relay/session/" + code, bearer, std::nullopt}).status,
            200);
  EXPECT_EQ(get(baseA + "/api/relay/session/" + code + "/files", bearer).status, 404);
  EXPECT_EQ(a.stop(SIGTERM), 0);
  EXPECT_EQ(b.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tamsel::test
