// The update of the real Linux kiosk program, end to end: packages of this tree made by the
// packaging script (1.0.0 and 1.0.1 are the kiosk's own objects linked with another version
// unit and the TEST release key), the 1.0.0 started through the packed launcher, a real
// tamsel-server program on SQLite offering each release, and between them a proxy that cuts one
// download and changes a byte of another, as a bad line does. Every program and the proxy listen
// on a port the system chooses (the kiosk's is read from its start-up log line).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "database.h"
#include "support/temp_dir.h"
#include "support/test_http.h"

extern char** environ;

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

const std::string kSigningKey = TAMSEL_TEST_DATA_DIR "/update/TEST-ONLY-update-signing-key.pem";

// Returns true once `done` holds, polling for up to `limit` (the programs start slowly on a
// loaded machine).
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Runs `command` in the shell; returns its exit status (its output goes to `output`).
int run(const std::string& command, const std::string& output) {
  int status = std::system((command + " >>" + output + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program started in a process group of its own, its output appended to a file. The whole
// group (a launcher and the kiosk it started) is killed when the object goes, a failed test
// included.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& output) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("LOCALAPPDATA=", 0) && v.rfind("APPDATA=", 0) && v.rfind("TAMSEL_", 0)) {
        vars.push_back(v);
      }
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    EXPECT_EQ(posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Returns true while the program has not ended.
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!ended_) waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  bool ended_ = false;
};

// The kiosk's internet: a loopback proxy in front of the service that passes every exchange,
// cuts the first release download after `cutAfter` bytes of its answer, changes one byte of a
// release's content while told to, and keeps the request heads of the release downloads.
class Proxy {
 public:
  explicit Proxy(std::size_t cutAfter) : cutAfter_(cutAfter) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptAll(); });
  }
  ~Proxy() {
    stopping_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& s : open_) {
        if (auto socket = s.lock()) ::shutdown(socket->native_handle(), SHUT_RDWR);
      }
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port()}, ec);
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : connections_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void setUpstream(std::uint16_t port) { upstream_ = port; }
  void alterReleases(bool on) { alter_ = on; }
  int cuts() const { return cuts_; }
  std::vector<std::string> releaseRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    return releaseRequests_;
  }

 private:
  using Socket = std::shared_ptr<tcp::socket>;

  void acceptAll() {
    for (;;) {
      Socket client = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*client, ec);
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(client);
      connections_.emplace_back([this, client] { serve(client); });
    }
  }

  Socket connectUpstream() {
    Socket upstream = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    upstream->connect({boost::asio::ip::make_address_v4("127.0.0.1"), upstream_}, ec);
    if (ec) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    open_.push_back(upstream);
    return upstream;
  }

  void serve(const Socket& client) {
    boost::system::error_code ec;
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      std::size_t n = client->read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      head.append(buf, n);
    }
    std::string requestLine = head.substr(0, head.find("\r\n"));
    bool release = requestLine.find(" /api/kiosk/release/") != std::string::npos;
    std::size_t limit = SIZE_MAX;
    bool alter = release && alter_;
    if (release) {
      std::lock_guard<std::mutex> lock(mu_);
      releaseRequests_.push_back(head.substr(0, head.find("\r\n\r\n") + 4));
      if (releaseRequests_.size() == 1) limit = cutAfter_;
    }
    Socket upstream = connectUpstream();
    if (!upstream) return;
    boost::asio::write(*upstream, boost::asio::buffer(head), ec);
    // The rest of the request (a sync's body) as it comes.
    std::thread requests([&] {
      boost::system::error_code e;
      char b[65536];
      for (;;) {
        std::size_t n = client->read_some(boost::asio::buffer(b), e);
        if (e) break;
        boost::asio::write(*upstream, boost::asio::buffer(b, n), e);
        if (e) break;
      }
      ::shutdown(upstream->native_handle(), SHUT_WR);
    });
    passAnswer(*upstream, *client, limit, alter);
    ::shutdown(client->native_handle(), SHUT_RDWR);
    ::shutdown(upstream->native_handle(), SHUT_RDWR);
    requests.join();
  }

  // Copies the answer from `upstream` to `client`: `limit` bytes at most (then the cut), with
  // the 1000th byte of the body changed when `alter`.
  void passAnswer(tcp::socket& upstream, tcp::socket& client, std::size_t limit, bool alter) {
    boost::system::error_code ec;
    char buf[65536];
    std::size_t sent = 0;
    std::string answerHead;
    std::size_t bodyStart = SIZE_MAX;
    while (sent < limit) {
      std::size_t n = upstream.read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      if (bodyStart == SIZE_MAX) {
        answerHead.append(buf, n);
        std::size_t end = answerHead.find("\r\n\r\n");
        if (end != std::string::npos) bodyStart = end + 4;
      }
      std::size_t target = bodyStart == SIZE_MAX ? SIZE_MAX : bodyStart + 1000;
      if (alter && target >= sent && target < sent + n) buf[target - sent] ^= 0x5a;
      std::size_t take = std::min(n, limit - sent);
      boost::asio::write(client, boost::asio::buffer(buf, take), ec);
      if (ec) return;
      sent += take;
    }
    ++cuts_;
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::size_t cutAfter_;
  std::atomic<std::uint16_t> upstream_{0};
  std::atomic<bool> alter_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> cuts_{0};
  std::mutex mu_;
  std::vector<std::weak_ptr<tcp::socket>> open_;
  std::vector<std::thread> connections_;
  std::vector<std::string> releaseRequests_;
  std::thread thread_;
};

