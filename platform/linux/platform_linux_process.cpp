// Linux child processes and the kiosk browser's command line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform.h"

extern char** environ;

namespace tamsel::platform {

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  std::string wait() {
    // Wait without reaping first, so the pid stays ours (and safe to kill) until the lock
    // below marks it reaped.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) break;
    }
    int status = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return "wait: " + std::generic_category().message(errno);
      }
      reaped_ = true;
    }
    if (WIFEXITED(status)) {
      int code = WEXITSTATUS(status);
      return code == 0 ? "" : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) {
      int sig = WTERMSIG(status);
      return sig == SIGKILL ? "signal: killed" : std::string("signal: ") + ::strsignal(sig);
    }
    return "exited abnormally";
  }

  void kill() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  const pid_t pid_;
  std::mutex mu_;  // orders kill against reaping, so a reused pid is never signalled
  bool reaped_ = false;
};

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Returns the first executable `name` in the folders of PATH, or "".
std::string findOnPath(const std::string& name) {
  std::string path = getEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";  // an empty PATH entry means the working folder
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

struct Candidate {
  const char* name;
  bool edge;
};

// Edge first: it prints silently to the default printer just as it does on Windows.
constexpr Candidate kBrowsers[] = {
    {"microsoft-edge", true},
    {"google-chrome", false},
    {"chromium", false},
    {"chromium-browser", false},
};

}  // namespace

CommandResult browserCommand(const std::string& url, const std::string& profileDir) {
  for (const Candidate& c : kBrowsers) {
    std::string path = findOnPath(c.name);
    if (path.empty()) continue;
    CommandResult r;
    r.command.path = path;
    r.command.args = {
        "--kiosk",
        url,
        "--kiosk-printing",
        "--no-first-run",
        "--no-default-browser-check",
        "--user-data-dir=" + profileDir,
        "--disable-pinch",
        "--overscroll-history-navigation=0",
        "--disable-features=Translate,msEdgeTranslate",
        "--autoplay-policy=no-user-gesture-required",
    };
    if (c.edge) r.command.args.push_back("--edge-kiosk-type=fullscreen");
    return r;
  }
  CommandResult r;
  r.error = "Microsoft Edge ou Google Chrome não encontrado";
  return r;
}

StartResult startProcess(const Command& command) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.path.c_str()));
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child gets /dev/null as its standard streams and no other descriptor of the service:
  // a listening socket or a connection it inherited would outlive the service.
  posix_spawn_file_actions_t actions;
  int err = posix_spawn_file_actions_init(&actions);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  if (err == 0)
    err = ::posix_spawn(&pid, command.path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);

  StartResult r;
  if (err != 0) {
    r.error = "start " + command.path + ": " + std::generic_category().message(err);
    return r;
  }
  r.child = std::make_shared<ChildProcess>(pid);
  return r;
}

std::string waitProcess(ChildProcess& child) {
  return child.wait();
}

void killProcess(ChildProcess& child) {
  child.kill();
}

void openDefaultBrowser(const std::string& url) {
  std::string opener = findOnPath("xdg-open");
  if (opener.empty()) return;
  StartResult r = startProcess(Command{opener, {url}});
  if (!r.child) return;
  // Nobody waits for the hand-over; a thread of its own reaps it so no zombie is left.
  std::thread([child = r.child] { child->wait(); }).detach();
}

}  // namespace tamsel::platform
