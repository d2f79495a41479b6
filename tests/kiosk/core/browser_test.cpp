// The kiosk browser launcher, with fake browsers (small scripts that record their arguments)
// on a temporary PATH and a pause that is recorded instead of slept.
#include "browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_codec.h"
#include "log.h"
#include "platform.h"
#include "state.h"
#include "support/temp_dir.h"

namespace tamsel {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Only passed as an argument: no test here connects to it.
const std::string kURL = "http://127.0.0.1:47800/";

// The exact argument list and its order, compared whole against what the launcher builds; Edge
// alone gets the fullscreen kiosk-type flag at the end.
std::vector<std::string> argsFor(const std::string& profile, bool edge) {
  std::vector<std::string> a = {"--kiosk",
                                kURL,
                                "--kiosk-printing",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--user-data-dir=" + profile,
                                "--disable-pinch",
                                "--overscroll-history-navigation=0",
                                "--disable-features=Translate,msEdgeTranslate",
                                "--autoplay-policy=no-user-gesture-required"};
  if (edge) a.push_back("--edge-kiosk-type=fullscreen");
  return a;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = platform::getEnv("PATH");
    // PATH holds only the temporary bin folder, so the launcher finds nothing but the fakes, and
    // the fake scripts can use shell builtins only.
    ASSERT_EQ(platform::createPrivateDirs(bin()), "");
    ::setenv("PATH", bin().c_str(), 1);
    auto opened = OpenStore(tmp_.file("Tamsel"));
    ASSERT_TRUE(opened.store) << opened.error;
    store_ = std::move(opened.store);
    app_ =
        std::make_unique<App>(*store_, tmp_.file("Tamsel"), tmp_.file("Tamsel/arquivos"), "key", 0);
    // A no-op exitProcess, so that quit() in a test cannot end the test process.
    app_->exitProcess = [](int) {};
    // Logging goes to a temporary file, which logMessages reads back.
    ASSERT_TRUE(openLog(tmp_.file("tamsel.log")));
  }
  // PATH is process-wide, so it is restored for the tests that follow.
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  std::string bin() const { return tmp_.file("bin"); }
  std::string record(const std::string& name) const { return tmp_.file(name + ".runs"); }

  // Puts a fake program `name` on the PATH: it appends its arguments, one a line and "--"
  // after them, to its record file, then runs `then` (for instance "exit 3").
  void fake(const std::string& name, const std::string& then) {
    std::string path = bin() + "/" + name;
    test::writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                              record(name) + "'\necho -- >> '" + record(name) + "'\n" + then +
                              "\n");
    // Made executable because the browser lookup skips files that are not executable.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // The argument lists of every run of fake `name`, in order.
  std::vector<std::vector<std::string>> runs(const std::string& name) const {
    std::vector<std::vector<std::string>> all;
    std::istringstream in(test::readFile(record(name)));
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
      // Only a run whose script reached its closing "--" line is returned; arguments before an
      // unfinished run are dropped.
      if (line == "--") {
        all.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return all;
  }

  // The log's messages without their timestamps.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(tmp_.file("tamsel.log")));
    for (std::string line; std::getline(in, line);) {
      // Drops the 20-character timestamp prefix; a line of 20 characters or fewer is kept whole.
      out.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY/MM/DD hh:mm:ss "
    }
    return out;
  }

  // The run tests compare the launcher's arguments against argsFor(profile()), so the launcher
  // must use this same directory.
  std::string profile() const { return tmp_.file("Tamsel") + "/navegador"; }

  // Only sets the flag, without quit(): a running fake is not killed, and the launcher sees the
  // flag when it next checks.
  void setQuitting() {
    std::lock_guard<std::mutex> lock(app_->mu);
    app_->quitting = true;
  }

  test::TempDir tmp_;
  std::string savedPath_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<App> app_;
};

struct ChoiceCase {
  std::vector<std::string> installed;
  std::string chosen;
  bool edge;
};

class BrowserChoice : public BrowserTest, public ::testing::WithParamInterface<ChoiceCase> {};