// The tamsel-server program on a port the system chooses, with its SQLite database in `data`,
// telling kiosks to reach it at `publicURL`.
class ServerProgram {
 public:
  ServerProgram(const std::string& data, const std::string& publicURL)
      : data_(data),
        log_(data + "/server.log"),
        child_({TAMSEL_SERVER_EXE, "--listen", "127.0.0.1:0", "--data", data, "--public-url",
                publicURL, "--convert-processes", "0"},
               {}, log_) {}

  // Returns the port it listens on once it says so, else 0.
  std::uint16_t port() {
    std::smatch m;
    std::string text;
    waitFor([&] {
      text = readFile(log_);
      return std::regex_search(text, m, std::regex(R"re("address":"127\.0\.0\.1:(\d+)")re"));
    });
    return m.size() > 1 ? std::uint16_t(std::stoi(m[1].str())) : 0;
  }

  // Publishes the release `file` of `version` for Linux, signed by `key`, to every kiosk.
  void publish(const std::string& version, const std::string& file, const std::string& key) {
    std::string out = data_ + "/commands.log";
    ASSERT_EQ(run("openssl dgst -sha256 -sign " + key + " -out " + file + ".sig " + file, out), 0)
        << readFile(out);
    std::string server = std::string(TAMSEL_SERVER_EXE) + " --data " + data_;
    ASSERT_EQ(run(server + " release-add Linux " + version + " " + file + " " + file + ".sig", out),
              0)
        << readFile(out);
    ASSERT_EQ(run(server + " release-rollout Linux " + version + " 100", out), 0) << readFile(out);
  }

  // Returns the version and the update error the kiosk reported at its last sync ("" before
  // any).
  std::pair<std::string, std::string> kioskReport() {
    server::OpenResult opened =
        server::openDatabase("sqlite://" + data_ + "/tamsel-server.sqlite", 1);
    if (!opened.error.empty()) return {};
    server::Database::Lease conn = opened.database->lease();
    server::SqlResult r = conn->run("SELECT app_version, update_error FROM kiosks", {});
    if (!r.ok() || r.rows.size() != 1) return {};
    return {r.rows[0].text(0), r.rows[0].text(1)};
  }

  std::string log() { return readFile(log_); }

 private:
  std::string data_;
  std::string log_;
  Child child_;
};

// Makes a release archive of `program` with the packaging script. Returns its path.
std::string package(const TempDir& dir, const std::string& name, const std::string& program) {
  std::string out = dir.file(name);
  std::string script = TAMSEL_SOURCE_DIR "/scripts/package-linux.sh";
  EXPECT_EQ(run("sh " + script + " " + TAMSEL_BUILD_DIR + " " + out + " " + program,
                dir.file("package.log")),
            0)
      << readFile(dir.file("package.log"));
  return out;
}

// The kiosk as its screen reaches it, whichever version serves now.
class KioskScreen {
 public:
  explicit KioskScreen(std::string data) : data_(std::move(data)) {}

  // Returns the page address the last kiosk started names in its log line, or "".
  std::string page() {
    std::string text = log();
    std::regex started(R"(Dorvela \S+ em (http://127\.0\.0\.1:\d+)\n)");
    std::string last;
    for (std::sregex_iterator it(text.begin(), text.end(), started), end; it != end; ++it) {
      last = (*it)[1].str() + "/";
    }
    return last;
  }

