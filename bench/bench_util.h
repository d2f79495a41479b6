// What the benchmark programs share: statistics, the rows of the results table, child
// processes, the memory of a process, and a small keep-alive HTTP client for loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Returns the seconds from `start` to now.
double secondsSince(Clock::time_point start);

// Returns the median of `values` (the mean of the two middle ones for an even count); 0 when
// empty.
double median(std::vector<double> values);

// Returns the `p`-th percentile (0..100) of `values` by the nearest-rank rule; 0 when empty.
double percentile(std::vector<double> values, double p);

// Returns `value` printed with `decimals` decimals.
std::string fixed(double value, int decimals);

// One row of the results table. `ratio` is the measured figure over its reference in the
// sense that the target names; `met` is empty when the row has no target of its own.
struct Row {
  std::string item;
  std::string figure;
  std::string measured;
  std::string reference;
  std::string ratio;
  std::string target;
  std::optional<bool> met;
};

// Prints `row` as one Markdown table line on standard output (the driver script collects
// these lines into bench/RESULTS.md).
void printRow(const Row& row);

// Prints a progress or detail line on standard error.
void note(const std::string& text);

// A child process started by spawn(); ended by stop() or by the destructor.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Sends SIGTERM (SIGKILL after 2 s) and reaps the process.
  void stop();
  // Returns true when the process has ended (it is reaped then); false while it runs.
  bool ended();

 private:
  pid_t pid_ = -1;
};

// Starts `argv` with the current environment plus `env` ("NAME=value" entries, which win).
// Standard output goes to `stdoutPath` when not empty. Returns a child that is not running
// when the program cannot be started.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& stdoutPath = "");

// Returns field `field` ("VmRSS", "VmHWM") of /proc/<pid>/status in KiB, or -1.
long statusKiB(pid_t pid, const char* field);

// Resets the peak resident size (VmHWM) of `pid` to its current size. Returns false when
// the kernel refuses.
bool resetPeak(pid_t pid);

// Samples the resident size of `pid` every millisecond on a thread of its own while it
// lives; peakKiB() is the highest value seen. Complements VmHWM where it cannot be reset.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid);
  ~RssSampler();
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;
  long peakKiB() const;

 private:
  struct Impl;
  Impl* impl_;
};

// Runs `command` through the shell and returns its standard output, or nullopt when it
// exits with a status other than 0.
std::optional<std::string> capture(const std::string& command);

// Runs each command of `commands` through the shell at the same time and waits for all.
// Returns the seconds from the first start to the last end, or nullopt when one failed.
std::optional<double> runTogether(const std::vector<std::string>& commands);

// Returns a TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort();

// Returns true when something accepts connections on 127.0.0.1:`port`.
bool portAnswers(std::uint16_t port);

// Writes `bytes` bytes of a fixed pseudo-random pattern that starts like a PDF to `path`.
bool writePayload(const std::string& path, std::uint64_t bytes);

// A blocking HTTP/1.1 client on one keep-alive connection to 127.0.0.1, reconnecting when
// the server closes it.
class HttpConnection {
 public:
  struct Answer {
    int status = 0;  // 0: no answer (refused, broken)
    std::string body;
  };

  explicit HttpConnection(std::uint16_t port) : port_(port) {}
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends `method` `path` with the extra header lines `headers` (each ending in "\r\n") and
  // `body`; returns the answer.
  Answer send(const std::string& method, const std::string& path, const std::string& headers,
              const std::string& body = "");

 private:
  bool connectNow();
  void closeNow();
  std::optional<Answer> exchange(const std::string& request);

  std::uint16_t port_;
  int fd_ = -1;
  std::string pending_;  // bytes read past the previous answer
};

// Returns the kiosk key written into the page `html`, or "".
std::string kioskKeyOf(const std::string& html);

}  // namespace bench
