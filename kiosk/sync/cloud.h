// The sync exchange with the vendor's dashboard: it delivers the queued print jobs and the
// current settings, and brings back the settings that the shop changed there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app.h"
#include "json_codec.h"
#include "release_download.h"

namespace tamsel {

// How often the loop syncs when nothing else triggers an exchange.
inline constexpr std::chrono::minutes kSyncPeriod{30};
// The most jobs one exchange carries; a longer backlog drains over later exchanges.
inline constexpr std::size_t kJobsPerExchange = 200;
// The most answer bytes read; a longer answer counts as no answer.
inline constexpr std::uint64_t kSyncAnswerLimit = 1 << 20;

// The outcome of one exchange whose answer was a JSON object.
struct SyncResult {
  bool ok = false;                    // the dashboard answered HTTP 200
  std::string err;                    // for staff when !ok: its "error", else the status line
  std::optional<OrderedJson> config;  // the answer's "config" when it is an object
  std::int64_t configVersion = 0;     // the answer's "configVersion", fractions cut; else 0
  std::optional<UpdateOffer> update;  // the answer's "update" when complete
};

// Performs one exchange under app.syncMu: sends the settings and the oldest jobs (at most
// kJobsPerExchange) and, on HTTP 200, removes exactly the jobs sent and records the sync time
// and dashboard address. nullopt when no answer came or it was not a JSON object (then
// nothing changed).
std::optional<SyncResult> syncOnce(App& app);

// Runs one exchange and applies its outcome: app.syncError, an offered update (downloaded in
// the background), and remote settings newer than the applied version (followed by one more
// exchange that reports them); then sends the voucher refunds still owed. Blocks.
void Sync(App& app);

// Starts Sync on a task of its own and returns at once (after a print, after staff save the
// settings). stopSyncTasks waits for it.
void startSync(App& app);

// Starts the sync loop of `app`: Sync at once, then every kSyncPeriod, until stopSyncTasks.
// At most one loop per App; a second call does nothing.
void startSyncLoop(App& app);

// Stops the loop of `app` and waits for its loop turn and background syncs to end (up to one
// exchange's time limit). Call it before `app` goes away; safe when nothing was started.
void stopSyncTasks(App& app);

// Returns the sync error for a non-200 answer without an "error" text: the code and reason
// phrase as received, or the standard phrase when none came (HTTP/2), e.g. "502 Bad Gateway".
std::string statusLine(int status, std::string_view reason);

// Returns the standard reason phrase of an HTTP status code, or "" for an unknown code.
std::string standardReason(int status);

// Test-only: sets the time limit of the exchange (normally 20 seconds).
void setSyncTimeoutForTests(std::chrono::milliseconds timeout);

// Runs `turn` on a thread of its own at once and then every `period` until stopped. The
// period and turn are parameters so that tests drive the loop without waiting 30 minutes.
class SyncLoop {
 public:
  // Starts the thread; the first turn runs at once.
  SyncLoop(std::function<void()> turn, std::chrono::milliseconds period);
  // Stops the loop (see stop()).
  ~SyncLoop();
  SyncLoop(const SyncLoop&) = delete;
  SyncLoop& operator=(const SyncLoop&) = delete;

  // Wakes the waiting loop, lets a running turn finish, and joins the thread. Idempotent.
  void stop();

 private:
  void run();

  std::function<void()> turn_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tamsel
