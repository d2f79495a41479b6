/*
 * Keeps the kiosk browser running and its profile printing to the system's default printer.
 * runBrowser loops until `quitting` is set: it rewrites the preferences, asks the platform for a
 * browser command, starts the browser, publishes the child in `app.browser` under `mu` and waits
 * for it to end. killBrowser reads `app.browser` under the same lock. When no browser command can
 * be built, the loop ends and the URL opens once in the default browser.
 */
#include "browser.h"

#include <filesystem>
#include <optional>
#include <thread>

#include "json_codec.h"
#include "log.h"
#include "platform.h"

namespace tamsel {

std::string preferSystemPrinter(const std::string& profileDir) {
  const std::filesystem::path folder = std::filesystem::path(profileDir) / "Default";
  const std::string path = (folder / "Preferences").string();
  platform::FileRead read = platform::readWholeFile(path);
  // A read error is reported, but a missing file is not: the code starts from an empty object
  // instead.
  if (!read.error.empty()) return path + ": " + read.error;
  OrderedJson prefs = OrderedJson::object();
  if (read.found) {
    std::optional<OrderedJson> parsed = parseJSON(read.bytes, true);
    if (!parsed || !parsed->is_object()) return path + ": não é um objeto JSON";
    prefs = std::move(*parsed);
  }
  OrderedJson& printing = prefs["printing"];
  // A `printing` entry that is not an object is replaced, and its old content is dropped.
  if (!printing.is_object()) printing = OrderedJson::object();
  if (printing.contains("use_system_default_printer") &&
      printing["use_system_default_printer"] == true) {
    // The setting is already true, so the file is not rewritten.
    return "";
  }
  printing["use_system_default_printer"] = true;
  std::string err = platform::createPrivateDirs(folder.string());
  // The preferences are written to a sibling file, synced, and then moved over the original, so
  // the original is never half-written. Each step runs only when the step before it succeeded.
  const std::string tmp = path + ".tamsel";
  if (err.empty()) err = platform::writeFileSynced(tmp, dumpJSON(prefs));
  if (err.empty()) err = platform::replaceFile(tmp, path);
  return err.empty() ? "" : path + ": " + err;
}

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
      // Checked on every round, so a quit between browser runs ends the loop.
      if (app.quitting) return;
    }
    // The profile's last printer would otherwise win over staff's choice.
    if (std::string err = preferSystemPrinter(profile); !err.empty()) {
      logLine("navegador: impressora padrão não fixada: " + err);
    }
    platform::CommandResult cmd = platform::browserCommand(url, profile);
    if (!cmd.error.empty()) {
      // Leaving the loop here is the only way to reach the default-browser fallback below.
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
        // The child is recorded even when quitting, so it can be killed right away.
        app.browser = run.child;
      }
      if (quitMeanwhile) platform::killProcess(*run.child);
      error = platform::waitProcess(*run.child);
      // The killed browser has been waited for, so the launcher ends without restarting it.
      if (quitMeanwhile) return;
    }
    // A browser that lived less than kBrowserRestartPause is followed by a 5 s pause: one that
    // dies after 2 s waits 5 s, while one that ran for an hour restarts at once.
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
    // The shared_ptr is copied under the lock and the kill runs outside it, so the child object
    // stays alive even if the launcher replaces `app.browser` in the meantime.
    browser = app.browser;
  }
  if (browser) platform::killProcess(*browser);
}

}  // namespace tamsel