  // Returns the kiosk key of the page served now, or "".
  std::string key() {
    test::HttpResult page = test::get(this->page());
    std::smatch m;
    std::regex_search(page.body, m,
                      std::regex("name=\"tamsel-key\" content=\"([A-Za-z0-9_-]{32})\""));
    return m.size() > 1 ? m[1].str() : "";
  }

  test::HttpResult call(const std::string& path, const std::string& body,
                        const std::string& contentType = "application/json") {
    test::HttpCall c;
    c.method = "POST";
    c.url = page() + path;
    c.headers = {{"X-Kiosk-Key", key()}, {"Content-Type", contentType}};
    c.body = body;
    return test::fetch(c);
  }

  // Returns the version the kiosk serving now says it is, or "".
  std::string version() {
    test::HttpResult r = test::get(page() + "api/state", {{"X-Kiosk-Key", key()}});
    nlohmann::json state = nlohmann::json::parse(r.body, nullptr, false);
    return state.is_object() && state["version"].is_string() ? state["version"].get<std::string>()
                                                             : "";
  }

  // A print report: the kiosk records the job and syncs at once.
  bool syncNow() {
    return call("api/print/done", R"({"success":true,"items":1,"pages":1,"copies":1})").status ==
           200;
  }

  bool logged(const std::string& text) {
    return readFile(data_ + "/tamsel.log").find(text) != std::string::npos;
  }
  std::string log() { return readFile(data_ + "/tamsel.log"); }

  // Where <data>/current points ("" when there is no link).
  std::string current() {
    std::error_code ec;
    fs::path target = fs::read_symlink(data_ + "/current", ec);
    return ec ? "" : target.string();
  }

 private:
  std::string data_;
};

// Returns true once `done` holds, making the kiosk sync every 3 s meanwhile (its own syncs come
// every half hour), for up to two minutes.
bool waitSyncing(KioskScreen& kiosk, const std::function<bool()>& done) {
  auto nextSync = std::chrono::steady_clock::now();
  return waitFor([&] {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= nextSync) {
      kiosk.syncNow();  // whichever version serves; none while the kiosk restarts
      nextSync = std::chrono::steady_clock::now() + 3s;
    }
    return false;
  });
}

