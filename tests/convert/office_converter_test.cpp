// The office converter on real documents and the real LibreOffice: page counts and texts of the
// corpus, refusals, the time limit, macros, linked content, and many documents at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "office_converter.h"
#include "support/office_files.h"
#include "support/temp_dir.h"

namespace tamsel::convert {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Returns the text pdftotext reads from the PDF at `path`.
std::string pdfText(const fs::path& path) {
  return test::commandOutput("pdftotext -enc UTF-8 '" + path.string() + "' - 2>/dev/null");
}

// Returns what pdfinfo says of the PDF at `path`.
std::string pdfInfo(const fs::path& path) {
  return test::commandOutput("pdfinfo '" + path.string() + "' 2>/dev/null");
}

// Returns the page count pdfinfo reads from the PDF at `path` (-1 when it reads none).
int pdfPages(const fs::path& path) {
  std::string text = pdfInfo(path);
  auto at = text.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 6);
}

// Writes the corpus into `dir` with its links pointing at `port` and its macro at `mark`.
nlohmann::json makeCorpus(const fs::path& dir, int port, const fs::path& mark) {
  std::string command = std::string(TAMSEL_PYTHON3) + " '" + TAMSEL_CORPUS_SCRIPT + "' '" +
                        dir.string() + "' --link-port " + std::to_string(port) + " --macro-mark '" +
                        mark.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir / "corpus.json");
  return nlohmann::json::parse(in);
}

// A loopback TCP listener that counts the connections made to it (and answers none).
class CountingListener {
 public:
  CountingListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(socket_, 16), 0);
    socklen_t length = sizeof address;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int client = accept(socket_, nullptr, nullptr);
        if (client < 0) return;
        if (stopping_) {
          close(client);
          return;
        }
        ++connections_;
        close(client);
      }
    });
  }
  ~CountingListener() {
    stopping_ = true;
    shutdown(socket_, SHUT_RDWR);
    close(socket_);
    thread_.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

ConverterOptions optionsIn(const fs::path& workDir) {
  ConverterOptions options;
  options.office = findOffice().value_or("/usr/bin/soffice");
  options.workDir = workDir;
  options.processes = 2;
  return options;
}

// Returns the extension of a corpus file name.
std::string extensionOf(const std::string& name) {
  return name.substr(name.rfind('.') + 1);
}

// Returns the pids of the processes whose command line holds every one of `parts` and, when
// `unless` is not empty, not `unless`.
std::vector<int> processesWith(std::initializer_list<std::string> parts,
                               const std::string& unless = "") {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool matches = unless.empty() || line.find(unless) == std::string::npos;
    for (const std::string& part : parts) matches = matches && line.find(part) != std::string::npos;
    if (matches) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Returns how many processes still run with `needle` in their command line.
int processesMentioning(const std::string& needle) {
  return int(processesWith({needle}, "pdftotext").size());
}

// Returns the pids of LibreOffice's office processes with `needle` in their command line.
std::vector<int> officePids(const std::string& needle) {
  return processesWith({"soffice.bin", needle});
}

class OfficeConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!findOffice()) GTEST_FAIL() << "LibreOffice is not installed: run scripts/setup-debian.sh";
  }
  TempDir temp;
};

TEST(FailureTextTest, EveryFailureHasItsCustomerText) {
  EXPECT_EQ(failureText(Failure::none), "");
  EXPECT_EQ(failureText(Failure::unreadable), "Não foi possível abrir o documento. Envie em PDF.");
  EXPECT_EQ(failureText(Failure::tooManyPages), "Documento grande demais para imprimir aqui.");
  EXPECT_EQ(failureText(Failure::timedOut),
            "Não foi possível converter o documento. Envie em PDF.");
  EXPECT_EQ(failureText(Failure::unavailable),
            "Não foi possível converter o documento. Envie em PDF.");
}