// The order of preference is microsoft-edge, google-chrome, chromium, chromium-browser; firefox is
// never picked, so {"firefox", "google-chrome"} yields google-chrome.
TEST_P(BrowserChoice, TakesTheFirstInstalledInOrderWithItsArguments) {
  for (const std::string& name : GetParam().installed) fake(name, "exit 0");
  platform::CommandResult r = platform::browserCommand(kURL, profile());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.command.path, bin() + "/" + GetParam().chosen);
  EXPECT_EQ(r.command.args, argsFor(profile(), GetParam().edge));
}

INSTANTIATE_TEST_SUITE_P(
    Installed, BrowserChoice,
    ::testing::Values(
        ChoiceCase{{"chromium-browser", "chromium", "google-chrome", "microsoft-edge"},
                   "microsoft-edge",
                   true},
        ChoiceCase{{"chromium-browser", "chromium", "google-chrome"}, "google-chrome", false},
        ChoiceCase{{"chromium-browser", "chromium"}, "chromium", false},
        ChoiceCase{{"chromium-browser"}, "chromium-browser", false},
        ChoiceCase{{"firefox", "google-chrome"}, "google-chrome", false}));

TEST_F(BrowserTest, EarlierPathFolderWins) {
  std::string second = tmp_.file("bin2");
  ASSERT_EQ(platform::createPrivateDirs(second), "");
  fake("chromium", "exit 0");
  ::setenv("PATH", (second + ":" + bin()).c_str(), 1);
  // The second folder is still empty here, so chromium is found in bin.
  ASSERT_EQ(platform::browserCommand(kURL, profile()).command.path, bin() + "/chromium");
  // A file that is not executable is not a browser.
  test::writeFile(second + "/chromium", "");
  // Now the earlier folder has a chromium that is not executable, and the one in bin is still
  // chosen.
  EXPECT_EQ(platform::browserCommand(kURL, profile()).command.path, bin() + "/chromium");
}

TEST_F(BrowserTest, NoCandidateIsTheNotFoundError) {
  fake("firefox", "exit 0");
  platform::CommandResult r = platform::browserCommand(kURL, profile());
  // firefox on the PATH does not count, so the lookup reports the not-found error.
  EXPECT_EQ(r.error, "Microsoft Edge ou Google Chrome não encontrado");
}

TEST_F(BrowserTest, RestartsAtOnceAfterALongRun) {
  fake("google-chrome", "exit 0");
  BrowserTiming timing;
  auto t = steady_clock::time_point{};
  int clockReads = 0;
  // Each clock read adds 60 s. The launcher reads the clock at the start and at the end of each
  // run, so the sixth read ends the third run, and quitting is set just then.
  timing.now = [&] {
    // Each run lasts a minute; quit comes after the third one.
    if (++clockReads == 6) setQuitting();
    t += seconds(60);
    return t;
  };
  std::vector<steady_clock::duration> pauses;
  timing.sleep = [&](steady_clock::duration d) { pauses.push_back(d); };

  runBrowser(*app_, kURL, timing);

  auto all = runs("google-chrome");
  ASSERT_EQ(all.size(), 3u);
  for (const auto& args : all) EXPECT_EQ(args, argsFor(profile(), false));
  // Every run lasted 60 s, at least the 5-second threshold, so the browser restarts without a
  // pause, and exit status 0 logs nothing.
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(logMessages().empty());
}

TEST_F(BrowserTest, PausesFiveSecondsWhenItDiesAtOnce) {
  fake("microsoft-edge", "exit 3");
  BrowserTiming timing;
  // A fixed clock makes every run last 0 s, so each exit is followed by a 5-second pause.
  timing.now = [] { return steady_clock::time_point{} + seconds(100); };
  std::vector<steady_clock::duration> pauses;
  timing.sleep = [&](steady_clock::duration d) {
    pauses.push_back(d);
    // Quitting is set during the second pause, so no third browser starts.
    if (pauses.size() == 2) setQuitting();
  };

  runBrowser(*app_, kURL, timing);

  EXPECT_EQ(runs("microsoft-edge").size(), 2u);
  EXPECT_EQ(pauses, (std::vector<steady_clock::duration>{seconds(5), seconds(5)}));
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"navegador: exit status 3", "navegador: exit status 3"}));
}

