// Limits on how often one client may do something: opening relay sessions, uploading, and
// failing to name a voucher or a secret (so that codes cannot be enumerated). Failures are
// counted per client address and per thing named, a request that proves itself is never
// refused for others' failures, and wrong passwords bring growing delays, not a lock-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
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

// One request that either proves itself (a right secret, a live code) or fails. Its failure
// takes a place under the client's address and under the thing it named (a store code, a
// session code) before the check, so failures sent at once cannot all pass; a request that
// proves itself gives both places back and is never refused here, whatever others failed.
class ProofAttempt {
 public:
  // Takes the places; `thing` "" counts the address only.
  ProofAttempt(RateLimiter& byAddress, const std::string& address, RateLimiter& byThing,
               const std::string& thing);

  // Records that the request failed its proof. Returns true when the failure is within both
  // limits (answer it as the failure it is), false when a limit was already reached (answer
  // 429; nothing more is counted).
  bool failed();

 private:
  Attempt address_;
  std::optional<Attempt> thing_;
};

// Growing delays for one key (an e-mail from one client address) instead of a lock-out: after
// n failures in a row the key waits min(first * 2^(n-1), cap) before its next attempt; one
// attempt of a key is checked at a time; a success forgets the key, and so does a quiet spell
// of `forget` after its last failure.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap,
          std::chrono::milliseconds forget);

  // Starts an attempt of `key`: returns 0 when it may be checked now (it is then in flight
  // until end()), else the whole seconds to wait (at least 1) and nothing starts.
  std::int64_t begin(const std::string& key, Clock::time_point now = Clock::now());
  // Ends the attempt begun for `key`: `failed` starts the next, longer delay; `succeeded`
  // forgets the key; neither (the check could not be made) leaves the delay as it was.
  void end(const std::string& key, bool failed, bool succeeded,
           Clock::time_point now = Clock::now());

 private:
  struct Key {
    int failures = 0;
    bool inFlight = false;
    Clock::time_point until{};  // no attempt before this
    Clock::time_point lastFailure{};
  };
  void forgetQuietKeys(Clock::time_point now);

  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds forget_;
  std::mutex mu_;
  std::map<std::string, Key> keys_;
};

// One attempt under a Backoff, ended on destruction as neither failed nor succeeded unless
// marked.
class DelayedAttempt {
 public:
  DelayedAttempt(Backoff& backoff, std::string key);
  ~DelayedAttempt();
  DelayedAttempt(const DelayedAttempt&) = delete;
  DelayedAttempt& operator=(const DelayedAttempt&) = delete;

  // Returns 0 when the attempt may be checked, else the seconds to wait (for Retry-After).
  std::int64_t waitSeconds() const { return wait_; }
  void failed() { failed_ = true; }
  void succeeded() { succeeded_ = true; }

 private:
  Backoff& backoff_;
  std::string key_;
  std::int64_t wait_ = 0;
  bool failed_ = false;
  bool succeeded_ = false;
};

}  // namespace tamsel::server
