#include "browser.h"

#include <filesystem>
#include <thread>

#include "log.h"
#include "platform.h"

namespace tamsel {

void runBrowser(App& app, const std::string& url) {
  runBrowser(app, url, BrowserTiming{});
}

void runBrowser(App& app, const std::string& url, const BrowserTiming& timing) {
  const std::string profile = (std::filesystem::path(app.dir) / "navegador").string();
  auto pause = [&timing](std::chrono::steady_clock::duration d) {
    if (timing.sleep)
      timing.sleep(d);
    else
      std::this_thread::sleep_for(d);
  };

  std::string notFound;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(app.mu);
      if (app.quitting) return;
    }
    platform::CommandResult cmd = platform::browserCommand(url, profile);
    if (!cmd.error.empty()) {
      notFound = cmd.error;
      break;
    }

    auto started = timing.now();
    platform::StartResult run = platform::startProcess(cmd.command);
    std::string error = run.error;
    if (run.child) {
      bool quitMeanwhile = false;
      {
        std::lock_guard<std::mutex> lock(app.mu);
        // quit may have come between the check above and this start: then it has already
        // looked for a browser to kill and this one must go at once.
        quitMeanwhile = app.quitting;
        app.browser = run.child;
      }
      if (quitMeanwhile) platform::killProcess(*run.child);
      error = platform::waitProcess(*run.child);
      if (quitMeanwhile) return;
    }
    if (!error.empty()) logLine("navegador: " + error);

    // A browser that dies at once would otherwise be restarted in a tight loop.
    if (timing.now() - started < kBrowserRestartPause) pause(kBrowserRestartPause);
  }

  logLine(notFound);
  platform::openDefaultBrowser(url);
}

void killBrowser(App& app) {
  std::shared_ptr<platform::ChildProcess> browser;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    browser = app.browser;
  }
  if (browser) platform::killProcess(*browser);
}

}  // namespace tamsel