TEST_F(BrowserTest, PauseRuleBoundary) {
  // Exactly 5 seconds of life counts as a long run; just under it pauses.
  fake("chromium", "exit 0");
  for (auto lived : {std::chrono::milliseconds(4999), std::chrono::milliseconds(5000)}) {
    {
      std::lock_guard<std::mutex> lock(app_->mu);
      app_->quitting = false;
    }
    BrowserTiming timing;
    auto t = steady_clock::time_point{};
    int reads = 0;
    // Even reads end a run: they return t plus lived and set quitting, so each runBrowser call
    // makes exactly one run of the given length.
    timing.now = [&] {
      if (++reads % 2 == 0) {
        setQuitting();
        return t + lived;
      }
      return t;
    };
    std::vector<steady_clock::duration> pauses;
    timing.sleep = [&](steady_clock::duration d) { pauses.push_back(d); };
    runBrowser(*app_, kURL, timing);
    // At 4999 ms the pause is still recorded even though quitting was set as the run ended, so the
    // pause is taken before the quit flag is checked.
    EXPECT_EQ(pauses.size(), lived < seconds(5) ? 1u : 0u) << lived.count() << " ms";
  }
}

TEST_F(BrowserTest, NothingStartsAfterQuit) {
  fake("google-chrome", "exit 0");
  fake("xdg-open", "exit 0");
  app_->quit();
  BrowserTiming timing;
  timing.sleep = [](steady_clock::duration) { FAIL() << "no pause expected"; };
  runBrowser(*app_, kURL, timing);
  EXPECT_TRUE(runs("google-chrome").empty());
  // With quit already done, neither a browser nor the xdg-open fallback is started.
  EXPECT_TRUE(runs("xdg-open").empty());
}

TEST_F(BrowserTest, QuitKillsTheRunningBrowserAndStopsTheLauncher) {
  // exec replaces the script with a 30-second sleep, so the fake stays running until something
  // kills it.
  fake("google-chrome", "exec /bin/sleep 30");
  BrowserTiming timing;
  timing.sleep = [](steady_clock::duration) {};
  auto done = std::async(std::launch::async, [&] { runBrowser(*app_, kURL, timing); });

  auto deadline = steady_clock::now() + seconds(10);
  while (runs("google-chrome").empty() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(runs("google-chrome").size(), 1u);
  // The handle is stored after the start; wait for it so quit has something to kill.
  while (steady_clock::now() < deadline) {
    std::lock_guard<std::mutex> lock(app_->mu);
    // Busy-waits, taking the lock each time, until the launcher has stored the running browser's
    // handle.
    if (app_->browser) break;
  }
  app_->quit();
  // Returning well within the 30-second sleep shows that quit killed the process rather than
  // waiting for it to end.
  ASSERT_EQ(done.wait_for(seconds(5)), std::future_status::ready)
      << "the launcher still waits for a browser that quit should have killed";
  // Still one run: nothing was restarted after the kill.
  EXPECT_EQ(runs("google-chrome").size(), 1u);
}

TEST_F(BrowserTest, WithoutBrowserHandsOverToTheDefaultOnce) {
  fake("xdg-open", "exit 0");
  BrowserTiming timing;
  timing.sleep = [](steady_clock::duration) { FAIL() << "no pause expected"; };

  runBrowser(*app_, kURL, timing);

  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"Microsoft Edge ou Google Chrome não encontrado"}));
  // The hand-over is not waited for: give it a moment to record itself.
  auto deadline = steady_clock::now() + seconds(10);
  while (runs("xdg-open").empty() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The URL is handed over once, as xdg-open's only argument.
  EXPECT_EQ(runs("xdg-open"), (std::vector<std::vector<std::string>>{{kURL}}));
}

TEST_F(BrowserTest, BrowserThatCannotStartIsLoggedAndRetried) {
  // A candidate that is executable but no program: exec fails, or the shell refuses it.
  test::writeFile(bin() + "/chromium", "#!/nonexistent/interpreter\n");
  ASSERT_EQ(::chmod((bin() + "/chromium").c_str(), 0755), 0);
  BrowserTiming timing;
  int pauses = 0;
  // Each failed start is logged and followed by a pause; quitting at the second pause leaves
  // exactly two log lines.
  timing.sleep = [&](steady_clock::duration) {
    if (++pauses == 2) setQuitting();
  };
  runBrowser(*app_, kURL, timing);
  auto log = logMessages();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& m : log) EXPECT_EQ(m.rfind("navegador: ", 0), 0u) << m;
}

// The browser's preferences file before the launcher's change, and after it; "" is no file.
struct PreferencesCase {
  const char* before;
  const char* after;
};

