// The limits' arithmetic on a clock of its own: failures per address and per thing, and the
// growing delays after wrong passwords.
#include <gtest/gtest.h>

#include "rate_limit.h"

namespace tamsel::server {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, DelaysGrowFromTheFirstAndStopAtTheCap) {
  Backoff backoff(1000ms, 60000ms, 3600000ms);
  auto now = Backoff::Clock::time_point{} + 1000h;
  const std::int64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (std::int64_t wait : expected) {
    ASSERT_EQ(backoff.begin("ana", now), 0);
    backoff.end("ana", true, false, now);
    EXPECT_EQ(backoff.begin("ana", now), wait);
    EXPECT_EQ(backoff.begin("ana", now + std::chrono::seconds(wait) - 1ms), 1);
    now += std::chrono::seconds(wait);
  }
  // Another key is untouched.
  EXPECT_EQ(backoff.begin("bia", now - 1s), 0);
}

TEST(BackoffTest, OneAttemptAtATimeAndASuccessForgets) {
  Backoff backoff(1000ms, 60000ms, 3600000ms);
  auto now = Backoff::Clock::time_point{} + 1000h;
  ASSERT_EQ(backoff.begin("ana", now), 0);
  EXPECT_EQ(backoff.begin("ana", now), 1);  // in flight
  backoff.end("ana", true, false, now);
  now += 1s;
  ASSERT_EQ(backoff.begin("ana", now), 0);
  backoff.end("ana", true, false, now);
  now += 2s;
  ASSERT_EQ(backoff.begin("ana", now), 0);
  // A check that could not be made (storage down) changes nothing.
  backoff.end("ana", false, false, now);
  EXPECT_EQ(backoff.begin("ana", now), 0);
  backoff.end("ana", false, true, now);
  // Forgotten: the next failure waits the first delay again.
  ASSERT_EQ(backoff.begin("ana", now), 0);
  backoff.end("ana", true, false, now);
  EXPECT_EQ(backoff.begin("ana", now), 1);
  // An hour without failure forgets too.
  now += 1h;
  ASSERT_EQ(backoff.begin("ana", now), 0);
  backoff.end("ana", true, false, now);
  EXPECT_EQ(backoff.begin("ana", now + 999ms), 1);
  EXPECT_EQ(backoff.begin("ana", now + 1s), 0);
}

TEST(ProofAttemptTest, FailuresCountPerAddressAndPerThingAndProofsPassAlways) {
  RateLimiter byAddress(3, std::chrono::seconds(600));
  RateLimiter byThing(3, std::chrono::seconds(600));
  auto fail = [&](const std::string& address, const std::string& thing) {
    ProofAttempt attempt(byAddress, address, byThing, thing);
    return attempt.failed();
  };
  auto prove = [&](const std::string& address, const std::string& thing) {
    ProofAttempt attempt(byAddress, address, byThing, thing);
    (void)attempt;  // proved: nothing recorded, nothing refused
  };
  EXPECT_TRUE(fail("10.0.0.1", "A"));
  EXPECT_TRUE(fail("10.0.0.1", "A"));
  EXPECT_TRUE(fail("10.0.0.1", "B"));
  EXPECT_FALSE(fail("10.0.0.1", "C"));  // the address is used up
  EXPECT_TRUE(fail("10.0.0.2", "A"));   // A's third failure
  EXPECT_FALSE(fail("10.0.0.3", "A"));  // A is used up from anywhere
  EXPECT_TRUE(fail("10.0.0.3", "C"));
  prove("10.0.0.1", "A");
  EXPECT_FALSE(byAddress.exhausted("10.0.0.3"));
  EXPECT_TRUE(byAddress.exhausted("10.0.0.1"));
  // Without a thing only the address counts.
  EXPECT_TRUE(fail("10.0.0.4", ""));
  EXPECT_FALSE(byThing.exhausted(""));
}

}  // namespace
}  // namespace tamsel::server
