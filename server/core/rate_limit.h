// Limits on how often one client may do something: opening relay sessions, uploading, and
// failing to name a voucher or a secret (so that codes cannot be enumerated).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tamsel::server {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `limit` events per key within any `window`.
  RateLimiter(std::size_t limit, std::chrono::seconds window);

  // Counts one event of `key` and returns true, or returns false without counting it when
  // `key` already had `limit` events within the window.
  bool take(const std::string& key, Clock::time_point now = Clock::now());
  // Returns true when `key` has used up its events within the window.
  bool exhausted(const std::string& key, Clock::time_point now = Clock::now());
  // Forgets the newest event of `key` (an attempt taken beforehand that turned out not to count).
  void giveBack(const std::string& key);

 private:
  std::deque<Clock::time_point>& eventsOf(const std::string& key, Clock::time_point now);
  void forgetIdleKeys(Clock::time_point now);

  std::size_t limit_;
  std::chrono::seconds window_;
  std::mutex mu_;
  std::map<std::string, std::deque<Clock::time_point>> events_;
  Clock::time_point lastSweep_{};
};

// One attempt that may turn out a failure (a wrong code or secret): it takes its place in the
// limit before the check, so attempts sent all at once cannot all pass a limit not yet reached,
// and gives the place back on destruction unless it failed.
class Attempt {
 public:
  // Takes a place for `key` in `limiter`; taken() is false, and nothing counted, when none is
  // left.
  Attempt(RateLimiter& limiter, std::string key);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // Returns whether the attempt has its place.
  bool taken() const { return taken_; }
  // Keeps the place counted: the attempt failed.
  void failed() { failed_ = true; }

 private:
  RateLimiter& limiter_;
  std::string key_;
  bool taken_ = false;
  bool failed_ = false;
};

}  // namespace tamsel::server