// Returns the names in `dir`, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdateProgramTest, TheKioskUpdatesItselfBetweenVisitsRefusesBadReleasesAndUndoesABrokenOne) {
  TempDir dir;
  std::string data = dir.file("home/Tamsel");
  fs::create_directories(data);
  fs::create_directories(dir.file("servidor"));

  // The releases: packages of this tree, and a build that exits at start.
  std::string v100 = package(dir, "tamsel-1.0.0-linux.tar.gz", TAMSEL_KIOSK_1_0_0);
  std::string v101 = package(dir, "tamsel-1.0.1-linux.tar.gz", TAMSEL_KIOSK_1_0_1);
  writeFile(dir.file("broken"), "#!/bin/sh\nexit 3\n");
  fs::permissions(dir.file("broken"), fs::perms::owner_all);
  std::string v102 = package(dir, "tamsel-1.0.2-linux.tar.gz", dir.file("broken"));
  std::string v103 = package(dir, "tamsel-1.0.3-linux.tar.gz", dir.file("broken"));
  std::string v104 = package(dir, "tamsel-1.0.4-linux.tar.gz", dir.file("broken"));
  std::string otherKey = dir.file("other.pem");
  ASSERT_EQ(run("openssl ecparam -name prime256v1 -genkey -noout -out " + otherKey,
                dir.file("package.log")),
            0);
  std::uintmax_t size101 = fs::file_size(v101);
  const std::size_t cutAfter = 400000;
  ASSERT_GT(size101, 2 * cutAfter) << "the cut must fall in the middle of the download";

  Proxy proxy(cutAfter);
  ServerProgram server(dir.file("servidor"), proxy.base());
  std::uint16_t serverPort = server.port();
  ASSERT_NE(serverPort, 0) << server.log();
  proxy.setUpstream(serverPort);
  ASSERT_NO_FATAL_FAILURE(server.publish("1.0.1", v101, kSigningKey));

  // The kiosk as a Linux shop installs it: the 1.0.0 package unpacked, started by its launcher.
  std::string install = dir.file("instalado");
  fs::create_directories(install);
  ASSERT_EQ(run("tar -xzf " + v100 + " -C " + install, dir.file("package.log")), 0);
  std::vector<std::string> env = {
      "LOCALAPPDATA=" + dir.file("home"), "TAMSEL_NO_BROWSER=1",
      "TAMSEL_SERVER=" + proxy.base(),    "TAMSEL_UPDATE_IDLE_SECONDS=0",
      "TAMSEL_LAUNCHER_PAUSE=0",          "TAMSEL_TEST_API_PORT=0"};
  Child launcher({"/bin/sh", install + "/tamsel-launcher.sh", data}, env, dir.file("kiosk.out"));
  KioskScreen kiosk(data);
  ASSERT_TRUE(waitFor([&] { return kiosk.version() == "1.0.0"; }))
      << kiosk.log() << readFile(dir.file("kiosk.out"));

  // A customer's visit is open: a photo picked on the kiosk.
  test::HttpResult added = kiosk.call("api/local/add?name=foto.jpg",
                                      std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + "rest",
                                      "application/octet-stream");
  ASSERT_EQ(added.status, 200) << added.body;

  // The first sync offers 1.0.1; its download is cut midway and kept.
  ASSERT_TRUE(waitFor([&] { return kiosk.logged("update 1.0.1 download: "); })) << kiosk.log();
  EXPECT_EQ(proxy.cuts(), 1);
  std::string part = data + "/updates/1.0.1.part";
  std::uintmax_t kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, cutAfter);
  EXPECT_TRUE(readFile(part) == readFile(v101).substr(0, kept));

  // The next sync offers it again: the download goes on from where it stopped, verifies, and
  // waits for the visit to end.
  ASSERT_TRUE(waitSyncing(kiosk, [&] {
    return kiosk.logged("update 1.0.1 waits until the kiosk is free");
  })) << kiosk.log();
  std::vector<std::string> requests = proxy.releaseRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("Range:"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("Range: bytes=" + std::to_string(kept) + "-\r\n"), std::string::npos)
      << requests[1];
  EXPECT_TRUE(readFile(data + "/updates/1.0.1.release") == readFile(v101));
  EXPECT_EQ(kiosk.current(), "");
  EXPECT_EQ(kiosk.version(), "1.0.0");

  // The visit ends: the kiosk switches to 1.0.1, which syncs, reports itself and is confirmed.
  ASSERT_EQ(kiosk.call("api/reset", "{}").status, 200);
  ASSERT_TRUE(waitFor([&] { return server.kioskReport().first == "1.0.1"; }))
      << kiosk.log() << server.log();
  EXPECT_EQ(kiosk.current(), "versions/1.0.1");
  EXPECT_TRUE(waitFor([&] { return kiosk.version() == "1.0.1"; })) << kiosk.log();
  EXPECT_TRUE(waitFor([&] { return !fs::exists(data + "/updates/trial"); })) << kiosk.log();
  EXPECT_EQ(server.kioskReport().second, "");
  EXPECT_EQ(namesIn(data + "/versions"), std::vector<std::string>{"1.0.1"});
  EXPECT_FALSE(fs::exists(data + "/updates/1.0.1.release"));
  EXPECT_FALSE(fs::exists(part));

  // Each bad release in turn: offered at a sync, refused or undone, and reported at a later
  // one; the kiosk goes on as 1.0.1.
  struct Bad {
    std::string version, file, key;
    bool altered;
    std::string reported;
  };
  for (const Bad& bad : {
           Bad{"1.0.2", v102, kSigningKey, false,
               "Atualização 1.0.2 não iniciou e foi desfeita; voltou à versão anterior"},
           Bad{"1.0.3", v103, otherKey, false, "Atualização 1.0.3 recusada: assinatura inválida"},
           Bad{"1.0.4", v104, kSigningKey, true,
               "Atualização 1.0.4 recusada: SHA-256 diferente do anunciado"},
       }) {
    SCOPED_TRACE(bad.version);
    proxy.alterReleases(bad.altered);
    ASSERT_NO_FATAL_FAILURE(server.publish(bad.version, bad.file, bad.key));
    ASSERT_TRUE(waitSyncing(kiosk, [&] { return server.kioskReport().second == bad.reported; }))
        << server.kioskReport().second << "\n"
        << kiosk.log();
    EXPECT_EQ(server.kioskReport().first, "1.0.1");
    EXPECT_EQ(kiosk.current(), "versions/1.0.1");
    EXPECT_TRUE(waitFor([&] { return kiosk.version() == "1.0.1"; }));
    EXPECT_FALSE(fs::exists(data + "/updates/" + bad.version + ".part"));
    EXPECT_FALSE(fs::exists(data + "/updates/" + bad.version + ".release"));
  }
  EXPECT_TRUE(launcher.running());
}

}  // namespace
}  // namespace tamsel::test
