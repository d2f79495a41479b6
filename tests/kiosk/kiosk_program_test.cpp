// The real `tamsel` program on the real port 47800 (CTest runs these one at a time).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_types.h"
#include "state.h"
#include "support/office_files.h"
#include "support/temp_dir.h"
#include "support/test_http.h"
#include "support/upload_client.h"

// Declared so spawn() can copy this test's environment and ServerProgram can pass it on unchanged.
extern char** environ;

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;

// Every request URL is built from this base by appending a path without its leading slash.
const std::string kPage = "http://127.0.0.1:47800/";

// A started copy of the program with its own environment.
class Program {
 public:
  // The constructor starts the process at once; the destructor kills it with SIGKILL, so a kiosk
  // that has not exited is always ended without any clean shutdown.
  Program(std::vector<std::string> env) : env_(std::move(env)) { spawn(); }
  ~Program() { kill(); }

  // Waits up to `limit` for the process to end; returns its exit status, or -1 if it runs on.
  int waitExit(std::chrono::milliseconds limit = 10000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    // With pid_ already 0 (reaped or killed), this returns -1 straight away; waitExit(0ms) polls
    // exactly once.
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        // Status like a shell's: the exit code, or 128 plus the signal, so a SIGKILL reads as 137;
        // pid_ is cleared because the child is now reaped.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Lowers the program's limit of open descriptors to `n`.
  bool limitDescriptors(rlim_t n) {
    // Both soft and hard limits are set to n, so the program cannot raise its own limit back;
    // false when no process is running or prlimit fails.
    rlimit limit{n, n};
    return pid_ > 0 && ::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) == 0;
  }

