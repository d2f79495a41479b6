// The real `tamsel` program on the real port 47800 (CTest runs these one at a time).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_http.h"

extern char** environ;

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;

const std::string kPage = "http://127.0.0.1:47800/";

// A started copy of the program with its own environment.
class Program {
 public:
  Program(std::vector<std::string> env) {
    const char* exe = std::getenv("TAMSEL_EXE");
    EXPECT_NE(exe, nullptr) << "TAMSEL_EXE names the program under test";
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("LOCALAPPDATA=", 0) && v.rfind("APPDATA=", 0) && v.rfind("TAMSEL_", 0))
        vars.push_back(v);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, exe, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() { kill(); }

  // Waits up to `limit` for the process to end; returns its exit status, or -1 if it runs on.
  int waitExit(std::chrono::milliseconds limit = 10000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  std::string stderrText() { return readFile(stderrPath()); }

 private:
  std::string stderrPath() { return (std::filesystem::path(output_.path()) / "stderr").string(); }
  TempDir output_;
  pid_t pid_ = 0;
};

// Returns the page once the service answers, or "" after 30 s (a loaded sanitizer run starts slowly).
std::string waitForPage() {
  for (int i = 0; i < 1500; ++i) {
    auto r = test::get(kPage);
    if (r.status == 200) return r.body;
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

std::string keyOf(const std::string& page) {
  std::smatch m;
  std::regex_search(page, m, std::regex("name=\"tamsel-key\" content=\"([A-Za-z0-9_-]{32})\""));
  return m.size() > 1 ? m[1].str() : "";
}

TEST(KioskProgramTest, StartsServesLogsAndEmptiesTheJobsFolder) {
  TempDir home;
  std::string dir = home.file("Tamsel");
  std::filesystem::create_directories(dir + "/arquivos/old");
  test::writeFile(dir + "/arquivos/leftover", "earlier visit");
  Program kiosk({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1"});
  std::string page = waitForPage();
  ASSERT_NE(keyOf(page), "") << page;
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/arquivos"));
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/arquivos"));
  std::string state = readFile(dir + "/state.json");
  EXPECT_EQ(state.rfind("{\n  \"settings\": {\n", 0), 0u) << state;
  EXPECT_NE(state.back(), '\n');
  std::string log = readFile(dir + "/tamsel.log");
  EXPECT_TRUE(std::regex_match(
      log, std::regex(
               R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Dorvela 1\.0\.0 em http://127\.0\.0\.1:47800\n)")))
      << log;
  EXPECT_EQ(log.find(keyOf(page)), std::string::npos) << "the key never reaches the log";
}

TEST(KioskProgramTest, SecondInstanceLogsAndLeavesTheFirstAlone) {
  TempDir home;
  std::string dir = home.file("Tamsel");
  Program first({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1"});
  std::string page = waitForPage();
  ASSERT_NE(page, "");
  test::writeFile(dir + "/arquivos/customer-file", "in use");

  Program second({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1"});
  EXPECT_EQ(second.waitExit(), 0);
  std::string log = readFile(dir + "/tamsel.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Dorvela já está aberto: .*47800.*\n$)")))
      << log;
  EXPECT_EQ(readFile(dir + "/arquivos/customer-file"), "in use");
  EXPECT_EQ(test::get(kPage).body, page) << "the first instance still serves with its key";
}

TEST(KioskProgramTest, EveryStartMakesANewKey) {
  TempDir home;
  std::string first;
  {
    Program kiosk({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1"});
    first = keyOf(waitForPage());
  }
  Program again({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1"});
  std::string second = keyOf(waitForPage());
  ASSERT_NE(first, "");
  ASSERT_NE(second, "");
  EXPECT_NE(first, second);
}

TEST(KioskProgramTest, QuitAnswersThenEndsWithStatus0AndRemovesTheFiles) {
  TempDir home;
  std::string dir = home.file("Tamsel");
  Program kiosk({"LOCALAPPDATA=" + home.path(), "TAMSEL_NO_BROWSER=1"});
  std::string key = keyOf(waitForPage());
  ASSERT_NE(key, "");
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
  ASSERT_EQ(test::fetch(file).status, 200);
  ASSERT_FALSE(std::filesystem::is_empty(dir + "/arquivos"));
  test::HttpResult quit = api("/api/admin/quit", "{}");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  EXPECT_EQ(kiosk.waitExit(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/arquivos"));
  EXPECT_NE(test::get(kPage).status, 200);
}

TEST(KioskProgramTest, UnusableDataFolderEndsWithStatus1) {
  TempDir home;
  test::writeFile(home.file("not-a-folder"), "x");
  Program kiosk({"LOCALAPPDATA=" + home.file("not-a-folder"), "TAMSEL_NO_BROWSER=1"});
  EXPECT_EQ(kiosk.waitExit(), 1);
  EXPECT_NE(kiosk.stderrText(), "");
  EXPECT_NE(test::get(kPage).status, 200);
}

}  // namespace
}  // namespace tamsel
