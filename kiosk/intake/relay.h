// The relay session: phones outside the shop Wi-Fi upload to the vendor's relay service and
// the kiosk polls it and downloads each new file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app.h"

namespace tamsel {

// The time limits of the relay client. A session keeps the ones in force when it opened.
struct RelayTiming {
  // Limit of one relay request: connecting, sending and reading the whole answer.
  std::chrono::milliseconds requestTimeout{90000};
  // Time between two list requests; the first one goes out one period after the opening.
  std::chrono::milliseconds pollPeriod{2000};
};

// Returns the time limits that the next opened session gets.
RelayTiming relayTiming();

// Replaces the time limits for sessions opened afterwards (tests shorten them).
void setRelayTiming(const RelayTiming& timing);

// One opened relay session. The poller owns a reference until it ends, so the record lives
// as long as anything still uses it.
struct RelayUpload {
  App* app = nullptr;
  std::string code;    // given by the relay; part of every later path
  std::string secret;  // the bearer token of every later request; kept in memory only
  std::string URL;     // the link the phone opens, shown as the relay QR code
  RelayTiming timing;  // copied at the opening
  // Relay path names already handled in this session. Only the poller touches it.
  std::set<std::string> seen;

  // Raises the stop signal; calls after the first do nothing.
  void raiseStop();
  // Returns true once the stop signal has been raised.
  bool stopRaised();
  // Waits until the stop signal or `deadline`. Returns true when the signal was raised.
  bool waitForStop(std::chrono::steady_clock::time_point deadline);

  // Records that the poller has ended; the poller calls it last.
  void markPollerEnded();
  // Waits up to `limit` for the poller to end. Returns true when it has ended. Production
  // code never waits for a poller; tests do, before the App they use goes away.
  bool waitForPollerEnd(std::chrono::milliseconds limit);

 private:
  std::once_flag once;  // the stop signal is raised at most once
  std::mutex signalMu;  // guards the two flags below
  std::condition_variable signalChanged;
  bool stop = false;
  bool pollerEnded = false;
};

struct OpenRelayResult {
  std::shared_ptr<RelayUpload> relay;  // set when the session opened
  std::string error;                   // otherwise: the message for the screen
};

// Closes any open relay session, then opens a new one and starts polling it.
OpenRelayResult openRelay(App& app);

// Closes the open relay session, if any: stops its poller and tells the relay (on a task of
// its own; nothing waits for it).
void closeRelay(App& app);

}  // namespace tamsel
