// Printers through a real CUPS server: each test starts a private cupsd on a socket of its
// own, so the machine's printers and defaults are never touched.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tamsel::platform {

// Whole rows compare, so a wrong flag shows in the failure message.
bool operator==(const Printer& a, const Printer& b) {
  return a.Name == b.Name && a.Default == b.Default && a.WorkOffline == b.WorkOffline;
}

std::ostream& operator<<(std::ostream& os, const Printer& p) {
  return os << "{" << p.Name << ", default=" << p.Default << ", offline=" << p.WorkOffline << "}";
}

namespace {

using test::TempDir;

struct RunResult {
  int status = -1;     // exit status, -1 when it could not start or did not exit
  std::string output;  // standard output and error together
};

// The CUPS admin tools live in /usr/sbin, which a test's PATH may lack.
std::string tool(const std::string& name) {
  std::string sbin = "/usr/sbin/" + name;
  return ::access(sbin.c_str(), X_OK) == 0 ? sbin : name;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& outputFile) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

// Runs a CUPS tool with `argv` as data (no shell) and collects what it printed.
RunResult run(const TempDir& tmp, std::vector<std::string> argv) {
  argv[0] = tool(argv[0]);
  std::string out = tmp.file("run-output");
  RunResult r;
  pid_t pid = spawn(argv, out);
  if (pid < 0) {
    r.output = "could not start " + argv[0];
    return r;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.output = test::readFile(out);
  return r;
}

// A backend for queues whose device URI is "tamseltest:/<exit status>/<state reason>": it
// swallows the job, reports the reason ("none": no reason) and exits with that status
// (0 printed, 1 failed, 5 cancel the job).
constexpr char kTestBackend[] = R"(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct tamseltest "Unknown" "Tamsel test backend"'; exit 0; fi
spec=${DEVICE_URI#tamseltest:/}
if [ $# -ge 6 ]; then cat "$6" >/dev/null; else cat >/dev/null; fi
[ "${spec#*/}" != none ] && echo "STATE: +${spec#*/}" >&2
exit "${spec%%/*}"
)";

// Holds the lpoptions that setDefaultPrinter writes: libcups reads HOME and CUPS_SERVERROOT
// once per thread, so they point at one folder for the whole suite.
TempDir* userFolder = nullptr;

class PrintersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    userFolder = new TempDir();
    ::setenv("HOME", userFolder->path().c_str(), 1);
    // Older libcups kept root's lpoptions in the server root: never the real /etc/cups.
    ::setenv("CUPS_SERVERROOT", userFolder->path().c_str(), 1);
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
  }
  static void TearDownTestSuite() {
    delete userFolder;
    userFolder = nullptr;
  }

  void SetUp() override {
    std::remove((userFolder->path() + "/lpoptions").c_str());
    std::remove((userFolder->path() + "/.cups/lpoptions").c_str());
    const std::string d = dir_.path();
    for (const char* sub : {"etc", "spool", "tmp", "cache", "state", "log"}) {
      ASSERT_EQ(createPrivateDirs(d + "/" + sub), "");
    }
    ::chmod((d + "/tmp").c_str(), 01777);  // filters run as the lp user
    ::chmod(d.c_str(), 0755);              // and so do backends that are not root's own
    ASSERT_EQ(createPrivateDirs(d + "/bin/backend"), "");
    ::chmod((d + "/bin").c_str(), 0755);
    ::chmod((d + "/bin/backend").c_str(), 0755);
    for (const char* sub : {"filter", "daemon", "cgi-bin", "monitor", "notifier", "driver"}) {
      ASSERT_EQ(
          ::symlink(("/usr/lib/cups/" + std::string(sub)).c_str(), (d + "/bin/" + sub).c_str()), 0);
    }
    for (const auto& real : std::filesystem::directory_iterator("/usr/lib/cups/backend")) {
      std::string link = d + "/bin/backend/" + real.path().filename().string();
      ASSERT_EQ(::symlink(real.path().c_str(), link.c_str()), 0) << link;
    }
    test::writeFile(d + "/bin/backend/tamseltest", kTestBackend);
    ::chmod((d + "/bin/backend/tamseltest").c_str(), 0755);
    test::writeFile(dir_.file("cups-files.conf"),
                    "ServerRoot " + d + "/etc\nRequestRoot " + d + "/spool\nTempDir " + d +
                        "/tmp\nCacheDir " + d + "/cache\nStateDir " + d + "/state\nErrorLog " + d +
                        "/log/error_log\nAccessLog " + d + "/log/access_log\nPageLog " + d +
                        "/log/page_log\nServerBin " + d + "/bin\nFileDevice No\n");
    socket_ = d + "/cups.sock";
    test::writeFile(dir_.file("cupsd.conf"),
                    "Listen " + socket_ +
                        "\nLogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                        "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                        "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                        "</Policy>\n");
    cupsd_ = spawn(
        {tool("cupsd"), "-f", "-c", dir_.file("cupsd.conf"), "-s", dir_.file("cups-files.conf")},
        dir_.file("cupsd-output"));
    ASSERT_GT(cupsd_, 0) << "cupsd could not be started: install the packages cups and "
                            "cups-pdf (scripts/setup-debian.sh)";
    ::setenv("CUPS_SERVER", socket_.c_str(), 1);
    cupsSetServer(nullptr);  // forget a server name that an earlier test made libcups read

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    RunResult ready;
    while (std::chrono::steady_clock::now() < deadline) {
      // lpstat -r exits 0 either way; only its text tells whether the scheduler answers.
      ready = run(dir_, {"lpstat", "-r"});
      if (ready.output == "scheduler is running\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(ready.output, "scheduler is running\n")
        << "the private cupsd did not answer: " << ready.output
        << test::readFile(dir_.file("cupsd-output")) << test::readFile(dir_.file("log/error_log"));
  }

  void TearDown() override {
    if (cupsd_ > 0) {
      ::kill(cupsd_, SIGTERM);
      ::waitpid(cupsd_, nullptr, 0);
    }
  }

  // Adds a cups-pdf queue named `name`, enabled and accepting jobs.
  void addQueue(const std::string& name) {
    RunResult r = run(dir_, {"lpadmin", "-p", name, "-E", "-v", "cups-pdf:/", "-P",
                             "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"});
    ASSERT_EQ(r.status, 0) << "lpadmin -p " << name << ": " << r.output;
  }

  // Adds queue `name` on the test backend, which exits with `status` after reporting `reason`;
  // `policy` is what the scheduler does when the backend fails.
  void addTestQueue(const std::string& name, int status, const std::string& reason,
                    const std::string& policy = "retry-job") {
    admin({"lpadmin", "-p", name, "-E", "-v",
           "tamseltest:/" + std::to_string(status) + "/" + reason, "-m", "raw", "-o",
           "printer-error-policy=" + policy});
  }

  // Prints a small text file on `queue`.
  void printOn(const std::string& queue) {
    test::writeFile(dir_.file("page.txt"), "Tamsel\n");
    admin({"lp", "-d", queue, dir_.file("page.txt")});
  }

  // Waits until the default printer's jobs since `since` satisfy `done`; returns the listing.
  SpooledJobs waitForJobs(std::int64_t since, const std::function<bool(const SpooledJobs&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    SpooledJobs jobs;
    do {
      jobs = defaultPrinterJobsSince(since);
      if (done(jobs)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return jobs;
  }

  void admin(std::vector<std::string> argv) {
    RunResult r = run(dir_, argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.output;
  }

  // The listing, sorted by name so tests compare whole tables.
  std::vector<Printer> printers() {
    PrinterList list = listPrinters();
    EXPECT_EQ(list.error, "");
    std::sort(list.printers.begin(), list.printers.end(),
              [](const Printer& a, const Printer& b) { return a.Name < b.Name; });
    return list.printers;
  }

  TempDir dir_;
  std::string socket_;
  pid_t cupsd_ = -1;
};

TEST_F(PrintersTest, NoPrinterInstalledGivesAnEmptyListAndNoError) {
  PrinterList list = listPrinters();
  EXPECT_EQ(list.error, "");
  EXPECT_TRUE(list.printers.empty());
}

TEST_F(PrintersTest, OnePrinterGivesOneEntry) {
  addQueue("Caixa");
  EXPECT_EQ(printers(), (std::vector<Printer>{{"Caixa", false, false}}));
}

TEST_F(PrintersTest, ListsEveryQueueWithTheServerDefault) {
  addQueue("Balcao");
  addQueue("Caixa$1");
  admin({"lpadmin", "-d", "Balcao"});
  EXPECT_EQ(printers(), (std::vector<Printer>{{"Balcao", true, false}, {"Caixa$1", false, false}}));
}

TEST_F(PrintersTest, StoppedOrRefusingQueuesAreOffline) {
  addQueue("Ativa");
  addQueue("Parada");
  addQueue("Recusando");
  admin({"cupsdisable", "Parada"});
  admin({"cupsreject", "Recusando"});
  EXPECT_EQ(printers(),
            (std::vector<Printer>{
                {"Ativa", false, false}, {"Parada", false, true}, {"Recusando", false, true}}));
}

TEST_F(PrintersTest, SetDefaultPrinterMakesItTheUsersDefault) {
  addQueue("Balcao");
  addQueue("Caixa$1");
  admin({"lpadmin", "-d", "Balcao"});

  ASSERT_EQ(setDefaultPrinter("Caixa$1"), "");
  EXPECT_EQ(printers(), (std::vector<Printer>{{"Balcao", false, false}, {"Caixa$1", true, false}}));

  // Per user: the choice sits in the user's lpoptions, not in the server's configuration.
  std::string lpoptions = test::readFile(userFolder->path() + "/.cups/lpoptions");
  EXPECT_NE(lpoptions.find("Default Caixa$1"), std::string::npos) << lpoptions;
  ASSERT_EQ(setDefaultPrinter("Balcao"), "");
  EXPECT_EQ(printers(), (std::vector<Printer>{{"Balcao", true, false}, {"Caixa$1", false, false}}));
}

TEST_F(PrintersTest, NamesThatAreNoQueueAreRefusedAndChangeNothing) {
  addQueue("Balcao");
  admin({"lpadmin", "-d", "Balcao"});
  for (const char* name : {"Caixa \"1\"", "$(touch pwned)", "Caixa 1", "", "Balcao; rm -rf /"}) {
    EXPECT_EQ(setDefaultPrinter(name), "Impressora não encontrada.") << name;
  }
  EXPECT_EQ(printers(), (std::vector<Printer>{{"Balcao", true, false}}));
  EXPECT_FALSE(test::readFile("pwned").size() > 0 || ::access("pwned", F_OK) == 0);
}

TEST_F(PrintersTest, UnreachableServerIsAnError) {
  ::setenv("CUPS_SERVER", dir_.file("no-such.sock").c_str(), 1);
  cupsSetServer(nullptr);
  PrinterList list = listPrinters();
  EXPECT_EQ(list.error, "Não foi possível listar as impressoras do sistema.");
  EXPECT_TRUE(list.printers.empty());
}

bool finished(const SpooledJobs& jobs) {
  return !jobs.jobs.empty() && jobs.jobs.back().condition != JobCondition::Waiting;
}

TEST_F(PrintersTest, WithoutADefaultPrinterThereIsNothingToPrintTo) {
  addQueue("Balcao");
  PrinterStatus st = defaultPrinterStatus();
  EXPECT_EQ(st.condition, PrinterCondition::NoPrinter) << st.detail;
  EXPECT_EQ(st.name, "");
}

TEST_F(PrintersTest, TheDefaultQueueIsReadyUntilStoppedOrRefusing) {
  addQueue("Balcao");
  addQueue("Caixa");
  admin({"lpadmin", "-d", "Balcao"});
  PrinterStatus st = defaultPrinterStatus();
  EXPECT_EQ(st.condition, PrinterCondition::Ready) << st.detail;
  EXPECT_EQ(st.name, "Balcao");

  // The user's own choice wins over the server's default, as it does for the browser.
  ASSERT_EQ(setDefaultPrinter("Caixa"), "");
  EXPECT_EQ(defaultPrinterStatus().name, "Caixa");
  admin({"cupsdisable", "Caixa"});
  EXPECT_EQ(defaultPrinterStatus().condition, PrinterCondition::Paused);
  admin({"cupsenable", "Caixa"});
  EXPECT_EQ(defaultPrinterStatus().condition, PrinterCondition::Ready);
  admin({"cupsreject", "Caixa"});
  EXPECT_EQ(defaultPrinterStatus().condition, PrinterCondition::Paused);
}

TEST_F(PrintersTest, WithoutASchedulerTheStateIsUnknown) {
  ::setenv("CUPS_SERVER", dir_.file("no-such.sock").c_str(), 1);
  cupsSetServer(nullptr);
  PrinterStatus st = defaultPrinterStatus();
  EXPECT_EQ(st.condition, PrinterCondition::Unknown) << st.detail;
  EXPECT_NE(st.detail, "");
}

// What the device reported during a failed job stays with the queue and names its state.
struct ReasonCase {
  const char* reason;
  PrinterCondition condition;
};

class PrinterReasonsTest : public PrintersTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(PrinterReasonsTest, ReasonsLeftByTheDeviceNameTheState) {
  addTestQueue("Loja", 1, GetParam().reason);
  admin({"lpadmin", "-d", "Loja"});
  ASSERT_EQ(defaultPrinterStatus().condition, PrinterCondition::Ready);
  std::int64_t since = std::int64_t(std::time(nullptr));
  printOn("Loja");
  SpooledJobs jobs = waitForJobs(since, finished);
  ASSERT_TRUE(finished(jobs)) << "the job never ended: " << jobs.error;
  PrinterStatus st = defaultPrinterStatus();
  EXPECT_EQ(st.condition, GetParam().condition) << st.detail;
  EXPECT_NE(st.detail.find(GetParam().reason), std::string::npos) << st.detail;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, PrinterReasonsTest,
    ::testing::Values(ReasonCase{"media-empty-error", PrinterCondition::NoPaper},
                      ReasonCase{"media-needed", PrinterCondition::NoPaper},
                      ReasonCase{"offline", PrinterCondition::Off},
                      ReasonCase{"offline-error", PrinterCondition::Off},
                      ReasonCase{"media-jam-error", PrinterCondition::Error},
                      ReasonCase{"door-open", PrinterCondition::Error},
                      ReasonCase{"toner-low-warning", PrinterCondition::Ready},
                      ReasonCase{"media-low-report", PrinterCondition::Ready}));

TEST_F(PrintersTest, AJobThatPrintsEndsDoneAndEarlierJobsAreLeftOut) {
  addTestQueue("Loja", 0, "none");
  admin({"lpadmin", "-d", "Loja"});
  std::int64_t first = std::int64_t(std::time(nullptr));
  printOn("Loja");
  ASSERT_TRUE(finished(waitForJobs(first, finished)));

  // Creation times count in whole seconds: the next print begins in a later one than the
  // first job's, which was created before it finished (on a busy machine, maybe after `first`).
  std::int64_t second = std::int64_t(std::time(nullptr)) + 1;
  while (std::int64_t(std::time(nullptr)) < second) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(defaultPrinterJobsSince(second).jobs.empty());
  printOn("Loja");
  SpooledJobs jobs = waitForJobs(second, finished);
  EXPECT_EQ(jobs.error, "");
  EXPECT_TRUE(jobs.finishedJobsStay);
  EXPECT_EQ(jobs.printer.name, "Loja");
  ASSERT_EQ(jobs.jobs.size(), 1u);
  EXPECT_EQ(jobs.jobs[0].condition, JobCondition::Done) << jobs.jobs[0].detail;
  EXPECT_EQ(defaultPrinterJobsSince(first).jobs.size(), 2u);
}

// A backend that fails: the job is held for a later try, aborted or cancelled, as the queue's
// error policy or the backend's status says; each is a print that did not happen.
struct FailureCase {
  int status;
  const char* policy;
  const char* state;
};

class JobFailuresTest : public PrintersTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(JobFailuresTest, AJobThePrinterDidNotTakeFails) {
  addTestQueue("Loja", GetParam().status, "none", GetParam().policy);
  admin({"lpadmin", "-d", "Loja"});
  std::int64_t since = std::int64_t(std::time(nullptr));
  printOn("Loja");
  SpooledJobs jobs = waitForJobs(since, finished);
  ASSERT_EQ(jobs.jobs.size(), 1u) << jobs.error;
  EXPECT_EQ(jobs.jobs[0].condition, JobCondition::Failed);
  EXPECT_EQ(jobs.jobs[0].detail, GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(Failures, JobFailuresTest,
                         ::testing::Values(FailureCase{1, "retry-job", "held"},
                                           FailureCase{1, "abort-job", "aborted"},
                                           FailureCase{5, "retry-job", "canceled"}));

TEST_F(PrintersTest, AStoppedQueueKeepsItsJobWaitingAndShowsPaused) {
  addTestQueue("Loja", 0, "none");
  admin({"lpadmin", "-d", "Loja"});
  admin({"cupsdisable", "Loja"});
  std::int64_t since = std::int64_t(std::time(nullptr));
  printOn("Loja");
  SpooledJobs jobs = defaultPrinterJobsSince(since);
  ASSERT_EQ(jobs.jobs.size(), 1u) << jobs.error;
  EXPECT_EQ(jobs.jobs[0].condition, JobCondition::Waiting);
  EXPECT_EQ(jobs.printer.condition, PrinterCondition::Paused);
}

TEST_F(PrintersTest, WithoutADefaultPrinterNoJobsAreListed) {
  addTestQueue("Loja", 0, "none");
  printOn("Loja");
  SpooledJobs jobs = defaultPrinterJobsSince(0);
  EXPECT_EQ(jobs.printer.condition, PrinterCondition::NoPrinter);
  EXPECT_TRUE(jobs.jobs.empty());
}

}  // namespace
}  // namespace tamsel::platform
