/*
 * Implements the helpers declared in bench_util.h: order statistics over sorted copies, Markdown
 * table output, child processes and their memory as read from /proc, shell commands, loopback
 * sockets, payload files and a small HTTP client. Child holds one pid and sets it to -1 once the
 * process is reaped, so stop(), ended() and the destructor never wait on it twice. RssSampler's
 * thread and destructor share one Impl: the destructor sets stop, joins, then deletes it.
 * HttpConnection::send builds the request text and connects lazily; exchange reads one answer, and
 * any bytes read past it wait in pending_ for the next call.
 */
#include "bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

// The process's own environment, which spawn copies and merges with the overrides.
extern char** environ;

namespace bench {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  // For [4, 1, 3, 2] the sorted middle pair is 2 and 3, giving 2.5.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank: p = 99 over 10 values gives ceil(9.9) = 10, the largest. The clamp maps p = 0 to
  // rank 1, the smallest, and keeps ranks above the count in range.
  auto rank = std::size_t(std::ceil(p / 100 * double(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void printRow(const Row& row) {
  // An empty `met` prints a dash, true prints "met", and false prints a bold "missed".
  std::string verdict = !row.met ? "—" : *row.met ? "met" : "**missed**";
  std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.item.c_str(), row.figure.c_str(),
              row.measured.c_str(), row.reference.c_str(), row.ratio.c_str(), row.target.c_str(),
              verdict.c_str());
  // Flushed at once so each row reaches a pipe, such as a driver script's, as soon as it is
  // printed.
  std::fflush(stdout);
}

void note(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Stops this object's own child first so it is not left running. The other object ends at -1, so
// its destructor does nothing.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 200 checks 10 ms apart give the child about 2 s to exit after SIGTERM.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Child::ended() {
  if (pid_ <= 0) return true;
  // With WNOHANG, waitpid returns 0 while the child still runs, and the pid only once it has been
  // reaped.
  if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& stdoutPath) {
  std::vector<std::string> merged;
  // Keeps each inherited entry whose name is not overridden. With PATH=/bin inherited and env
  // {"PATH=/x"}, only PATH=/x is passed. The "=" in the prefix keeps PATH from matching PATHX.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = std::any_of(env.begin(), env.end(), [&](const std::string& o) {
      return o.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!overridden) merged.push_back(entry);
  }
  merged.insert(merged.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : merged) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdoutPath.empty()) {
    // The child's descriptor 1 is opened on the file, which is created with mode 0600 or
    // truncated.
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? Child(pid) : Child();
}

long statusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    // stol skips the spaces and stops at " kB", so "VmRSS:    1234 kB" gives 1234.
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

bool resetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  // On Linux, writing 5 to clear_refs resets the process's peak resident size. The flushed
  // stream's state shows whether the kernel accepted it.
  clear << "5";
  clear.flush();
  return bool(clear);
}

