// Linux: a pool of warm LibreOffice processes. Each process is a Python worker (office_worker.py)
// that starts LibreOffice with a profile of its own and talks UNO to it; the pool speaks one JSON
// line per request and answer with it over a socket pair. The worker and its LibreOffice form one
// process group, under resource limits and, where the kernel permits, in private user and network
// namespaces: a document's linked pictures, OLE links or external data cannot reach any network.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "office_converter.h"
#include "worker_script.h"

extern char** environ;

namespace tamsel::convert {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a new process may take to answer that it is ready (a first start fills its profile).
constexpr std::chrono::seconds kStartLimit{180};

// The profile settings of every process: macros never run, remote links are blocked, the locale
// is Brazilian (A4 paper for documents that do not set theirs), no first-start dialogs.
constexpr char kProfileSettings[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="UseLocking" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Setup/L10N"><prop oor:name="ooSetupSystemLocale" oor:op="fuse"><value>pt-BR</value></prop></item>
<item oor:path="/org.openoffice.Setup/L10N"><prop oor:name="ooLocale" oor:op="fuse"><value>pt-BR</value></prop></item>
</oor:items>
)";

// One warm process: the worker's pid (its process group) and the pool's end of its socket.
struct Worker {
  pid_t pid = -1;
  int socket = -1;
  bool ready = false;
  bool busy = false;
  std::string buffer;  // answer bytes read past the last line
  fs::path dir;        // profile, temporary folder and log of this process
};

// Returns whether `bytes` is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    std::uint32_t point = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if ((length == 2 && point < 0x80) || (length == 3 && point < 0x800) ||
        (length == 4 && point < 0x10000) || point > 0x10FFFF ||
        (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Returns the whole file at `path` ("" when unreadable).
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the import filter and its options for a text file (.txt or .csv): UTF-8 when the whole
// file is valid UTF-8, else Windows-1252; a .csv's separator is the commonest of , ; and tab on
// its first line. Other kinds get no filter: LibreOffice knows them by their content.
std::pair<std::string, std::string> importFilterOf(const fs::path& input,
                                                   const std::string& extension) {
  if (extension != "txt" && extension != "csv") return {"", ""};
  std::string bytes = readAll(input);
  bool utf8 = isValidUtf8(bytes);
  if (extension == "txt") return {"Text (encoded)", utf8 ? "UTF8,LF,,," : "MS_1252,LF,,,"};
  std::string firstLine = bytes.substr(0, bytes.find('\n'));
  int separator = ',';
  auto count = [&](char c) { return std::count(firstLine.begin(), firstLine.end(), c); };
  if (count(';') > count(separator)) separator = ';';
  if (count('\t') > count(static_cast<char>(separator))) separator = '\t';
  // Separator, text delimiter ("), character set (76 = UTF-8, 1 = Windows-1252), first line.
  return {"Text - txt - csv (StarCalc)",
          std::to_string(separator) + ",34," + (utf8 ? "76" : "1") + ",1"};
}

// Returns whether a child may enter new user and network namespaces on this machine.
bool probeNamespaces() {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes all of `text` to the file `path` from a forked child (async-signal-safe calls only).
bool writeFileRaw(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

struct OfficeConverter::Pool {
  ConverterOptions options;
  fs::path script;
  bool isolated = false;
  std::atomic<int> started{0};
  std::mutex mutex;
  std::condition_variable freed;
  std::vector<Worker> workers;
  std::size_t waiting = 0;
  std::atomic<unsigned long> nextJob{0};

  // Starts the worker's process: a new process group, limits, namespaces, the socket as its
  // standard input and output, its log as standard error. Returns false when it cannot start.
  bool start(Worker& worker) {
    std::error_code error;
    fs::remove_all(worker.dir / "tmp", error);
    fs::create_directories(worker.dir / "tmp", error);
    fs::create_directories(worker.dir / "profile" / "user", error);
    fs::path settings = worker.dir / "profile" / "user" / "registrymodifications.xcu";
    if (!fs::exists(settings)) std::ofstream(settings) << kProfileSettings;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    int log =
        open((worker.dir / "office.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Everything the child needs is prepared before fork: it may only make plain system calls.
    std::string python = options.python.string();
    std::string scriptPath = script.string();
    std::string office = options.office.string();
    std::string profile = (worker.dir / "profile").string();
    std::vector<char*> argv{python.data(), scriptPath.data(), office.data(), profile.data(),
                            nullptr};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      if (text.rfind("TMPDIR=", 0) != 0 && text.rfind("HOME=", 0) != 0)
        environment.emplace_back(text);
    }
    environment.push_back("TMPDIR=" + (worker.dir / "tmp").string());
    environment.push_back("HOME=" + (worker.dir / "tmp").string());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string uidMap = std::to_string(getuid()) + " " + std::to_string(getuid()) + " 1";
    std::string gidMap = std::to_string(getgid()) + " " + std::to_string(getgid()) + " 1";
    rlimit memory{options.memoryLimitBytes, options.memoryLimitBytes};
    auto cpuSeconds = static_cast<rlim_t>(options.cpuLimit.count());
    rlimit cpu{cpuSeconds, cpuSeconds + 5};
    bool isolate = isolated;

    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (isolate && unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        writeFileRaw("/proc/self/setgroups", "deny");
        writeFileRaw("/proc/self/uid_map", uidMap);
        writeFileRaw("/proc/self/gid_map", gidMap);
      } else if (isolate) {
        _exit(126);
      }
      setrlimit(RLIMIT_AS, &memory);
      setrlimit(RLIMIT_CPU, &cpu);
      dup2(pair[1], 0);
      dup2(pair[1], 1);
      if (log >= 0) dup2(log, 2);
      close_range(3, ~0U, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(pair[1]);
    if (log >= 0) close(log);
    if (pid < 0) {
      close(pair[0]);
      return false;
    }
    worker.pid = pid;
    worker.socket = pair[0];
    worker.ready = false;
    worker.buffer.clear();
    ++started;
    return true;
  }

  // Ends the worker's whole process group at once and reaps the worker.
  static void stop(Worker& worker) {
    if (worker.pid > 0) {
      kill(-worker.pid, SIGKILL);
      while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (worker.socket >= 0) close(worker.socket);
    worker.pid = -1;
    worker.socket = -1;
    worker.ready = false;
    worker.buffer.clear();
  }

  // Reads the worker's next answer line, waiting until `deadline`; nullopt on time out or end.
  static std::optional<nlohmann::json> readAnswer(Worker& worker, Clock::time_point deadline) {
    while (true) {
      std::size_t end = worker.buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = worker.buffer.substr(0, end);
        worker.buffer.erase(0, end + 1);
        auto answer = nlohmann::json::parse(line, nullptr, false);
        if (answer.is_object()) return answer;
        continue;  // not an answer (a stray line from a library): the answer is still to come
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd descriptor{worker.socket, POLLIN, 0};
      int polled = poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (polled < 0 && errno != EINTR) return std::nullopt;
      if (polled <= 0) continue;
      char chunk[4096];
      ssize_t got = read(worker.socket, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      worker.buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Sends one request line; false when the worker is gone.
  static bool send(Worker& worker, const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = ::send(worker.socket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Makes sure the worker runs and has answered that it is ready; a detail when it cannot.
  std::optional<std::string> prepare(Worker& worker) {
    if (worker.pid > 0 && waitpid(worker.pid, nullptr, WNOHANG) != 0)
      stop(worker);  // ended while idle
    if (worker.pid < 0 && !start(worker)) return "the office process did not start";
    if (worker.ready) return std::nullopt;
    auto answer = readAnswer(
        worker, Clock::now() + std::max<Clock::duration>(kStartLimit, options.timeLimit));
    if (answer && answer->value("ready", false)) {
      worker.ready = true;
      return std::nullopt;
    }
    std::string detail = answer ? answer->value("detail", "") : "no answer";
    stop(worker);
    // A profile left broken by a killed process must not keep the next one from starting.
    std::error_code error;
    fs::remove_all(worker.dir / "profile", error);
    return "the office process did not start: " + detail;
  }

  // Converts with the worker it holds; kills and replaces the process on a time out.
  Outcome run(Worker& worker, const fs::path& input, const std::string& extension,
              const fs::path& output) {
    fs::path job = options.workDir / "jobs" / std::to_string(nextJob++);
    struct Remove {
      fs::path path;
      ~Remove() {
        std::error_code error;
        fs::remove_all(path, error);
      }
    } removeJob{job};
    std::error_code error;
    fs::create_directories(job, error);
    fs::path document = job / ("document." + (extension.empty() ? std::string("bin") : extension));
    fs::path pdf = job / "document.pdf";
    if (error || !fs::copy_file(input, document, error) || error)
      return {Failure::unreadable, 0, "cannot copy the document: " + error.message()};
    auto [filter, filterOptions] = importFilterOf(document, extension);
    const char* stallMark = std::getenv("TAMSEL_CONVERT_TEST_STALL_MARK");
    nlohmann::json request{{"input", document.string()},
                           {"output", pdf.string()},
                           {"filter", filter},
                           {"options", filterOptions},
                           {"maxPages", options.maxPages},
                           {"stallMark", stallMark ? stallMark : ""}};
    // A process that ended between documents (its CPU time spent, a crash) is found only when
    // the document reaches it: the document gets one more try on a fresh process, and is blamed
    // only when the office ends on it again.
    std::optional<nlohmann::json> answer;
    for (int attempt = 0; !answer; ++attempt) {
      if (auto problem = prepare(worker)) return {Failure::unavailable, 0, *problem};
      if (!send(worker, request.dump() + "\n")) {
        stop(worker);
        if (attempt == 0) continue;
        return {Failure::unavailable, 0, "the office process ended"};
      }
      Clock::time_point deadline = Clock::now() + options.timeLimit;
      answer = readAnswer(worker, deadline);
      // No answer before the time limit means the worker ended (its answer can never come).
      bool ended = answer ? answer->value("failure", "") == "officeEnded" : Clock::now() < deadline;
      if (answer && !ended) break;
      bool alive = !ended && worker.pid > 0 && waitpid(worker.pid, nullptr, WNOHANG) == 0;
      stop(worker);
      start(worker);  // the replacement warms up while the pool waits for the next document
      if (alive)
        return {Failure::timedOut, 0, "over the time limit: the office process was replaced"};
      if (attempt > 0) return {Failure::unreadable, 0, "the office process ended on this document"};
      answer.reset();
    }
    std::string detail = answer->value("detail", "");
    if (!answer->value("ok", false)) {
      std::string failure = answer->value("failure", "");
      if (failure == "tooManyPages")
        return {Failure::tooManyPages, answer->value("pages", 0), detail};
      return {Failure::unreadable, 0, detail};
    }
    fs::copy_file(pdf, output, fs::copy_options::overwrite_existing, error);
    if (error) return {Failure::unavailable, 0, "cannot write the PDF: " + error.message()};
    return {Failure::none, answer->value("pages", 0), detail};
  }
};

std::optional<fs::path> findOffice() {
  for (const char* candidate : {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice",
                                "/opt/libreoffice/program/soffice", "/usr/local/bin/soffice"}) {
    if (access(candidate, X_OK) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

OfficeConverter::OfficeConverter(ConverterOptions options) : pool_(std::make_unique<Pool>()) {
  pool_->options = std::move(options);
  std::error_code error;
  fs::create_directories(pool_->options.workDir, error);
  fs::remove_all(pool_->options.workDir / "jobs", error);
  pool_->script = pool_->options.workDir / "office_worker.py";
  std::ofstream(pool_->script) << kWorkerScript;
  pool_->isolated = pool_->options.isolateNetwork && probeNamespaces();
  for (int n = 0; n < pool_->options.processes; ++n) {
    Worker worker;
    worker.dir = pool_->options.workDir / ("process-" + std::to_string(n));
    pool_->workers.push_back(std::move(worker));
  }
  for (auto& worker : pool_->workers) pool_->start(worker);
}

OfficeConverter::~OfficeConverter() {
  for (auto& worker : pool_->workers) Pool::stop(worker);
  std::error_code error;
  fs::remove_all(pool_->options.workDir / "jobs", error);
}

Outcome OfficeConverter::convert(const fs::path& input, const std::string& extension,
                                 const fs::path& output) {
  Pool& pool = *pool_;
  Worker* worker = nullptr;
  {
    std::unique_lock lock(pool.mutex);
    auto free = [&] {
      for (auto& candidate : pool.workers)
        if (!candidate.busy) return &candidate;
      return static_cast<Worker*>(nullptr);
    };
    if (pool.workers.empty()) return {Failure::unavailable, 0, "the converter has no processes"};
    worker = free();
    if (!worker) {
      if (pool.waiting >= pool.options.maxQueued)
        return {Failure::unavailable, 0, "too many documents waiting"};
      ++pool.waiting;
      pool.freed.wait(lock, [&] { return (worker = free()) != nullptr; });
      --pool.waiting;
    }
    worker->busy = true;
  }
  Outcome outcome = pool.run(*worker, input, extension, output);
  {
    std::lock_guard lock(pool.mutex);
    worker->busy = false;
  }
  pool.freed.notify_one();
  return outcome;
}

bool OfficeConverter::networkIsolated() const {
  return pool_->isolated;
}

int OfficeConverter::processesStarted() const {
  return pool_->started;
}

}  // namespace tamsel::convert
