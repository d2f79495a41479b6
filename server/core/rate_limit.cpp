/*
 * Limits events per key over a sliding window, and spaces out retries per key with doubling
 * delays. Attempt takes a limiter place before a check and gives it back on destruction unless
 * marked failed. ProofAttempt pairs two Attempts, one per client address and one per named thing.
 * DelayedAttempt wraps Backoff::begin and Backoff::end around its own lifetime.
 */
#include "rate_limit.h"

#include <algorithm>
#include <iterator>

namespace tamsel::server {
namespace {

// Keys beyond this many are swept of idle entries, so a flood of addresses cannot grow the map
// for long.
constexpr std::size_t kSweepAbove = 10000;

}  // namespace

RateLimiter::RateLimiter(std::size_t limit, std::chrono::seconds window)
    : limit_(limit), window_(window) {}

bool RateLimiter::take(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::deque<Clock::time_point>& events = eventsOf(key, now);
  // Example with limit 3 and a 60 s window, after events at 0, 10 and 20 s: a take at 59 s is
  // refused. At 60 s the event at 0 s has aged out, so the take passes.
  if (events.size() >= limit_) return false;
  events.push_back(now);
  return true;
}

bool RateLimiter::exhausted(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  return eventsOf(key, now).size() >= limit_;
}

void RateLimiter::giveBack(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = events_.find(key);
  if (it != events_.end() && !it->second.empty()) it->second.pop_back();
}

Attempt::Attempt(RateLimiter& limiter, std::string key)
    : limiter_(limiter), key_(std::move(key)), taken_(limiter_.take(key_)) {}

Attempt::~Attempt() {
  if (taken_ && !failed_) limiter_.giveBack(key_);
}

std::deque<RateLimiter::Clock::time_point>& RateLimiter::eventsOf(const std::string& key,
                                                                  Clock::time_point now) {
  // Sweeps run only above 10000 keys and at most once per eighth of a window, so a large map is
  // not scanned on every call.
  if (events_.size() > kSweepAbove && now - lastSweep_ > window_ / 8) forgetIdleKeys(now);
  std::deque<Clock::time_point>& events = events_[key];
  while (!events.empty() && now - events.front() >= window_) events.pop_front();
  return events;
}

void RateLimiter::forgetIdleKeys(Clock::time_point now) {
  lastSweep_ = now;
  for (auto it = events_.begin(); it != events_.end();) {
    if (it->second.empty() || now - it->second.back() >= window_) {
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
}

ProofAttempt::ProofAttempt(RateLimiter& byAddress, const std::string& address, RateLimiter& byThing,
                           const std::string& thing)
    : address_(byAddress, address) {
  if (!thing.empty()) thing_.emplace(byThing, thing);
}

bool ProofAttempt::failed() {
  // If either limit was already reached, neither Attempt is marked, so each gives back whatever
  // place it took.
  if (!address_.taken() || (thing_ && !thing_->taken())) return false;
  address_.failed();
  if (thing_) thing_->failed();
  return true;
}

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                 std::chrono::milliseconds forget)
    : first_(first), cap_(cap), forget_(forget) {}

std::int64_t Backoff::begin(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (keys_.size() > kSweepAbove) forgetQuietKeys(now);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    keys_[key].inFlight = true;
    return 0;
  }
  Key& k = it->second;
  if (k.failures > 0 && now - k.lastFailure >= forget_ && !k.inFlight) k = Key{};
  if (k.inFlight) return 1;
  if (now < k.until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(k.until - now).count();
    // Whole seconds, rounded up: 1500 ms left gives 2, and 1 ms gives 1.
    return std::max<std::int64_t>(1, (left + 999) / 1000);
  }
  k.inFlight = true;
  return 0;
}

void Backoff::end(const std::string& key, bool failed, bool succeeded, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  Key& k = it->second;
  k.inFlight = false;
  // A success drops the key. So does a check that could not be made on a key that never failed.
  if (succeeded || (!failed && k.failures == 0)) {
    keys_.erase(it);
    return;
  }
  if (!failed) return;
  ++k.failures;
  std::chrono::milliseconds delay = cap_;
  // With first 1 s and cap 60 s, failures 1, 2 and 3 wait 1, 2 and 4 s, and the seventh gets 60 s
  // instead of 64. Past 30 failures the cap is used directly, so the shift never exceeds 29.
  if (k.failures <= 30) delay = std::min(cap_, first_ * (std::int64_t(1) << (k.failures - 1)));
  k.until = now + delay;
  k.lastFailure = now;
}

void Backoff::forgetQuietKeys(Clock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    bool quiet = !it->second.inFlight && now - it->second.lastFailure >= forget_;
    it = quiet ? keys_.erase(it) : std::next(it);
  }
}

DelayedAttempt::DelayedAttempt(Backoff& backoff, std::string key)
    : backoff_(backoff), key_(std::move(key)), wait_(backoff_.begin(key_)) {}

DelayedAttempt::~DelayedAttempt() {
  // Only an attempt that begin let start is ended, so a refused one never clears the in-flight
  // mark of the attempt that holds it.
  if (wait_ == 0) backoff_.end(key_, failed_, succeeded_);
}

}  // namespace tamsel::server
