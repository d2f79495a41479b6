// The tamsel-server program itself: start-up, health, access log, the stop on SIGTERM, the
// lock on its data folder, the vendor's commands, and two processes sharing one PostgreSQL
// database serving one relay session.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "database.h"
#include "migrations.h"
#include "password_hash.h"
#include "server/owner/owner_client.h"
#include "server/support/office_documents.h"
#include "server/support/server_test_support.h"
#include "store_codes.h"
#include "support/raw_client.h"

// The spawned servers get this environment as it is at spawn time. Tests that call setenv just
// before constructing a ServerProcess and unsetenv just after depend on that snapshot being taken
// in the constructor.
extern char** environ;

namespace tamsel::test {
namespace {

using nlohmann::json;

// The path is fixed when the tests are built. ServerProcess puts it after any wrapper command, and
// runCommand single-quotes it for the shell.
std::string serverExe() {
  return TAMSEL_SERVER_EXE;
}

// One tamsel-server process with its standard error read line by line.
class ServerProcess {
 public:
  // Runs tamsel-server with `args`, under the command `wrapper` (e.g. prlimit) when given;
  // without LibreOffice processes unless `args` ask for them.
  explicit ServerProcess(std::vector<std::string> args, std::vector<std::string> wrapper = {}) {
    // Only a whole argument equal to "--convert-processes" counts here. When it is present, the
    // caller's own value is used; otherwise "--convert-processes 0" is added.
    if (std::find(args.begin(), args.end(), "--convert-processes") == args.end())
      args.insert(args.begin(), {"--convert-processes", "0"});
    // Each insertion goes to the front, so the later one ends up first. For example, the wrapper
    // {"prlimit", "--nofile=64"} gives: prlimit --nofile=64 <server> --convert-processes 0
    // --listen ...
    args.insert(args.begin(), serverExe());
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    int fds[2];
    // If the pipe cannot be made, neither the process nor the reader thread starts. pid_ stays -1,
    // and waitForLine then gives up after its 60 s with "".
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard error goes into the pipe, so only what the program writes there becomes
    // lines_; standard output stays the test's own.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // The child closes its copy of the read end, so the pipe's only readers are in the test
    // process.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp searches PATH, which a wrapper named without a path, such as prlimit, needs.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end. Otherwise read() in readLines never sees end-of-file,
    // closed_ never becomes true, and the destructor's join waits forever.
    close(fds[1]);
    // The reader thread takes the read end by value and closes it when the pipe ends.
    reader_ = std::thread([this, fd = fds[0]] { readLines(fd); });
  }
  ~ServerProcess() {
    // exited_ is set only by waitExit after reaping. So a process already collected there is not
    // killed or waited for a second time.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The join follows the kill because the reader only finishes at end-of-file, which comes once
    // the killed process's end of the pipe is closed.
    if (reader_.joinable()) reader_.join();
  }