TEST_F(OfficeConverterTest, EveryCorpusDocumentConvertsToItsPagesAndText) {
  // CTest's corpus when it made one, else one of this test's own.
  const char* prepared = std::getenv("TAMSEL_OFFICE_CORPUS");
  bool given = prepared && *prepared;
  fs::path corpus = given ? fs::path(prepared) : fs::path(temp.file("corpus"));
  if (!given) makeCorpus(corpus, 9, temp.file("macro-ran"));
  std::ifstream in(corpus / "corpus.json");
  auto entries = nlohmann::json::parse(in);
  ASSERT_GE(entries.size(), 15u);
  OfficeConverter converter(optionsIn(temp.file("work")));
  for (const auto& entry : entries) {
    std::string name = entry["file"];
    SCOPED_TRACE(name + " / " + entry["text"].get<std::string>());
    fs::path pdf = temp.file(name + ".pdf");
    Outcome outcome = converter.convert(corpus / name, extensionOf(name), pdf);
    if (entry["outcome"] == "ok") {
      ASSERT_EQ(outcome.failure, Failure::none) << outcome.detail;
      EXPECT_EQ(outcome.pages, entry["pages"].get<int>());
      EXPECT_EQ(pdfPages(pdf), entry["pages"].get<int>());
      EXPECT_NE(pdfText(pdf).find(entry["text"].get<std::string>()), std::string::npos)
          << pdfText(pdf);
      // Texts and sheets set no paper of their own: they come out on A4, not the US Letter of
      // LibreOffice's default English locale.
      std::string extension = extensionOf(name);
      if (extension == "txt" || extension == "csv" || extension == "xlsx") {
        EXPECT_NE(pdfInfo(pdf).find("(A4)"), std::string::npos) << pdfInfo(pdf);
      }
    } else {
      EXPECT_EQ(failureName(outcome.failure), entry["outcome"].get<std::string>())
          << outcome.detail;
      EXPECT_FALSE(fs::exists(pdf));
    }
  }
  EXPECT_TRUE(fs::is_empty(fs::path(temp.file("work")) / "jobs"));
}

TEST_F(OfficeConverterTest, PrintAreaLeavesTheRestOfTheSheetOut) {
  makeCorpus(temp.file("corpus"), 9, temp.file("macro-ran"));
  OfficeConverter converter(optionsIn(temp.file("work")));
  fs::path pdf = temp.file("vendas.pdf");
  ASSERT_EQ(converter.convert(fs::path(temp.file("corpus")) / "vendas.xlsx", "xlsx", pdf).failure,
            Failure::none);
  std::string text = pdfText(pdf);
  EXPECT_NE(text.find("Linha 3"), std::string::npos);
  EXPECT_EQ(text.find("Linha 4"), std::string::npos);
  EXPECT_EQ(text.find("Fora da area"), std::string::npos);
}

// Linked pictures point at a listener on loopback: no conversion may reach it, whether the
// processes run without a network or only with their profile's and load settings.
TEST_F(OfficeConverterTest, LinkedPicturesAreNeverFetched) {
  CountingListener listener;
  makeCorpus(temp.file("corpus"), listener.port(), temp.file("macro-ran"));
  for (bool isolate : {true, false}) {
    SCOPED_TRACE(isolate ? "private network" : "host network");
    ConverterOptions options = optionsIn(temp.file(isolate ? "work-isolated" : "work-host"));
    options.isolateNetwork = isolate;
    OfficeConverter converter(options);
    for (const char* name : {"vinculo.docx", "vinculo.odt"}) {
      fs::path pdf = temp.file(std::string(name) + ".pdf");
      Outcome outcome =
          converter.convert(fs::path(temp.file("corpus")) / name, extensionOf(name), pdf);
      EXPECT_EQ(outcome.failure, Failure::none) << name << ": " << outcome.detail;
    }
  }
  EXPECT_EQ(listener.connections(), 0);
}

TEST_F(OfficeConverterTest, MacrosNeverRun) {
  fs::path mark = temp.file("macro-ran");
  makeCorpus(temp.file("corpus"), 9, mark);
  OfficeConverter converter(optionsIn(temp.file("work")));
  Outcome outcome =
      converter.convert(fs::path(temp.file("corpus")) / "macro.odt", "odt", temp.file("macro.pdf"));
  EXPECT_EQ(outcome.failure, Failure::none) << outcome.detail;
  EXPECT_EQ(outcome.pages, 1);
  EXPECT_FALSE(fs::exists(mark));
}