struct RssSampler::Impl {
  pid_t pid;
  std::atomic<long> peak{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

RssSampler::RssSampler(pid_t pid) : impl_(new Impl) {
  impl_->pid = pid;
  impl_->thread = std::thread([impl = impl_] {
    while (!impl->stop) {
      // After the process is gone statusKiB returns -1, which max ignores, so the peak already
      // seen is kept.
      impl->peak = std::max(impl->peak.load(), statusKiB(impl->pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

RssSampler::~RssSampler() {
  impl_->stop = true;
  impl_->thread.join();
  delete impl_;
}

long RssSampler::peakKiB() const {
  return impl_->peak;
}

std::optional<std::string> capture(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  // Any non-zero pclose status counts as failure, so a command killed by a signal fails too.
  if (status != 0) return std::nullopt;
  return out;
}

std::optional<double> runTogether(const std::vector<std::string>& commands) {
  Clock::time_point start = Clock::now();
  std::vector<std::future<bool>> runs;
  for (const auto& command : commands) {
    runs.push_back(std::async(std::launch::async, [command] { return bool(capture(command)); }));
  }
  bool ok = true;
  // get() is called before && so every run is waited for, even after one has failed.
  for (auto& run : runs) ok = run.get() && ok;
  double seconds = secondsSince(start);
  if (!ok) return std::nullopt;
  return seconds;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

// Binding port 0 lets the kernel choose a free port. The socket is then closed, so another process
// may take the port. Returns 0 when bind or getsockname fails.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool portAnswers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool writePayload(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // One 1 MiB block is filled once. A 2.5 MiB payload is written as 1 MiB, 1 MiB and 0.5 MiB
  // slices of it. The fixed seed makes each run write the same bytes.
  std::vector<char> block(1 << 20);
  std::uint32_t x = 2463534242u;  // xorshift: bytes that no layer can compress
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  // Overwrites the first 9 bytes so the file starts with a PDF header.
  std::memcpy(block.data(), "%PDF-1.4\n", 9);
  for (std::uint64_t left = bytes; left > 0;) {
    std::size_t n = std::size_t(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), std::streamsize(n));
    block[9] = char(left);  // not one block repeated
    left -= n;
  }
  return bool(out.flush());
}

HttpConnection::~HttpConnection() {
  closeNow();
}

bool HttpConnection::connectNow() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = loopback(port_);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Resets fd_ to -1, so the next send tries a fresh connection.
    closeNow();
    return false;
  }
  return true;
}

void HttpConnection::closeNow() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Leftover bytes belong to the closed connection and must not be read as the next answer.
  pending_.clear();
}

HttpConnection::Answer HttpConnection::send(const std::string& method, const std::string& path,
                                            const std::string& headers, const std::string& body) {
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + headers;
  // A POST always carries a length, even "Content-Length: 0" for an empty body.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  // A kept-alive connection that the server closed meanwhile gets one more try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 && !connectNow()) return {};
    if (std::optional<Answer> answer = exchange(request)) return *answer;
    closeNow();
  }
  // Status 0 means that both attempts failed.
  return {};
}

std::optional<HttpConnection::Answer> HttpConnection::exchange(const std::string& request) {
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    return std::nullopt;
  }
  // Bytes already read past the previous answer make up the start of this one.
  std::string data = std::move(pending_);
  pending_.clear();
  char buf[16384];
  auto readMore = [&] {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, std::size_t(n));
    return true;
  };
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) return std::nullopt;
  }
  std::string head = data.substr(0, headEnd);
  // The head is lowercased so header names match in any case. "HTTP/1.1 200 OK" gives 200 from the
  // text after the first space.
  for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
  Answer answer;
  answer.status = std::atoi(head.c_str() + head.find(' ') + 1);
  std::size_t length = 0;
  if (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:". Without that header the body is taken as empty.
    length = std::stoul(head.substr(at + 17));
  }
  std::size_t bodyStart = headEnd + 4;
  // A large body is received straight into its place, as a client that stores a download does:
  // no copy through a small buffer, no string grown and copied again on the way.
  answer.body = data.substr(bodyStart, length);
  if (answer.body.size() < length) {
    std::size_t have = answer.body.size();
    answer.body.resize(length);
    while (have < length) {
      ssize_t n = ::recv(fd_, answer.body.data() + have, length - have, 0);
      if (n <= 0) return std::nullopt;
      have += std::size_t(n);
    }
    pending_.clear();
  } else {
    // Anything past the body is kept for the next exchange on this connection.
    pending_ = data.substr(bodyStart + length);
  }
  // When the server announces a close, the socket is dropped so the next send reconnects.
  if (head.find("\r\nconnection: close") != std::string::npos) closeNow();
  return answer;
}

std::string kioskKeyOf(const std::string& html) {
  static const std::string marker = "name=\"tamsel-key\" content=\"";
  std::size_t at = html.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  // Without a closing quote, find returns npos and the rest of the page is returned.
  return html.substr(at, html.find('"', at) - at);
}

}  // namespace bench