  // Returns true while the process has not ended.
  bool running() {
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child is still alive.
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Blocking waitpid reaps the killed child; zeroing pid_ makes a second kill() and the
    // destructor do nothing.
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  std::string stderrText() { return readFile(stderrPath()); }

  // Returns the page once this program serves it, or "" after a minute (a loaded sanitizer run
  // starts slowly). A start that ended because the port was still taken (an earlier test's
  // connection in TIME_WAIT) is made again meanwhile.
  std::string page() {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto r = test::get(kPage);
      if (r.status == 200) return r.body;
      // Only an ended process is inspected; one still starting just gets another poll after 20 ms.
      if (int status = waitExit(0ms); status >= 0) {
        // A respawn happens only for exit status 0 whose log ends with the listen tcp line; any
        // other ending means the start failed, and "" is returned.
        if (status != 0 || !std::regex_search(logText(), std::regex("aberto: listen tcp .*\n$")))
          return "";
        std::this_thread::sleep_for(1s);
        spawn();
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  // Returns the program's log in the data folder its environment names.
  std::string logText() {
    for (const std::string& v : env_) {
      // 13 is the length of "LOCALAPPDATA=", so substr(13) is the folder the variable names.
      if (v.rfind("LOCALAPPDATA=", 0) == 0) return readFile(v.substr(13) + "/Tamsel/tamsel.log");
    }
    return "";
  }

 private:
  void spawn() {
    const char* exe = std::getenv("TAMSEL_EXE");
    EXPECT_NE(exe, nullptr) << "TAMSEL_EXE names the program under test";
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      // rfind(prefix, 0) is nonzero when v does not start with prefix, so a variable is kept only
      // if it starts with none of the three; "TAMSEL_EXE=/x" gives 0 and is dropped, leaving env_
      // as the only source of these settings.
      if (v.rfind("LOCALAPPDATA=", 0) && v.rfind("APPDATA=", 0) && v.rfind("TAMSEL_", 0))
        vars.push_back(v);
    }
    vars.insert(vars.end(), env_.begin(), env_.end());
    std::vector<char*> envp;
    // The pointers point into `vars`, which is not changed again before posix_spawn reads them.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 is redirected to a file truncated at each spawn, so stderrText shows only the
    // latest start's output.
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A respawn from page() overwrites pid_ with the new child's id.
    EXPECT_EQ(posix_spawn(&pid_, exe, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  std::string stderrPath() { return (std::filesystem::path(output_.path()) / "stderr").string(); }
  std::vector<std::string> env_;
  // Declared before pid_ and initialized before the constructor body calls spawn(), which needs
  // its path.
  TempDir output_;
  pid_t pid_ = 0;
};

std::string keyOf(const std::string& page) {
  std::smatch m;
  // The key is exactly 32 characters from the URL-safe set; a page without it gives "", which
  // tests treat as not serving.
  std::regex_search(page, m, std::regex("name=\"tamsel-key\" content=\"([A-Za-z0-9_-]{32})\""));
  return m.size() > 1 ? m[1].str() : "";
}

// The environment of a kiosk in data folder home/Tamsel whose syncs fail at once.
std::vector<std::string> kioskEnv(const TempDir& home) {
  return {"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1", "TAMSEL_SERVER=http://127.0.0.1:1"};
}

// The identity of a file's current version: its inode and modification time.
struct FileStamp {
  ino_t inode = 0;
  // -1 marks a failed stat. A rename onto the path changes the inode and an in-place write changes
  // the mtime, so equal stamps mean the file was not rewritten.
  long long mtimeNs = -1;
  bool operator==(const FileStamp& o) const { return inode == o.inode && mtimeNs == o.mtimeNs; }
};

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds are combined into one count: 2 s and 5 ns give 2000000005.
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// Returns the names in `dir` that begin with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  // directory_iterator throws if dir does not exist.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Sends one successful print report of one page with `key`.
test::HttpResult reportPrint(const std::string& key) {
  // The kill test counts only answers of exactly {"ok":true} as saved reports.
  return test::fetch({"POST",
                      kPage + "api/print/done",
                      {{"X-Kiosk-Key", key}, {"Content-Type", "application/json"}},
                      std::string(R"({"success":true,"items":1,"pages":1,"copies":1})")});
}

TEST(KioskProgramTest, StartsServesLogsAndEmptiesTheJobsFolder) {
  TempDir home;
  std::string dir = home.file("Tamsel");
  // A leftover subfolder and file in the jobs folder must both be gone once the kiosk serves,
  // while the folder itself remains.
  std::filesystem::create_directories(dir + "/arquivos/old");
  test::writeFile(dir + "/arquivos/leftover", "earlier visit");
  Program kiosk({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1"});
  std::string page = kiosk.page();
  ASSERT_NE(keyOf(page), "") << page << kiosk.stderrText() << readFile(dir + "/tamsel.log");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/arquivos"));
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/arquivos"));
  std::string state = readFile(dir + "/state.json");
  // state.json starts with the settings object at two-space indentation and ends without a
  // newline.
  EXPECT_EQ(state.rfind("{\n  \"settings\": {\n", 0), 0u) << state;
  EXPECT_NE(state.back(), '\n');
  // One line of the start (after those of starts that found the port still taken).
  std::string log = readFile(dir + "/tamsel.log");
  std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // regex_match covers the whole log: any number of listen tcp lines from retried starts, then
  // exactly one line announcing the version and address.
  EXPECT_TRUE(std::regex_match(
      log, std::regex("(" + stamp + "Dorvela já está aberto: listen tcp [^\n]*\n)*" + stamp +
                      R"(Dorvela 1\.0\.0 em http://127\.0\.0\.1:47800\n)")))
      << log;
  EXPECT_EQ(log.find(keyOf(page)), std::string::npos) << "the key never reaches the log";
}

TEST(KioskProgramTest, SecondInstanceLogsAndLeavesTheFirstAlone) {
  TempDir home;
  std::string dir = home.file("Tamsel");
  Program first(kioskEnv(home));
  std::string page = first.page();
  ASSERT_NE(page, "");
  test::writeFile(dir + "/arquivos/customer-file", "in use");
  std::string state = readFile(dir + "/state.json");
  FileStamp before = stampOf(dir + "/state.json");
  // Confirms stat succeeded, so the later comparison is not between two failed stamps.
  ASSERT_NE(before.mtimeNs, -1);

  Program second(kioskEnv(home));
  // A second start finding the lock held ends with status 0, not an error.
  EXPECT_EQ(second.waitExit(), 0);
  std::string log = readFile(dir + "/tamsel.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(
               R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Dorvela já está aberto: .*tamsel\.lock.*\n$)")))
      << log;
  // The stamp comparison catches a rewrite even with identical content, which the content check on
  // the next line cannot.
  EXPECT_EQ(stampOf(dir + "/state.json"), before) << "the second start never wrote state.json";
  EXPECT_EQ(readFile(dir + "/state.json"), state);
  EXPECT_EQ(readFile(dir + "/arquivos/customer-file"), "in use");
  // The same page means the first instance still serves with the same key.
  EXPECT_EQ(test::get(kPage).body, page) << "the first instance still serves with its key";
}

TEST(KioskProgramTest, AKilledKioskLeavesNoLockBehind) {
  TempDir home;
  std::string dir = home.file("Tamsel");
  Program first(kioskEnv(home));
  std::string firstKey = keyOf(first.page());
  ASSERT_NE(firstKey, "");
  first.kill();  // SIGKILL: no clean-up of any kind

  Program again(kioskEnv(home));
  std::string againKey = keyOf(again.page());
  ASSERT_NE(againKey, "") << again.stderrText();
  // A new start always makes a new key, and no lock complaint appears because the killed process's
  // lock no longer blocks.
  EXPECT_NE(againKey, firstKey);
  EXPECT_EQ(readFile(dir + "/tamsel.log").find("tamsel.lock"), std::string::npos)
      << "the lock of the ended kiosk was free";
}

TEST(KioskProgramTest, DamagedStateIsKeptAsideAndTheKioskStarts) {
  TempDir home;
  std::string dir = home.file("Tamsel");
  std::filesystem::create_directories(dir);
  // Valid JSON cut off inside a string by a NUL byte.
  const std::string damaged =
      std::string("{\n  \"settings\": {\n    \"kioskName\": \"Gr\xC3\xA1") + '\0' + "fica";
  test::writeFile(dir + "/state.json", damaged);
  Program kiosk(kioskEnv(home));
  ASSERT_NE(keyOf(kiosk.page()), "") << kiosk.stderrText();
  std::vector<std::string> kept = filesStartingWith(dir, "state.json.damaged-");
  ASSERT_EQ(kept.size(), 1u);
  // The kept copy's suffix is 8 digits, a dash, then 6 digits.
  EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(state\.json\.damaged-\d{8}-\d{6})")))
      << kept[0];
  EXPECT_EQ(readFile(dir + "/" + kept[0]), damaged) << "kept byte for byte";
  std::string log = readFile(dir + "/tamsel.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                                R"(state\.json danificado guardado como )" +
                                                kept[0] + "\n")))
      << log;
  State fresh;
  EXPECT_TRUE(decodeState(readFile(dir + "/state.json"), &fresh));
  // The kiosk started with a fresh state that decodes and has an 8-character store id.
  EXPECT_EQ(fresh.StoreID.size(), 8u);
}

TEST(KioskProgramTest, UnreadableStateEndsWithStatus1AndStaysUntouched) {
  TempDir home;
  std::string dir = home.file("Tamsel");
  // A directory named state.json exists but cannot be read as a file.
  std::filesystem::create_directories(dir + "/state.json");  // exists, yet cannot be read
  test::writeFile(dir + "/state.json/inside", "x");
  Program kiosk(kioskEnv(home));
  EXPECT_EQ(kiosk.waitExit(), 1);
  std::string log = readFile(dir + "/tamsel.log");
  // The whole log is a single timestamped line naming state.json.
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z]+ .*state\.json: .+\n)")))
      << log;
  EXPECT_NE(kiosk.stderrText().find("state.json"), std::string::npos) << kiosk.stderrText();
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/state.json"));
  EXPECT_EQ(readFile(dir + "/state.json/inside"), "x");
  // Nothing is moved aside or copied: this is a read failure, not damaged content.
  EXPECT_TRUE(filesStartingWith(dir, "state.json.").empty());
  EXPECT_NE(test::get(kPage).status, 200);
}

// Starts the kiosk again and again and kills it (SIGKILL) at a random moment: while it starts,
// or while print reports are being saved. state.json always parses, keeps the store's identity
// and holds every report the kiosk answered.
TEST(KioskProgramTest, KillsAtRandomMomentsNeverDamageTheState) {
  TempDir home;
  std::string dir = home.file("Tamsel");
  std::string storeId;
  {
    Program kiosk(kioskEnv(home));
    ASSERT_NE(kiosk.page(), "");
    State s;
    ASSERT_TRUE(decodeState(readFile(dir + "/state.json"), &s));
    storeId = s.StoreID;
  }
  // The seed is traced so a failing run can be repeated with the same kill timings.
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::size_t answered = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Program kiosk(kioskEnv(home));
    std::atomic<bool> stop{false};
    std::atomic<int> acked{0};
    // The reporter fetches the page until it finds a key, then sends reports non-stop, counting
    // only those answered ok.
    std::thread reporter([&] {
      std::string key;
      while (!stop && key.empty()) {
        key = keyOf(test::get(kPage).body);
        if (key.empty()) std::this_thread::sleep_for(5ms);
      }
      while (!stop) {
        test::HttpResult r = reportPrint(key);
        if (r.status == 200 && r.body == "{\"ok\":true}\n") ++acked;
      }
    });
    // Even rounds kill 0 to 299 ms after spawn, possibly before the kiosk serves, so a round may
    // have no acked reports; odd rounds kill within 100 ms after at least one ack.
    if (round % 2 == 0) {
      // Anywhere in start-up, or a little after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    } else {
      // Serving first (a start that found the port still taken is made again), then reports.
      EXPECT_NE(kiosk.page(), "") << kiosk.logText();
      auto limit = std::chrono::steady_clock::now() + 60s;
      while (acked == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_GT(acked, 0) << "the kiosk never answered a report\n" << kiosk.logText();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 100000));
    }
    // The kill comes before stop, so reports are still in flight at the moment the process dies.
    kiosk.kill();
    stop = true;
    reporter.join();
    answered += std::size_t(acked.load());

    State s;
    std::string text = readFile(dir + "/state.json");
    ASSERT_TRUE(decodeState(text, &s)) << text.substr(0, 200);
    EXPECT_EQ(s.StoreID, storeId);
    // Each answered report must be in the queue; the requirement stops at 2000 entries, so after
    // 2500 answers only 2000 are demanded.
    EXPECT_GE(s.Queue.size(), std::min<std::size_t>(answered, 2000))
        << "an answered report was lost";
    // Never having kept a damaged copy shows no kill left an unreadable state.json behind.
    EXPECT_TRUE(filesStartingWith(dir, "state.json.damaged-").empty());
  }
  // A clean start clears whatever temporary files the kills left.
  Program kiosk(kioskEnv(home));
  ASSERT_NE(kiosk.page(), "");
  // Leftover temporary state files are cleared by the clean start, not merely left alone.
  EXPECT_TRUE(filesStartingWith(dir, "state.json.tmp").empty());
  EXPECT_EQ(readFile(dir + "/tamsel.log").find("tamsel.lock"), std::string::npos)
      << "the lock of the ended kiosk was free";
}

TEST(KioskProgramTest, EveryStartMakesANewKey) {
  TempDir home;
  std::string first;
  {
    Program kiosk({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1"});
    // The first kiosk is killed when this scope ends, before the second starts on the same data
    // folder.
    first = keyOf(kiosk.page());
  }
  Program again({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1"});
  std::string second = keyOf(again.page());
  ASSERT_NE(first, "");
  ASSERT_NE(second, "");
  EXPECT_NE(first, second);
}

TEST(KioskProgramTest, QuitAnswersThenEndsWithStatus0AndRemovesTheFiles) {
  TempDir home;
  std::string dir = home.file("Tamsel");
  Program kiosk({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1"});
  std::string key = keyOf(kiosk.page());
  ASSERT_NE(key, "");
  // kPage minus its trailing slash plus a path that starts with one gives the full URL.
  auto api = [&](const std::string& path, const std::string& body) {
    return test::fetch({"POST",
                        kPage.substr(0, kPage.size() - 1) + path,
                        {{"X-Kiosk-Key", key}, {"Content-Type", "application/json"}},
                        body});
  };
  ASSERT_EQ(api("/api/admin/pin", R"({"pin":"730519","confirm":"730519"})").status, 200);
  test::HttpCall file{"POST",
                      kPage + "api/local/add?name=a.pdf",
                      {{"X-Kiosk-Key", key}, {"Content-Type", "application/pdf"}},
                      std::string("%PDF-1.4\n%%EOF\n")};
  // A file is added so the jobs folder is not empty before quitting.
  ASSERT_EQ(test::fetch(file).status, 200);
  ASSERT_FALSE(std::filesystem::is_empty(dir + "/arquivos"));
  test::HttpResult quit = api("/api/admin/quit", "{}");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  // Quit answers ok first, then the process ends with status 0 and its job files gone.
  EXPECT_EQ(kiosk.waitExit(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/arquivos"));
  EXPECT_NE(test::get(kPage).status, 200);
}

// Connections opened from the local addresses 127.0.1.1 onwards (`sources` of them in turn)
// and held open, as a laptop on the shop network could.
class Flood {
 public:
  Flood(std::uint16_t port, int count, int sources) {
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // Stops at the first failed socket, bind or connect, so size() tells how many connections
      // are really held; tests assert the full count.
      if (fd < 0) break;
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | std::uint32_t(1 + i % sources));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~Flood() {
    // Closing every socket on destruction ends the flood when its scope closes.
    for (int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// Polls `call` until it answers 200, for up to 30 s; returns the last answer.
template <typename Call>
test::HttpResult untilOk(Call call) {
  test::HttpResult r;
  // 300 tries 100 ms apart give about 30 s plus request time; the last answer is returned even if
  // it is not 200.
  for (int i = 0; i < 300; ++i) {
    r = call();
    if (r.status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

TEST(KioskProgramTest, FloodsPastTheDescriptorLimitLeaveTheKioskServing) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  // The soft limit is raised to at most 8192, capped by the hard limit, because two floods of 1200
  // sockets plus the test's own must fit.
  own.rlim_cur = std::min<rlim_t>(own.rlim_max, 8192);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_cur, 2600u) << "the test needs descriptors for its floods";
  TempDir home;
  Program kiosk({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1", "TAMSEL_LAN_IP=10.1.2.3",
                 "TAMSEL_RELAY_URL=http://127.0.0.1:9", "TAMSEL_SERVER=http://127.0.0.1:9"});
  // The kiosk gets only 256 descriptors, far fewer than a single flood's 1200 connections.
  ASSERT_TRUE(kiosk.limitDescriptors(256));
  std::string key = keyOf(kiosk.page());
  ASSERT_NE(key, "");
  auto api = [&](const std::string& path) {
    return test::fetch({"POST", kPage + path.substr(1), {{"X-Kiosk-Key", key}}, "{}"});
  };
  test::HttpResult opened = api("/api/upload/open");
  std::smatch m;
  // Captures the phone port and the /u/ session path from the local link.
  ASSERT_TRUE(std::regex_search(opened.body, m, std::regex(R"(http://10\.1\.2\.3:(\d+)(/u/\w+))")))
      << opened.body;
  // The link names the fake LAN address; the test reaches the same port and path over loopback.
  std::string phone = "http://127.0.0.1:" + m[1].str() + m[2].str() + "/upload";
  auto upload = [&](const std::string& name) {
    return test::postFile(phone, name, "application/pdf", "%PDF-1.4\n%%EOF\n");
  };

  {
    // The phone port from 200 addresses: the per-address and the total caps both bind.
    Flood flood(std::uint16_t(std::stoi(m[1].str())), 1200, 200);
    ASSERT_EQ(flood.size(), 1200u);
    // The loopback API must still answer while the phone port is flooded; no file has been
    // uploaded yet.
    test::HttpResult items = untilOk([&] { return api("/api/items"); });
    EXPECT_EQ(items.body, "{\"items\":[]}\n");
    EXPECT_TRUE(kiosk.running());
  }
  // After the flood closes, a phone upload succeeds again, with retries.
  EXPECT_EQ(untilOk([&] { return upload("depois.pdf"); }).status, 200);

  {
    // The loopback API itself, from one local program.
    Flood flood(47800, 1200, 1);
    ASSERT_EQ(flood.size(), 1200u);
    test::HttpResult items = untilOk([&] { return api("/api/items"); });
    // The upload made between the floods is listed.
    EXPECT_NE(items.body.find("\"depois\""), std::string::npos) << items.body;
    EXPECT_TRUE(kiosk.running());
  }
  EXPECT_EQ(untilOk([&] { return upload("por-fim.pdf"); }).status, 200);
  EXPECT_TRUE(kiosk.running());
  // Nothing was written to stderr through both floods.
  EXPECT_EQ(kiosk.stderrText(), "");
}

TEST(KioskProgramTest, UnusableDataFolderEndsWithStatus1) {
  TempDir home;
  test::writeFile(home.file("not-a-folder"), "x");
  // The data folder variable names a regular file, so no Tamsel folder can be made under it.
  Program kiosk({"LOCALAPPDATA=" + home.file("not-a-folder"), "TAMSEL_NO_BROWSER=1"});
  EXPECT_EQ(kiosk.waitExit(), 1);
  EXPECT_FALSE(std::filesystem::exists(home.file("not-a-folder/Tamsel")));
  EXPECT_NE(kiosk.stderrText(), "");
  EXPECT_NE(test::get(kPage).status, 200);
}

// The calls of the kiosk screen and of a phone to the program serving on port 47800.
class KioskCalls {
 public:
  explicit KioskCalls(std::string key) : key_(std::move(key)) {}

  test::HttpResult api(const std::string& path, const std::string& body = "") {
    test::HttpCall c;
    // GET when there is no body; otherwise POST with a JSON content type.
    c.method = body.empty() ? "GET" : "POST";
    c.url = kPage + path.substr(1);
    c.headers = {{"X-Kiosk-Key", key_}};
    if (!body.empty()) {
      c.headers.emplace_back("Content-Type", "application/json");
      c.body = body;
    }
    return test::fetch(c);
  }

  // Sends a file as a phone does to `uploadURL`, or as the screen does when it is empty;
  // waits as long as a conversion may take.
  test::HttpResult send(const std::string& name, const std::string& bytes,
                        const std::string& uploadURL = "") {
    test::HttpCall c;
    c.method = "POST";
    // The name is percent-encoded into the query. Only the screen path carries the key header; a
    // phone upload URL is used without it.
    c.url = (uploadURL.empty() ? kPage + "api/local/add" : uploadURL) +
            "?name=" + http::percentEncode(name);
    if (uploadURL.empty()) c.headers.emplace_back("X-Kiosk-Key", key_);
    c.headers.emplace_back("Content-Type", "application/octet-stream");
    c.body = bytes;
    // 300 s covers a conversion that runs until its time limit.
    c.limit = 300s;
    return test::fetch(c);
  }

  std::future<test::HttpResult> sendLater(const std::string& name, const std::string& bytes,
                                          const std::string& uploadURL = "") {
    // launch::async runs the send on a new thread; arguments are captured by copy, but `this` by
    // pointer, so the KioskCalls must outlive the future.
    return std::async(std::launch::async,
                      [this, name, bytes, uploadURL] { return send(name, bytes, uploadURL); });
  }

  nlohmann::json items() {
    auto body = nlohmann::json::parse(api("/api/items").body, nullptr, false);
    // A body that is not a JSON object becomes an empty object, so callers see missing lists as
    // null rather than a parse failure.
    return body.is_object() ? body : nlohmann::json::object();
  }

  // Waits up to `limit` for `done(items answer)`.
  bool waitForItems(const std::function<bool(const nlohmann::json&)>& done,
                    std::chrono::seconds limit = 180s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done(items())) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  test::HttpResult file(const std::string& id) {
    // File downloads carry the key as a query parameter instead of a header.
    return test::get(kPage + "files/" + id + "?k=" + key_);
  }

 private:
  std::string key_;
};

// Returns the entry of `list` named `name`, or null.
nlohmann::json itemNamed(const nlohmann::json& list, const std::string& name) {
  if (list.is_array()) {
    for (const nlohmann::json& entry : list) {
      // An entry without a name compares as "".
      if (entry.value("name", "") == name) return entry;
    }
  }
  return nullptr;
}

std::string messageOf(const test::HttpResult& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  // Falls back to the raw body when the answer has no message field.
  return body.is_object() && body.contains("message") ? body["message"].get<std::string>() : r.body;
}

TEST(KioskProgramTest, APhoneDocumentIsListedConvertingThenAsAPdfItemWithItsPages) {
  TempDir home;
  Program kiosk({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1",
                 "TAMSEL_SERVER=http://127.0.0.1:1", "TAMSEL_LAN_IP=127.0.0.1"});
  KioskCalls screen(keyOf(kiosk.page()));
  auto links = nlohmann::json::parse(screen.api("/api/upload/open", "{}").body, nullptr, false);
  ASSERT_TRUE(links.is_object() && links.contains("url")) << links;
  std::string upload = links["url"].get<std::string>() + "/upload";

  // Sent in the background so the list can be checked while the conversion runs.
  auto answer = screen.sendLater("curriculo.docx",
                                 test::wordDocument({"Maria da Silva", "Experiência"}), upload);
  std::string id;
  ASSERT_TRUE(screen.waitForItems([&](const nlohmann::json& body) {
    nlohmann::json item = itemNamed(body["items"], "curriculo.docx");
    if (!item.is_object()) return false;
    EXPECT_EQ(item["converting"], true) << "listed at once, as being converted";
    id = item["id"];
    return true;
  })) << kiosk.stderrText();
  // During conversion the item exists but its file is not served.
  EXPECT_EQ(screen.file(id).status, 404) << "no PDF while it converts";

  test::HttpResult sent = answer.get();
  EXPECT_EQ(sent.status, 200) << sent.body << sent.error;
  EXPECT_EQ(messageOf(sent), "Enviado");
  // After success the entry has exactly id, name and kind pdf; the converting flag is gone.
  EXPECT_EQ(
      itemNamed(screen.items()["items"], "curriculo.docx"),
      nlohmann::json::parse(R"({"id":")" + id + R"(","name":"curriculo.docx","kind":"pdf"})"));
  test::HttpResult pdf = screen.file(id);
  EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
  EXPECT_EQ(test::pdfPageCount(pdf.body), 2);
  EXPECT_NE(test::pdfText(pdf.body).find("Experiência"), std::string::npos);
}

// The vendor service program on a free loopback port, with its own data folder.
class ServerProgram {
 public:
  ServerProgram() {
    // TAMSEL_SERVER_EXE is a macro supplied at build time, not an environment variable.
    const char* exe = TAMSEL_SERVER_EXE;
    // A free port is chosen first because the server is told its listen address on the command
    // line.
    port_ = freePort();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::string data = data_.path();
    std::vector<std::string> args = {exe, "--listen", listen, "--data", data};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, data_.file("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Unlike Program, the test's environment is passed on unfiltered.
    EXPECT_EQ(posix_spawn(&pid_, exe, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServerProgram() { stop(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns true once /health answers, within a minute.
  bool healthy() {
    // Polls /health every 50 ms for up to 60 s.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (test::get(base() + "/health").status == 200) return true;
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  std::string log() { return readFile(data_.file("stderr")); }

 private:
  static std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
    // before the socket is closed.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  TempDir data_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

TEST(KioskProgramTest, AKioskWithoutLocalConversionUsesTheVendorServiceAndFailsVisiblyWithoutIt) {
  ServerProgram server;
  ASSERT_TRUE(server.healthy()) << server.log();
  TempDir home;
  std::string dir = home.file("Tamsel");
  // As a Windows kiosk: no LibreOffice of its own.
  Program kiosk({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1",
                 "TAMSEL_SERVER=" + server.base(), "TAMSEL_CONVERTER=service"});
  KioskCalls screen(keyOf(kiosk.page()));
  // The first sync registers the kiosk at the service.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < end &&
       readFile(dir + "/state.json").find("\"lastSyncMs\": 0") != std::string::npos;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(readFile(dir + "/state.json").find("\"lastSyncMs\": 0"), std::string::npos)
      << server.log();

  test::HttpResult sent = screen.send("trabalho.docx", test::wordDocument({"Um", "Dois", "Três"}));
  EXPECT_EQ(sent.status, 200) << sent.body << server.log();
  EXPECT_EQ(messageOf(sent), "Enviado");
  nlohmann::json item = itemNamed(screen.items()["items"], "trabalho.docx");
  ASSERT_TRUE(item.is_object());
  test::HttpResult pdf = screen.file(item["id"]);
  EXPECT_EQ(test::pdfPageCount(pdf.body), 3);
  // No file with the conversao prefix in the data folder shows the conversion ran elsewhere.
  EXPECT_EQ(filesStartingWith(home.file("Tamsel"), "conversao"), std::vector<std::string>{})
      << "nothing converted here";

  // The service's refusal reaches the customer as the service gave it.
  std::string whole = test::wordDocument({"Um"});
  // Half of a valid document is sent so the service refuses it.
  test::HttpResult damaged = screen.send("danificado.docx", whole.substr(0, whole.size() / 2));
  EXPECT_EQ(damaged.status, 422);
  EXPECT_EQ(messageOf(damaged), "Não foi possível abrir o documento. Envie em PDF.");

  // The service gone: the document fails, on its tile too.
  server.stop();
  test::HttpResult refused = screen.send("outro.docx", test::wordDocument({"Um"}));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(messageOf(refused), "Não foi possível converter o documento. Envie em PDF.");
  nlohmann::json body = screen.items();
  // A failed document leaves the items list and appears under failed, with the same message the
  // upload got.
  EXPECT_TRUE(itemNamed(body["items"], "outro.docx").is_null()) << body;
  nlohmann::json failed = itemNamed(body["failed"], "outro.docx");
  ASSERT_TRUE(failed.is_object()) << body;
  EXPECT_EQ(failed["error"], "Não foi possível converter o documento. Envie em PDF.");
}

TEST(KioskProgramTest, ADocumentThatStallsIsStoppedAtTheTimeLimitAndTheNextOneConverts) {
  TempDir home;
  Program kiosk({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1",
                 "TAMSEL_SERVER=http://127.0.0.1:1", "TAMSEL_CONVERT_TEST_STALL_MARK=TRAVAR-AQUI"});
  KioskCalls screen(keyOf(kiosk.page()));
  auto start = std::chrono::steady_clock::now();
  auto stalled = screen.sendLater("travado.docx", test::wordDocument({"TRAVAR-AQUI"}));
  // The second document is sent only after the first one is listed.
  ASSERT_TRUE(screen.waitForItems([](const nlohmann::json& b) { return b["items"].size() == 1; }));
  auto next = screen.sendLater("seguinte.docx", test::wordDocument({"Seguinte", "Fim"}));

  test::HttpResult first = stalled.get();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(first.status, 422) << first.body << first.error;
  EXPECT_EQ(messageOf(first), "Não foi possível converter o documento. Envie em PDF.");
  // At least 55 s passed before the stalled document failed, so it was not given up early.
  EXPECT_GE(took, 55s) << "stopped at the time limit, not before";

  // The next document still converts after the stall ends.
  test::HttpResult second = next.get();
  EXPECT_EQ(second.status, 200) << second.body << second.error;
  EXPECT_EQ(messageOf(second), "Enviado");
  nlohmann::json body = screen.items();
  nlohmann::json converted = itemNamed(body["items"], "seguinte.docx");
  ASSERT_TRUE(converted.is_object()) << body;
  EXPECT_EQ(test::pdfPageCount(screen.file(converted["id"]).body), 2);
  EXPECT_TRUE(itemNamed(body["failed"], "travado.docx").is_object()) << body;
  EXPECT_TRUE(itemNamed(body["items"], "travado.docx").is_null()) << body;
}

}  // namespace
}  // namespace tamsel
