// The service object: everything that lives as long as the kiosk process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "state.h"

namespace tamsel {

inline constexpr char kProductLabel[] = "Dorvela";
inline constexpr char kVersion[] = "1.0.0";
inline constexpr std::uint16_t kServicePort = 47800;

using Clock = std::chrono::system_clock;

struct App {
  App(Store& store, std::string dir, std::string jobsDir, std::string key, std::uint16_t port);

  Store& store;
  const std::string dir;
  const std::string jobsDir;
  const std::string key;
  const std::uint16_t port;  // where the local API listens (47800 but in tests)

  // Held for a whole sync exchange with the dashboard, network request included.
  std::mutex syncMu;

  // Guards the fields below; held only for short sections, never across I/O to a peer.
  std::mutex mu;
  std::string syncError;
  Clock::time_point adminUntil{};  // the zero instant: admin window closed
  bool quitting = false;

  // The clock of the admin window and PIN lock-out; tests replace it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // How the process ends at quit; tests replace it.
  std::function<void(int)> exitProcess;

  // Returns true while the admin window is open, and then renews it for 10 minutes.
  bool adminOK();

  // Ends the service: stops what runs for the customer, then exits the process with status 0.
  void quit();
};

}  // namespace tamsel