// A document over the time limit kills its process; the queue does not wait behind it, a
// document past the queue's bound is refused at once, and the replacement converts the next.
TEST_F(OfficeConverterTest, StalledDocumentIsKilledAtTheLimitAndTheNextConverts) {
  setenv("TAMSEL_CONVERT_TEST_STALL_MARK", "PARAR-AQUI", 1);
  makeCorpus(temp.file("corpus"), 9, temp.file("macro-ran"));
  test::writeFile(temp.file("stall.txt"), "texto PARAR-AQUI texto\n");
  ConverterOptions options = optionsIn(temp.file("work"));
  options.processes = 1;
  options.maxQueued = 0;
  options.timeLimit = std::chrono::seconds(15);
  OfficeConverter converter(options);
  // Warm the process first, so that the time limit measures the stalled document alone.
  ASSERT_EQ(
      converter.convert(fs::path(temp.file("corpus")) / "utf8.txt", "txt", temp.file("warm.pdf"))
          .failure,
      Failure::none);
  Outcome stalled;
  std::thread stalling(
      [&] { stalled = converter.convert(temp.file("stall.txt"), "txt", temp.file("stall.pdf")); });
  // While the only process is busy, a further document is refused at once (no queue room).
  fs::path jobs = fs::path(temp.file("work")) / "jobs";
  for (int waited = 0; waited < 600 && (!fs::exists(jobs) || fs::is_empty(jobs)); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Outcome refused =
      converter.convert(fs::path(temp.file("corpus")) / "utf8.txt", "txt", temp.file("queued.pdf"));
  stalling.join();
  EXPECT_EQ(refused.failure, Failure::unavailable);
  EXPECT_EQ(stalled.failure, Failure::timedOut) << stalled.detail;
  EXPECT_EQ(failureText(stalled.failure), "Não foi possível converter o documento. Envie em PDF.");
  EXPECT_FALSE(fs::exists(temp.file("stall.pdf")));
  EXPECT_EQ(converter.processesStarted(), 2);
  Outcome next = converter.convert(fs::path(temp.file("corpus")) / "curriculo.docx", "docx",
                                   temp.file("next.pdf"));
  EXPECT_EQ(next.failure, Failure::none) << next.detail;
  EXPECT_EQ(next.pages, 3);
  EXPECT_TRUE(fs::is_empty(jobs));
  unsetenv("TAMSEL_CONVERT_TEST_STALL_MARK");
}

TEST_F(OfficeConverterTest, TwentyDocumentsAtOnceAllConvert) {
  makeCorpus(temp.file("corpus"), 9, temp.file("macro-ran"));
  OfficeConverter converter(optionsIn(temp.file("work")));
  std::vector<Outcome> outcomes(20);
  std::vector<std::thread> threads;
  const char* names[] = {"curriculo.docx", "aula.pptx", "vendas.xlsx", "trabalho.odt", "utf8.txt"};
  const int pages[] = {3, 5, 2, 4, 1};
  for (int n = 0; n < 20; ++n)
    threads.emplace_back([&, n] {
      outcomes[n] =
          converter.convert(fs::path(temp.file("corpus")) / names[n % 5], extensionOf(names[n % 5]),
                            temp.file("out" + std::to_string(n) + ".pdf"));
    });
  for (auto& thread : threads) thread.join();
  for (int n = 0; n < 20; ++n) {
    EXPECT_EQ(outcomes[n].failure, Failure::none) << n << ": " << outcomes[n].detail;
    EXPECT_EQ(outcomes[n].pages, pages[n % 5]) << names[n % 5];
  }
  EXPECT_EQ(converter.processesStarted(), 2);
}

TEST_F(OfficeConverterTest, EndingTheConverterEndsItsProcesses) {
  std::string work = temp.file("work-ending");
  {
    OfficeConverter converter(optionsIn(work));
    makeCorpus(temp.file("corpus"), 9, temp.file("macro-ran"));
    ASSERT_EQ(
        converter.convert(fs::path(temp.file("corpus")) / "utf8.txt", "txt", temp.file("a.pdf"))
            .failure,
        Failure::none);
    EXPECT_GE(processesMentioning(work), 2);
  }
  // Killed processes are gone once reaped; LibreOffice's own child is reaped by the system.
  for (int waited = 0; waited < 300 && processesMentioning(work) > 0; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(processesMentioning(work), 0);
}

// Each office process has the limits asked for and, where the system permits, a network of its
// own.
TEST_F(OfficeConverterTest, ProcessesRunUnderLimitsWithoutTheNetwork) {
  std::string work = temp.file("work-limits");
  ConverterOptions options = optionsIn(work);
  options.memoryLimitBytes = 3ULL << 30;
  options.cpuLimit = std::chrono::seconds(1234);
  OfficeConverter converter(options);
  makeCorpus(temp.file("corpus"), 9, temp.file("macro-ran"));
  ASSERT_EQ(converter.convert(fs::path(temp.file("corpus")) / "utf8.txt", "txt", temp.file("a.pdf"))
                .failure,
            Failure::none);
  std::vector<int> pids = officePids(work);
  ASSERT_FALSE(pids.empty());
  std::error_code error;
  fs::path ownNetwork = fs::read_symlink("/proc/self/ns/net", error);
  for (int pidNumber : pids) {
    std::string pid = std::to_string(pidNumber);
    std::string limits = test::readFile("/proc/" + pid + "/limits");
    EXPECT_NE(limits.find("Max cpu time              1234"), std::string::npos) << limits;
    EXPECT_NE(limits.find("Max address space         3221225472"), std::string::npos) << limits;
    fs::path network = fs::read_symlink("/proc/" + pid + "/ns/net", error);
    EXPECT_EQ(network != ownNetwork, converter.networkIsolated()) << pid;
  }
  // Wherever this machine lets a process take new user and network namespaces, the converter
  // must have done so.
  if (std::system("unshare --user --net true >/dev/null 2>&1") == 0) {
    EXPECT_TRUE(converter.networkIsolated());
  }
}

// LibreOffice ending between documents (a crash, its CPU time spent) is no fault of the next
// document: it converts on a fresh process.
TEST_F(OfficeConverterTest, OfficeEndedWhileIdleIsReplacedForTheNextDocument) {
  std::string work = temp.file("work-crash");
  ConverterOptions options = optionsIn(work);
  options.processes = 1;
  OfficeConverter converter(options);
  makeCorpus(temp.file("corpus"), 9, temp.file("macro-ran"));
  fs::path docx = fs::path(temp.file("corpus")) / "curriculo.docx";
  ASSERT_EQ(converter.convert(docx, "docx", temp.file("a.pdf")).failure, Failure::none);
  std::vector<int> pids = officePids(work);
  ASSERT_FALSE(pids.empty());
  for (int pid : pids) kill(pid, SIGKILL);
  for (int waited = 0; waited < 600 && !officePids(work).empty(); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Outcome next = converter.convert(docx, "docx", temp.file("b.pdf"));
  EXPECT_EQ(next.failure, Failure::none) << next.detail;
  EXPECT_EQ(next.pages, 3);
  EXPECT_EQ(converter.processesStarted(), 2);
}

// A worker killed on its own (not through its process group) takes its LibreOffice with it, and
// the pool replaces both for the next document.
TEST_F(OfficeConverterTest, KilledWorkerTakesItsOfficeAlong) {
  std::string work = temp.file("work-worker");
  ConverterOptions options = optionsIn(work);
  options.processes = 1;
  OfficeConverter converter(options);
  makeCorpus(temp.file("corpus"), 9, temp.file("macro-ran"));
  fs::path text = fs::path(temp.file("corpus")) / "utf8.txt";
  ASSERT_EQ(converter.convert(text, "txt", temp.file("a.pdf")).failure, Failure::none);
  ASSERT_FALSE(officePids(work).empty());
  std::vector<int> workers = processesWith({"office_worker.py", work});
  for (int pid : workers) kill(pid, SIGKILL);
  ASSERT_EQ(workers.size(), 1u);
  for (int waited = 0; waited < 600 && !officePids(work).empty(); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(officePids(work).empty());
  Outcome next = converter.convert(text, "txt", temp.file("b.pdf"));
  EXPECT_EQ(next.failure, Failure::none) << next.detail;
  EXPECT_EQ(converter.processesStarted(), 2);
}

TEST_F(OfficeConverterTest, NoProcessesMeansUnavailable) {
  ConverterOptions options = optionsIn(temp.file("work"));
  options.processes = 0;
  OfficeConverter converter(options);
  test::writeFile(temp.file("a.txt"), "texto\n");
  EXPECT_EQ(converter.convert(temp.file("a.txt"), "txt", temp.file("a.pdf")).failure,
            Failure::unavailable);
}

}  // namespace
}  // namespace tamsel::convert