class PrinterPreference : public BrowserTest,
                          public ::testing::WithParamInterface<PreferencesCase> {
 protected:
  // Path of the preferences file inside the profile's Default folder.
  std::string prefsFile() const { return profile() + "/Default/Preferences"; }
};

TEST_P(PrinterPreference, PrintsToTheSystemDefaultAndKeepsTheRest) {
  // An empty "before" writes no file, which covers a profile that has no preferences yet.
  if (*GetParam().before) {
    ASSERT_EQ(platform::createPrivateDirs(profile() + "/Default"), "");
    test::writeFile(prefsFile(), GetParam().before);
  }
  ASSERT_EQ(preferSystemPrinter(profile()), "");
  std::optional<OrderedJson> after = parseJSON(test::readFile(prefsFile()), true);
  ASSERT_TRUE(after) << test::readFile(prefsFile());
  // printing.use_system_default_printer becomes true, other keys are kept, and a printing value
  // that is not an object is replaced by an object.
  EXPECT_EQ(*after, OrderedJson::parse(GetParam().after));
  // A second start finds nothing to change.
  std::string text = test::readFile(prefsFile());
  ASSERT_EQ(preferSystemPrinter(profile()), "");
  // The second call leaves the file byte for byte unchanged.
  EXPECT_EQ(test::readFile(prefsFile()), text);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PrinterPreference,
    ::testing::Values(
        PreferencesCase{"", R"({"printing":{"use_system_default_printer":true}})"},
        // The last printer the browser used stays recorded, but no longer chooses the printer.
        PreferencesCase{
            R"({"browser":{"has_seen_welcome_page":true},"printing":{"print_preview_sticky_settings":{"appState":"{\"recentDestinations\":[{\"id\":\"Loja\"}]}"}}})",
            R"({"browser":{"has_seen_welcome_page":true},"printing":{"print_preview_sticky_settings":{"appState":"{\"recentDestinations\":[{\"id\":\"Loja\"}]}"},"use_system_default_printer":true}})"},
        PreferencesCase{R"({"printing":{"use_system_default_printer":false}})",
                        R"({"printing":{"use_system_default_printer":true}})"},
        PreferencesCase{
            R"({"printing":"x","profile":{"name":"Tamsel"}})",
            R"({"printing":{"use_system_default_printer":true},"profile":{"name":"Tamsel"}})"}));

TEST_F(BrowserTest, PreferencesThatAreNotAnObjectAreLeftAlone) {
  const std::string file = profile() + "/Default/Preferences";
  ASSERT_EQ(platform::createPrivateDirs(profile() + "/Default"), "");
  // A truncated file and an array both produce an error naming Preferences, and the file is left
  // exactly as it was.
  for (const char* text : {"{\"printing\":", "[1,2]"}) {
    test::writeFile(file, text);
    std::string err = preferSystemPrinter(profile());
    EXPECT_NE(err.find("Preferences"), std::string::npos) << err;
    EXPECT_EQ(test::readFile(file), text);
  }
}

TEST_F(BrowserTest, TheBrowserStartsWithTheSystemDefaultPrinterPreferred) {
  // The fake browser keeps a copy of the preferences it found at its start (shell builtins
  // only: its PATH holds nothing else; the file is one line).
  fake("chromium", "IFS= read -r prefs < '" + profile() +
                       "/Default/Preferences'\nprintf '%s' \"$prefs\" > '" +
                       tmp_.file("seen.json") + "'\nexit 0");
  BrowserTiming timing;
  auto t = steady_clock::time_point{};
  int clockReads = 0;
  timing.now = [&] {
    if (++clockReads == 2) setQuitting();  // as the first run ends
    t += seconds(60);
    return t;
  };
  runBrowser(*app_, kURL, timing);
  ASSERT_EQ(runs("chromium").size(), 1u);
  std::optional<OrderedJson> seen = parseJSON(test::readFile(tmp_.file("seen.json")), true);
  ASSERT_TRUE(seen);
  // The copy the browser saw at its start already prefers the system default printer, and nothing
  // was logged.
  EXPECT_EQ((*seen)["printing"]["use_system_default_printer"], true);
  EXPECT_TRUE(logMessages().empty());
}

}  // namespace
}  // namespace tamsel
