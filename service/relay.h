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

struct RelayUpload;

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
