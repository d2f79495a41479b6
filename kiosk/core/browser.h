// The kiosk browser: full screen, silent printing, restarted whenever it closes.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app.h"

namespace tamsel {

// The launcher's clock and pause; tests replace them so they never wait for real.
struct BrowserTiming {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::steady_clock::duration)> sleep;  // empty: really sleeps
};

// How long a browser must have lived to be restarted at once, and the pause otherwise.
inline constexpr std::chrono::seconds kBrowserRestartPause{5};

// Keeps a kiosk browser showing `url` until the service quits; run on a task of its own.
// Without any browser installed it logs that, opens `url` once in the default browser and
// returns.
void runBrowser(App& app, const std::string& url);

// runBrowser with its clock and pause taken from `timing`.
void runBrowser(App& app, const std::string& url, const BrowserTiming& timing);

// Makes the browser profile in folder `profileDir` print to the system's default printer
// rather than the one it printed to last, so that staff's choice of printer holds and is the
// printer whose readiness the service checks. Keeps the profile's other preferences; a
// preferences file that is not a JSON object is left as it is. Returns "" or what failed.
std::string preferSystemPrinter(const std::string& profileDir);

// Kills the last browser the launcher started, if any; App::quit calls it after setting
// quitting, so no new browser follows. Takes `mu` of `app` itself.
void killBrowser(App& app);

}  // namespace tamsel