  // Waits up to 60 s for a log line matching `pattern`; returns it or "".
  std::string waitForLine(const std::string& pattern) {
    std::regex re(pattern);
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    // The predicate rescans every line stored so far on each wake, so a line logged before the
    // call is still found. It also stops the wait when the pipe has closed with no match, leaving
    // found as "".
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const std::string& line : lines_) {
        if (std::regex_search(line, re)) {
          found = line;
          return true;
        }
      }
      // Returning closed_ ends the wait early for a process that has exited. Its last lines, read
      // before the close, were already checked by the loop above.
      return closed_;
    });
    return found;
  }
  // Returns the port from the "listening" line, or 0.
  std::uint16_t port() {
    // The listening line stays in lines_, so only the first call can block. Later calls, such as
    // the test reading the same line again, return at once.
    std::string line = waitForLine("\"event\":\"listening\"");
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return std::uint16_t(std::stoi(m[1]));
  }
  pid_t pid() const { return pid_; }
  // Sends `sig` and waits up to 60 s for the exit. Returns the exit status, or -1.
  int stop(int sig) {
    // The signal goes to this pid only, not to a process group. Under a wrapper, it goes to the
    // wrapper's pid.
    kill(pid_, sig);
    return waitExit();
  }
  int waitExit() {
    // 600 polls of 100 ms make the 60 s limit. -1 means either no exit within that time or an end
    // by a signal.
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Only a normal exit gives its status. A process ended by a signal reports -1, which no
        // test expects as an exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  std::string log() {
    // log() takes a snapshot under the same lock the reader uses, so it can run while lines keep
    // arriving.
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
    // The reader loops until end-of-file or a read error. Bytes after the last newline stay in
    // pending and never become a line.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      pending.append(buf, std::size_t(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        // The lock is taken once per line rather than once per read, so waiters can check each
        // line as soon as it is stored.
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        changed_.notify_all();
      }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    // Setting closed_ and notifying is what lets waitForLine stop waiting on a process that will
    // write nothing more.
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
  // Each argument is wrapped in single quotes so the shell keeps spaces and empty values. For
  // example, "" becomes '', which the empty --free-space-reserve-bytes case relies on.
  for (const std::string& a : args) cmd += " '" + a + "'";
  // "2>&1" folds standard error into the captured text, where the option tests look for the
  // program's messages.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives a wait status, decoded as in ServerProcess::waitExit: the exit code for a normal
  // end, else -1.
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Only trailing newlines and spaces are removed. For example, "ABCDE-FGHJK\n" becomes
// "ABCDE-FGHJK", ready to pass back as an argument.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(ServerProgramTest, ServesHealthLogsEachRequestAndStopsOnSigterm) {
  ASSERT_TRUE(std::filesystem::exists(serverExe())) << serverExe();
  TempDir dir;
  // With port 0 the system picks a free port. The test learns it from the listening line through
  // port().
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", dir.path()});
  std::uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.log();
  // Without --public-url, kiosks and phones are given the port the system chose.
  json listening = json::parse(server.waitForLine("\"event\":\"listening\""), nullptr, false);
  ASSERT_TRUE(listening.is_object()) << server.log();
  EXPECT_EQ(listening["publicUrl"], "http://127.0.0.1:" + std::to_string(port));
  HttpResult opened =
      postJSON("http://127.0.0.1:" + std::to_string(port) + "/api/relay/session", "{}");
  std::string url = json::parse(opened.body, nullptr, false).value("url", "");
  // rfind with position 0 is a starts-with test: the session link must begin with the address the
  // server actually listens on.
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port) + "/r/", 0), 0u) << opened.body;
  HttpResult health = get("http://127.0.0.1:" + std::to_string(port) + "/health");
  EXPECT_EQ(health.status, 200);
  // The whole health body is compared as one JSON object, so any extra or missing field fails the
  // test.
  EXPECT_EQ(json::parse(health.body), (json{{"database", "sqlite"}, {"ok", true}}));
  std::string line = server.waitForLine("\"path\":\"/health\"");
  json logged = json::parse(line, nullptr, false);
  ASSERT_TRUE(logged.is_object()) << line;
  EXPECT_EQ(logged["method"], "GET");
  EXPECT_EQ(logged["status"], 200);
  EXPECT_TRUE(logged["ms"].is_number());
  // The relay's query (a file's name) stays out of the log.
  get("http://127.0.0.1:" + std::to_string(port) + "/r/aaaaaaaaaa/upload?name=segredo.pdf");
  // Waiting for this request's line first means the search for the file name below runs after the
  // line has been logged, not before it arrives.
  EXPECT_NE(server.waitForLine("/r/aaaaaaaaaa/upload"), "");
  EXPECT_EQ(server.log().find("segredo"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/tamsel-server.sqlite"));

  // A second service on the same data folder refuses to start.
  ServerProcess second({"--listen", "127.0.0.1:0", "--data", dir.path()});
  // The first server still runs on the same data folder, so the second is expected to exit with 1
  // by itself.
  EXPECT_EQ(second.waitExit(), 1);
  // Its last lines may still be on their way through the pipe when it has exited.
  EXPECT_NE(second.waitForLine("another tamsel-server"), "") << second.log();

  // SIGTERM is expected to bring an orderly end with exit code 0, followed by a stopped event in
  // the log.
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
  EXPECT_NE(server.log().find("\"event\":\"stopped\""), std::string::npos);
}

// Returns the peak resident memory of process `pid` in bytes (VmHWM), or -1.
std::int64_t peakResidentBytes(pid_t pid) {
  // The file exists only while the process lives, so the caller must read it before stopping the
  // server.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmHWM:   123456 kB" leaves "   123456 kB" after the first six characters.
    // stoll skips the spaces and stops at the unit: 123456 × 1024 = 126418944 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Many owners signing in at once: password hashes (tens of megabytes each) take turns, so
// the process stays small; each owner gets in, or is asked to try again soon. Each signs in
// from an address and account of its own, as owners do, so no failure limit is involved.
TEST(ServerProgramTest, SixtyTwoSignInsAtOnceKeepTheProcessSmall) {
  constexpr int kOwners = 62;
  TempDir dir;
  {
    // The database is filled before the server starts, through the same opening and migration code
    // the program uses, so the accounts table exists.
    server::OpenResult opened =
        server::openDatabase("sqlite://" + dir.path() + "/tamsel-server.sqlite", 2);
    ASSERT_EQ(opened.error, "");
    ASSERT_EQ(server::migrate(*opened.database), "");
    // One hash is computed and stored for every account, so preparing 62 accounts costs a single
    // hashing.
    std::string hash = server::hashPassword("segredo-forte-1");
    server::Database::Lease conn = opened.database->lease();
    for (int i = 0; i < kOwners; ++i) {
      std::string n = std::to_string(i);
      ASSERT_EQ(conn->run("INSERT INTO accounts (id, email, password_hash, created_at)"
                          " VALUES ($1, $2, $3, 1)",
                          {"account" + n, "dona" + n + "@example.com", hash})
                    .error,
                "");
    }
  }
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", dir.path(), "--insecure-cookies"});
  std::uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<OwnerClient> owners;
  for (int i = 0; i < kOwners; ++i) {
    owners.emplace_back(base);
    owners.back().sendFrom("127.0.1." + std::to_string(i + 1));
    // Every client loads the sign-in page once, one after another, before the simultaneous posts
    // begin.
    ASSERT_EQ(owners.back().get("/entrar").status, 200);
  }
  // Both vectors are sized before any thread starts, and each thread writes only its own index, so
  // they need no lock.
  std::vector<long> statuses(kOwners, 0);
  std::vector<std::string> texts(kOwners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOwners; ++i) {
    threads.emplace_back([&, i] {
      std::string n = std::to_string(i);
      HttpResult r = owners[std::size_t(i)].post(
          "/entrar", {{"email", "dona" + n + "@example.com"}, {"senha", "segredo-forte-1"}});
      statuses[std::size_t(i)] = r.status;
      texts[std::size_t(i)] = r.body;
    });
  }
  for (std::thread& t : threads) t.join();
  // The peak is read after every sign-in has finished, while the server is still running, so it
  // covers the whole burst.
  std::int64_t peak = peakResidentBytes(server.pid());
  int signedIn = 0;
  for (int i = 0; i < kOwners; ++i) {
    long status = statuses[std::size_t(i)];
    if (status == 303) ++signedIn;
    // 303 is a successful sign-in and 503 a request to try again. Any other status, such as 500,
    // fails the test.
    EXPECT_TRUE(status == 303 || status == 503) << i << ": " << status;
    if (status == 503) {
      EXPECT_NE(texts[std::size_t(i)].find("Tente de novo em instantes."), std::string::npos);
    }
  }
  EXPECT_GT(signedIn, 0);
  EXPECT_GT(peak, 0);
  // 700LL << 20 is 700 MiB, that is 734003200 bytes.
  EXPECT_LT(peak, 700LL << 20) << "peak resident memory " << (peak >> 20) << " MiB";
  // The process is still there and well.
  EXPECT_EQ(get(base + "/health").status, 200);
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

// Returns how many processes have `needle` in their command line.
int processesMentioning(const std::string& needle) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Only the /proc entries whose names are all digits are processes. Entries such as "self" or
    // "cpuinfo" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Arguments in cmdline are separated by NUL bytes. A find on the raw text still matches a path
    // that lies within one argument.
    std::string line = readFile(entry.path().string() + "/cmdline");
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// The program converts a registered kiosk's office document with LibreOffice processes of its
// own, and those end with it, even when it is killed.
TEST(ServerProgramTest, ConvertsOfficeDocumentsAndItsOfficeProcessesEndWithIt) {
  TempDir dir;
  TempDir corpus;
  writeOfficeCorpus(corpus.path());
  ServerProcess server(
      {"--listen", "127.0.0.1:0", "--data", dir.path(), "--convert-processes", "1"});
  std::uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string store = "AEBA-GBAF";
  const std::string secret = "kiosk-secret-0123456789abcdef";
  json sync = {{"storeCode", store},    {"secret", secret},         {"platform", "Windows"},
               {"appVersion", "1.0.0"}, {"config", json::object()}, {"configVersion", 0},
               {"jobs", json::array()}};
  // This sync registers the kiosk under the store code and secret. The conversion request below
  // presents the same two values as headers.
  ASSERT_EQ(postJSON(base + "/api/kiosk/sync", sync.dump()).status, 200);
  HttpResult pdf = fetch({"POST",
                          base + "/api/kiosk/convert?name=aula.pptx",
                          {{"X-Store-Code", store}, {"X-Store-Secret", secret}},
                          readFile(corpus.file("aula.pptx"))});
  ASSERT_EQ(pdf.status, 200) << pdf.body << server.log();
  EXPECT_EQ(pdfPagesOf(pdf.body, corpus.file("aula.pdf")), 5);
  // At least two processes must be working under the data folder's convert directory while the
  // server is alive.
  EXPECT_GE(processesMentioning(dir.path() + "/convert/"), 2);  // the worker and LibreOffice
  // SIGKILL gives the server no chance to end its children. The loop then waits up to 600 × 100 ms
  // = 60 s for them to end on their own.
  server.stop(SIGKILL);
  for (int waited = 0; waited < 600 && processesMentioning(dir.path() + "/convert/") > 0; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(processesMentioning(dir.path() + "/convert/"), 0);
}

// The disk and metrics options: byte counts with their suffixes, refused when malformed, and
// wired through to the relay and /metrics of the running program.
TEST(ServerProgramTest, QuotaReserveAndMetricsOptionsReachTheService) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    // exit holds the expected status: 0 for accepted values and 2 for a malformed byte count.
    int exit;
    const char* says;
  };
  const Case cases[] = {
      {{"--relay-quota-bytes", "160M"}, 0, ""},
      {{"--relay-quota-per-client-bytes=512K", "--free-space-reserve-bytes", "0"}, 0, ""},
      {{"--free-space-reserve-bytes", "3G"}, 0, ""},
      {{"--relay-quota-bytes", "lots"}, 2, "--relay-quota-bytes takes a byte count"},
      {{"--relay-quota-bytes", "-5"}, 2, "--relay-quota-bytes takes a byte count"},
      {{"--relay-quota-per-client-bytes", "5T"}, 2, "takes a byte count"},
      {{"--free-space-reserve-bytes", "99999999999G"}, 2, "takes a byte count"},
      {{"--free-space-reserve-bytes", ""}, 2, "takes a byte count"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--data", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The migrate command makes each run end after the options are parsed, instead of starting the
    // service.
    args.push_back("migrate");
    auto [exit, out] = runCommand(args);
    EXPECT_EQ(exit, c.exit) << c.args[0] << " " << out;
    // For the accepted cases says is empty, and find("") returns 0, so this check always passes
    // for them.
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  for (const char* flag : {"--relay-quota-bytes", "--relay-quota-per-client-bytes",
                           "--free-space-reserve-bytes", "--metrics-from", "--metrics-token"}) {
    EXPECT_NE(runCommand({"--help"}).second.find(flag), std::string::npos) << flag;
  }

  // A range that does not parse stops the start.
  ServerProcess refused(
      {"--listen", "127.0.0.1:0", "--data", dir.path(), "--metrics-from", "10.0.0.0/99"});
  // Unlike the byte-count errors, which exit with 2, an unparsable metrics range is expected to
  // end the start with 1 and name the value in the log.
  EXPECT_EQ(refused.waitExit(), 1);
  EXPECT_NE(refused.log().find("10.0.0.0/99"), std::string::npos) << refused.log();

  // From the environment: a 1 KiB quota refuses a 2 KiB file; the token reads /metrics.
  setenv("TAMSEL_SERVER_RELAY_QUOTA_BYTES", "1K", 1);
  setenv("TAMSEL_SERVER_METRICS_TOKEN", "painel-123", 1);
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", dir.path()});
  unsetenv("TAMSEL_SERVER_RELAY_QUOTA_BYTES");
  unsetenv("TAMSEL_SERVER_METRICS_TOKEN");
  std::uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  HttpResult opened = postJSON(base + "/api/relay/session", "{}");
  std::string link = json::parse(opened.body).value("url", "");
  // The link is cut at "/r/" and joined to base, so the upload goes to the listening port whatever
  // address the link names.
  std::string url = base + link.substr(link.find("/r/"));
  auto send = [&](std::size_t size) {
    return fetch({"POST",
                  url + "/upload?name=a.pdf",
                  {{"Content-Type", "application/pdf"}},
                  std::string(size, 'p')})
        .status;
  };
  // 2048 bytes exceed the 1K (1024-byte) quota and get 503. 1000 bytes fit and get 200.
  EXPECT_EQ(send(2048), 503);
  EXPECT_EQ(send(1000), 200);
  EXPECT_EQ(get(base + "/metrics").status, 404);
  HttpResult metrics = get(base + "/metrics", {{"Authorization", "Bearer painel-123"}});
  EXPECT_EQ(metrics.status, 200);
  // The gauge must show exactly the 1000 bytes of the accepted upload; the refused 2048 bytes add
  // nothing to it.
  EXPECT_NE(metrics.body.find("\ntamsel_relay_held_bytes 1000\n"), std::string::npos)
      << metrics.body;
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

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
  // Each of the 20 uploads announces 200000 bytes but sends only the first 100000, leaving its
  // request unfinished.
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
  // The wait is up to 6000 × 10 ms = 60 s, until all 20 uploads have a file under relay-files,
  // i.e. every handler is already storing.
  for (int i = 0; i < 6000 && storing() < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(storing(), 20);
  kill(server.pid(), SIGTERM);
  // The second halves are sent only after the stopping event, so every upload is completed while
  // shutdown is already under way.
  ASSERT_NE(server.waitForLine("\"event\":\"stopping\""), "");
  for (auto& phone : phones) EXPECT_TRUE(phone->send(body.substr(body.size() / 2)));
  for (std::size_t i = 0; i < phones.size(); ++i) {
    // Each phone must get a full answer starting with "HTTP/1.1 200" before the process's exit is
    // awaited below.
    std::string answer = phones[i]->receiveAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "phone " << i << ": " << answer;
  }
  EXPECT_EQ(server.waitExit(), 0) << server.log();
}

// With only 64 descriptors, 300 connections that never send a request do not lock anyone out:
// the oldest idle ones give way, and the service says so in its log once.
TEST(ServerProgramTest, ALowDescriptorLimitFilledWithIdleConnectionsStillServes) {
  TempDir dir;
  // prlimit caps open descriptors at 64 for the server it starts. The 300 connections below are
  // far more than that.
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", dir.path()},
                       {"prlimit", "--nofile=64"});
  std::uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.log();
  std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(port));
  // Three health requests in a row must all succeed while the 300 connections stay open and
  // silent.
  for (int round = 0; round < 3; ++round) {
    HttpResult r = get(health);
    EXPECT_EQ(r.status, 200) << r.error << "\n" << server.log();
  }
  std::string line = server.waitForLine("\"event\":\"http\"");
  // The first log line with the http event must mention "limite"; that is how the test tells the
  // service reported the limit.
  EXPECT_NE(line.find("limite"), std::string::npos) << server.log();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

TEST(ServerProgramTest, ConfigurationComesFromFlagsElseEnvironment) {
  TempDir dir;
  // The data folder and public URL come only from the environment in this case, since the
  // arguments name neither.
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
  // SIGINT is expected to end the service cleanly with 0, as SIGTERM does in the other tests.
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
    // Each case gets a fresh data folder, so the same e-mail can sign up again in each case.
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
    // All headers are scanned, and the last one starting with "tamsel_sessao=" is the cookie
    // checked below.
    for (const auto& [name, value] : made.headers) {
      if (value.rfind("tamsel_sessao=", 0) == 0) cookie = value;
    }
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    // The Secure attribute must appear exactly when the case expects it: by default, and not with
    // the flag or the variable set to "1".
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
}

// The blanket --trust-proxy is gone: a service started with it would count every client as
// its proxy, so it refuses to start and names the option that replaced it.
TEST(ServerProgramTest, TheOldTrustProxyOptionAndBadProxiesStopTheStart) {
  TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{"--trust-proxy"},
                                        {"--trust-proxy=1"},
                                        {"--trusted-proxy", "10.0.0.0/33"},
                                        {"--trusted-proxy", "proxy.local"}}) {
    // The data folder and listen address are added in front, so only the proxy option decides
    // whether the start fails.
    args.insert(args.begin(), {"--data", dir.path(), "--listen", "127.0.0.1:0"});
    auto [status, out] = runCommand(args);
    // Every case is expected to exit with 2 and name --trusted-proxy. The cases are the bare old
    // option, its "=1" form, a /33 prefix beyond IPv4's 32 bits, and a host name.
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("--trusted-proxy"), std::string::npos) << out;
  }
  setenv("TAMSEL_SERVER_TRUST_PROXY", "1", 1);
  auto [status, out] = runCommand({"--data", dir.path(), "--listen", "127.0.0.1:0"});
  unsetenv("TAMSEL_SERVER_TRUST_PROXY");
  EXPECT_EQ(status, 2) << out;
  // When the old setting comes from the environment, the message must name the environment
  // variable that replaced it.
  EXPECT_NE(out.find("TAMSEL_SERVER_TRUSTED_PROXY"), std::string::npos) << out;
}

// Proxies named on the command line and in the environment are both trusted.
TEST(ServerProgramTest, TrustedProxiesComeFromFlagsAndEnvironment) {
  TempDir dir;
  setenv("TAMSEL_SERVER_TRUSTED_PROXY", "192.0.2.1, 127.0.0.0/8", 1);
  ServerProcess server(
      {"--listen", "127.0.0.1:0", "--data", dir.path(), "--trusted-proxy", "2001:db8::/32"});
  unsetenv("TAMSEL_SERVER_TRUSTED_PROXY");
  ASSERT_NE(server.port(), 0) << server.log();
  HttpResult health = get("http://127.0.0.1:" + std::to_string(server.port()) + "/health",
                          {{"X-Forwarded-For", "198.51.100.7"}});
  EXPECT_EQ(health.status, 200);
  std::string line = server.waitForLine("\"path\":\"/health\"");
  EXPECT_NE(line.find("\"client\":\"198.51.100.7\""), std::string::npos) << line;
  EXPECT_EQ(server.stop(SIGTERM), 0);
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
  // shop-add prints the new shop's identifier. Once trimmed, it is passed straight to the
  // following commands.
  shop = trimmed(shop);
  auto [vStatus, code] = with({"voucher-add", shop, "2500"});
  ASSERT_EQ(vStatus, 0) << code;
  // A voucher code is two groups of five characters. The letters I, L and O and the digits 0 and 1
  // are not in the allowed set.
  EXPECT_TRUE(std::regex_match(trimmed(code), std::regex("[A-HJKMNP-Z2-9]{5}-[A-HJKMNP-Z2-9]{5}")))
      << code;
  EXPECT_EQ(with({"voucher-balance", shop, trimmed(code)}),
            std::make_pair(0, std::string("2500\n")));
  // This store code has never synced, so setting is expected to fail with 1. An unknown command
  // below gives 2.
  EXPECT_EQ(with({"setting", "AEBA-GBAF", "maxItems", "5"}).first, 1);  // not registered yet
  EXPECT_EQ(with({"pair", shop, "AEBA-GBAF", "ABC-DEF"}).first, 1);
  EXPECT_EQ(with({"no-such-command"}).first, 2);
}

// A job field of the wrong type from a kiosk is kept as absent: every reader of the shop's
// jobs (the vendor's command, the owner's pages, the kiosk's own routes) keeps working.
TEST(ServerProgramTest, AJobFieldOfTheWrongTypeLeavesEveryReaderWorking) {
  TempDir dir;
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", dir.path(), "--insecure-cookies"});
  std::uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string store = "AEBA-GBAF";
  const std::string secret = "kiosk-secret-0123456789abcdef";
  // Each call sends a single job with the given id and paidWithPix value, for the same store and
  // secret.
  auto syncWith = [&](const std::string& id, json paidWithPix) {
    json job = {{"id", id},
                {"printedAt", "2026-12-15T10:00:00.000Z"},
                {"items", 1},
                {"pages", 2},
                {"copies", 1},
                {"totalPages", 2},
                {"amountCents", 0},
                {"paidWithPix", paidWithPix},
                {"pixPaymentId", nullptr},
                {"success", false}};
    // amountCents is overwritten after the object is built, so the job carries 300, the amount
    // checked in the jobs listing.
    job["amountCents"] = 300;
    // No "paymentMethod": readers then look at "paidWithPix".
    job["paymentId"] = "pay-" + id;
    json body = {{"storeCode", store},        {"secret", secret},         {"platform", "Windows"},
                 {"appVersion", "1.0.0"},     {"config", json::object()}, {"configVersion", 0},
                 {"jobs", json::array({job})}};
    return postJSON(base + "/api/kiosk/sync", body.dump()).status;
  };
  // The string "x" where paidWithPix is expected is the wrong-typed field this test is about.
  ASSERT_EQ(syncWith("odd-1", "x"), 200);

  OwnerClient owner(base);
  ASSERT_EQ(owner.signUp("ana@example.com", "segredo-forte-1").status, 303);
  std::string shop = owner.shopPath();
  ASSERT_EQ(shop.rfind("/lojas/", 0), 0u) << shop;
  ASSERT_EQ(owner.get(shop).status, 200);  // the page whose form pairs
  ASSERT_EQ(
      owner.post(shop + "/parear", {{"loja", store}, {"pareamento", pairingCode(secret)}}).status,
      303);
  // substr(7) removes the seven characters of "/lojas/", leaving the shop identifier the jobs
  // command takes.
  auto [listed, jobs] = runCommand({"--data", dir.path(), "jobs", shop.substr(7)});
  ASSERT_EQ(listed, 0) << jobs;
  json line = json::parse(trimmed(jobs), nullptr, false);
  EXPECT_EQ(line.value("id", ""), "odd-1") << jobs;
  // The wrong-typed field is stored as absent, while the job's other fields, such as amountCents,
  // are kept.
  EXPECT_FALSE(line.contains("paidWithPix")) << jobs;
  EXPECT_EQ(line.value("amountCents", 0), 300) << jobs;
  for (const std::string& page : {shop + "/trabalhos", shop + "/trabalhos.csv",
                                  shop + "/trabalhos?resultado=devolver", shop + "/vouchers"}) {
    HttpResult r = owner.get(page);
    EXPECT_EQ(r.status, 200) << page << " " << r.body;
  }
  EXPECT_NE(owner.get(shop + "/trabalhos.csv").body.find("odd-1"), std::string::npos);
  // The kiosk's routes go on: a later sync and a voucher redemption.
  EXPECT_EQ(syncWith("odd-2", true), 200);
  auto [made, code] = runCommand({"--data", dir.path(), "voucher-add", shop.substr(7), "1000"});
  ASSERT_EQ(made, 0) << code;
  json redeemed = json::parse(postJSON(base + "/api/kiosk/voucher", json{{"action", "redeem"},
                                                                         {"code", trimmed(code)},
                                                                         {"amountCents", 300},
                                                                         {"ref", "ref-1"},
                                                                         {"storeCode", store},
                                                                         {"secret", secret}}
                                                                        .dump())
                                  .body,
                              nullptr, false);
  // A 1000-cent voucher redeemed for 300 leaves 700.
  EXPECT_EQ(redeemed.value("balanceCents", -1), 700) << redeemed;
  // No request during the test may have been answered with 500, including the owner pages above.
  EXPECT_EQ(server.log().find("\"status\":500"), std::string::npos) << server.log();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ServerProgramTest, TwoServicesOnOnePostgresServeOneRelaySession) {
  TestDatabase database(Backend::postgres);
  ASSERT_EQ(database.error(), "");
  TempDir dirA;
  TempDir dirB;
  // Each process has its own data folder, so the folder lock does not stop the second. Both share
  // one database.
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
  // The body is 3 MiB plus 5 bytes of filler after a 9-byte "%PDF-1.4 " prefix, sent to the
  // service that did not open the session.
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
  // The file is listed and fetched through the service that opened the session, yet it was
  // uploaded through the other one. It must match byte for byte.
  EXPECT_TRUE(fromA.body == pdf);
  EXPECT_EQ(fromA.header("Content-Type"), "application/pdf");
  HttpResult fromB = get(baseB + "/api/relay/session/" + code + "/file?p=" + p, bearer);
  EXPECT_TRUE(fromB.body == pdf);
  // Ended on one, gone on the other.
  EXPECT_EQ(fetch({"DELETE", baseB + "/api/relay/session/" + code, bearer, std::nullopt}).status,
            200);
  // After the session is ended through B, A must answer 404 for its files.
  EXPECT_EQ(get(baseA + "/api/relay/session/" + code + "/files", bearer).status, 404);
  EXPECT_EQ(a.stop(SIGTERM), 0);
  EXPECT_EQ(b.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tamsel::test
