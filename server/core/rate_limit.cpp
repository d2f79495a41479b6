#include "rate_limit.h"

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

}  // namespace tamsel::server
