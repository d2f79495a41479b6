/*
 * Takes update offers from sync answers, downloads and verifies them in the background, and
 * installs a ready release once the kiosk has been free long enough. The state between steps lives
 * in updates/status.json: `ready` and `readyFile` name a verified release that is waiting,
 * `refused` lists versions never taken again, and `error` is shown to staff. On Linux,
 * installReady unpacks the release, writes a trial file naming the new version, switches the link
 * and exits. confirmUpdateTrial removes the trial file; if the file is still there when the trial
 * time runs out, checkUpdateTrial's task exits the process with status 1.
 */
#include "updater.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "log.h"
#include "platform.h"
#include "release_install.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::minutes kDownloadTimeout{30};
constexpr std::chrono::seconds kWatchPeriod{2};

// Downloads under way, by data folder: one at a time per kiosk.
std::mutex downloadsMu;
// Holds the data folders with a download in progress: takeUpdateOffer inserts and the background
// task erases, so a second offer arriving during a download is dropped.
std::set<std::string> downloading;

// Compares dotted versions number by number (a part that is not a number counts as 0).
int compareVersions(const std::string& a, const std::string& b) {
  // Splits on dots. For example, "1.10.2" gives {1,10,2} and "1.x" gives {1,0}; a part longer than
  // 9 characters gives 0, so strtoll never overflows.
  auto parts = [](const std::string& v) {
    std::vector<long long> out;
    std::size_t start = 0;
    // The <= lets a trailing dot add an empty part that counts as zero; for example, "1." gives
    // {1,0}.
    while (start <= v.size()) {
      std::size_t dot = v.find('.', start);
      std::string part =
          v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      char* end = nullptr;
      long long n = std::strtoll(part.c_str(), &end, 10);
      out.push_back(part.empty() || *end != '\0' || part.size() > 9 ? 0 : n);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return out;
  };
  std::vector<long long> pa = parts(a);
  std::vector<long long> pb = parts(b);
  // Missing parts count as 0, so "1.2" and "1.2.0" compare equal.
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long long x = i < pa.size() ? pa[i] : 0;
    long long y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// A version becomes a file name only when it is digits and dots.
bool isPlainVersion(const std::string& v) {
  // Rejects leading, trailing and doubled dots and any character other than a digit, so the
  // version cannot name a parent or other folder in paths such as versions/<version>.
  if (v.empty() || v.size() > 40 || v.front() == '.' || v.back() == '.') return false;
  for (char c : v) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return v.find("..") == std::string::npos;
}

std::string updatesDir(const std::string& dir) {
  return dir + "/updates";
}

// Records a failure of `version` for staff and the next sync, and never takes it again.
void recordFailure(App& app, const std::string& version, const std::string& reason) {
  UpdateStatus status = readUpdateStatus(app.dir);
  status.error = "Atualização " + version + " recusada: " + reason;
  if (std::find(status.refused.begin(), status.refused.end(), version) == status.refused.end()) {
    status.refused.push_back(version);
  }
  // A refused version stops being the one waiting to install.
  if (status.ready == version) status.ready.clear();
  logLine("update " + version + " refused: " + reason);
  if (std::string e = writeUpdateStatus(app.dir, status); !e.empty()) logLine(e);
}

void fetchAndCheck(App& app, const UpdateOffer& offer) {
  // The .part file survives between offers, so downloadRelease can continue it with a Range
  // request.
  std::string part = updatesDir(app.dir) + "/" + offer.version + ".part";
  DownloadOutcome done = downloadRelease(offer, part, kDownloadTimeout);
  if (!done.complete) {
    // A cut download stays for the next offer to continue.
    logLine("update " + offer.version + " download: " + done.error);
    return;
  }
  // A file that fails verification is deleted and its version refused, so the same offer is not
  // downloaded again.
  if (std::string why = verifyRelease(offer, part, app.updateKey); !why.empty()) {
    std::error_code ec;
    fs::remove(fs::u8path(part), ec);
    recordFailure(app, offer.version, why);
    return;
  }
  std::string ready = updatesDir(app.dir) + "/" + offer.version + ".release";
  std::error_code ec;
  // Only a verified file gets the .release name that status.json then points at.
  fs::rename(fs::u8path(part), fs::u8path(ready), ec);
  if (ec) {
    logLine("update " + offer.version + ": " + ec.message());
    return;
  }
  UpdateStatus status = readUpdateStatus(app.dir);
  // The status is read again after the long download, so changes made in the meantime are kept
  // when it is rewritten.
  if (!status.readyFile.empty() && status.readyFile != ready) {
    fs::remove(fs::u8path(status.readyFile), ec);  // an older one that waited: never installed
  }
  status.ready = offer.version;
  status.readyFile = ready;
  if (std::string e = writeUpdateStatus(app.dir, status); !e.empty()) logLine(e);
  logLine("update " + offer.version + " downloaded and verified");
}

std::string trialFile(const std::string& dir) {
  return updatesDir(dir) + "/trial";
}

// Names `version` in the trial file the launcher reads, its start count at zero.
std::string startTrial(const std::string& dir, const std::string& version) {
  std::error_code ec;
  fs::remove(fs::u8path(trialFile(dir) + ".starts"), ec);
  // The file is truncated, so it holds just the version text that readSmall later compares with
  // kVersion.
  std::ofstream out(fs::u8path(trialFile(dir)), std::ios::binary | std::ios::trunc);
  out << version;
  return out.flush() ? "" : "write " + trialFile(dir);
}

// A missing file gives ""; trailing newlines are dropped and at most 300 bytes are kept.
std::string readSmall(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.substr(0, 300);
}

// Deletes the downloaded files (<version>.release, <version>.part) in the updates folder of
// versions not newer than this one: installed, or passed over.
void removeInstalledReleaseFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(fs::u8path(updatesDir(dir)), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path name = it->path().filename();
    std::string ext = name.extension().u8string();
    std::string version = name.stem().u8string();
    // Skips files of versions newer than the running one, and anything not named <version>.release
    // or <version>.part, such as status.json or trial.
    if ((ext != ".release" && ext != ".part") || !isPlainVersion(version) ||
        compareVersions(version, kVersion) > 0) {
      continue;
    }
    std::error_code removed;
    fs::remove(it->path(), removed);
    if (removed) logLine("update: remove " + it->path().string() + ": " + removed.message());
  }
}

}  // namespace

void checkUpdateTrial(App& app, std::chrono::milliseconds trialTime) {
  // A version that waited and is now the running one (the installer has run) waits no more.
  UpdateStatus waiting = readUpdateStatus(app.dir);
  // For example, ready "1.5.0" while kVersion is "1.5.0" or later means the installer has run, so
  // its file is deleted and the status cleared.
  if (!waiting.ready.empty() && compareVersions(waiting.ready, kVersion) <= 0) {
    std::error_code ec;
    fs::remove(fs::u8path(waiting.readyFile), ec);
    waiting.ready.clear();
    waiting.readyFile.clear();
    if (std::string e = writeUpdateStatus(app.dir, waiting); !e.empty()) logLine(e);
  }
  std::string note = updatesDir(app.dir) + "/rolled-back";
  std::string text = readSmall(note);
  // A non-empty rolled-back note becomes the staff error, and its version, when one is named,
  // joins refused. Both note files are then deleted so the note is handled once.
  if (!text.empty()) {
    std::string version = readSmall(note + ".version");
    UpdateStatus status = readUpdateStatus(app.dir);
    status.error = text;
    if (!version.empty() &&
        std::find(status.refused.begin(), status.refused.end(), version) == status.refused.end()) {
      status.refused.push_back(version);
    }
    logLine("update " + version + " undone: " + text);
    if (std::string e = writeUpdateStatus(app.dir, status); !e.empty()) logLine(e);
    std::error_code ec;
    fs::remove(fs::u8path(note), ec);
    fs::remove(fs::u8path(note + ".version"), ec);
  }
  // Only a process whose version the trial file names is on trial.
  if (readSmall(trialFile(app.dir)) != kVersion) return;
  app.runInBackground([&app, trialTime] {
    auto until = std::chrono::steady_clock::now() + trialTime;
    while (std::chrono::steady_clock::now() < until) {
      // Checks every half second; a stop request ends the watch without exiting the process.
      if (!app.pauseUnlessStopping(std::chrono::milliseconds(500))) return;
      if (readSmall(trialFile(app.dir)) != kVersion) return;  // confirmed
    }
    logLine(std::string("version ") + kVersion + " made no sync on trial; leaving");
    // Leaves with status 1 while the trial file still names this version.
    app.exitProcess(1);
  });
}

void confirmUpdateTrial(const std::string& dir) {
  // Only the version on trial can confirm; a trial file naming another version, or no trial file,
  // does nothing.
  if (readSmall(trialFile(dir)) != kVersion) return;
  std::error_code ec;
  fs::remove(fs::u8path(trialFile(dir)), ec);
  fs::remove(fs::u8path(trialFile(dir) + ".starts"), ec);
  logLine(std::string("version ") + kVersion + " confirmed");
  // Old versions and release files are cleaned up only here, once this version is confirmed.
  if (std::string e = removeOldVersions(dir, kVersion); !e.empty()) logLine("update: " + e);
  removeInstalledReleaseFiles(dir);
}

UpdateStatus readUpdateStatus(const std::string& dir) {
  UpdateStatus status;
  std::ifstream in(fs::u8path(updatesDir(dir) + "/status.json"), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<OrderedJson> json = parseJSON(text, false);
  // A missing or unparsable status file gives an empty status, the same as having no update
  // history.
  if (!json || !json->is_object()) return status;
  auto text_of = [&](const char* key) {
    auto it = json->find(key);
    return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  status.ready = text_of("ready");
  status.readyFile = text_of("readyFile");
  status.error = text_of("error");
  auto refused = json->find("refused");
  if (refused != json->end() && refused->is_array()) {
    for (const OrderedJson& v : *refused) {
      if (v.is_string()) status.refused.push_back(v.get<std::string>());
    }
  }
  return status;
}

std::string writeUpdateStatus(const std::string& dir, const UpdateStatus& status) {
  if (std::string e = platform::createPrivateDirs(updatesDir(dir)); !e.empty()) return e;
  OrderedJson json = OrderedJson::object();
  json["ready"] = status.ready;
  json["readyFile"] = status.readyFile;
  json["error"] = status.error;
  json["refused"] = status.refused;
  std::string path = updatesDir(dir) + "/status.json";
  // The status is written to .new and then renamed over the old file, so a reader sees either the
  // old or the new status complete.
  std::string fresh = path + ".new";
  {
    std::ofstream out(fs::u8path(fresh), std::ios::binary | std::ios::trunc);
    out << dumpJSON(json);
    if (!out.flush()) return "write " + fresh;
  }
  std::error_code ec;
  fs::rename(fs::u8path(fresh), fs::u8path(path), ec);
  return ec ? "rename " + fresh + ": " + ec.message() : "";
}

void takeUpdateOffer(App& app, const UpdateOffer& offer) {
  // Versions that are not plain, or are older than or equal to the running one, are ignored before
  // any file is touched.
  if (!isPlainVersion(offer.version) || compareVersions(offer.version, kVersion) <= 0) return;
  UpdateStatus status = readUpdateStatus(app.dir);
  if (status.ready == offer.version) return;
  if (std::find(status.refused.begin(), status.refused.end(), offer.version) !=
      status.refused.end()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(downloadsMu);
    // insert fails when this data folder already has a download under way, and the offer is then
    // dropped.
    if (!downloading.insert(app.dir).second) return;
  }
  if (std::string e = platform::createPrivateDirs(updatesDir(app.dir)); !e.empty()) {
    logLine("update: " + e);
  }
  // The offer is copied into the task and app is captured by reference; the folder is erased from
  // `downloading` after fetchAndCheck returns, so the next offer can start.
  app.runInBackground([&app, offer] {
    fetchAndCheck(app, offer);
    std::lock_guard<std::mutex> lock(downloadsMu);
    downloading.erase(app.dir);
  });
}

std::string updateLine(const std::string& dir) {
  UpdateStatus status = readUpdateStatus(dir);
  if (!status.ready.empty()) {
    return "Atualização: versão " + status.ready +
           " baixada, instala quando o quiosque estiver livre";
  }
  return status.error;
}

bool kioskIsFree(App& app) {
  {
    std::lock_guard<std::mutex> lock(app.mu);
    // Any customer activity, open staff session or pending refund keeps the kiosk busy; app.mu is
    // released before the store is read.
    if (!app.items.empty() || app.heldPlaces > 0 || app.upload || app.relay ||
        !app.payments.empty() || app.unansweredOrder || app.quitting) {
      return false;
    }
    if (app.adminUntil > app.now()) return false;
  }
  return app.store.Read().PendingRefunds.empty();
}

std::string installReady(App& app) {
  UpdateStatus status = readUpdateStatus(app.dir);
  if (status.ready.empty()) return "nothing to install";
  std::string version = status.ready;
  std::string error;
  // On Windows the installer is started with /S /RESTART and this process keeps running; if it
  // fails to start, control falls through to recordFailure.
  if (std::string(platform::platformName()) == "Windows") {
    platform::StartResult started = platform::startProcess({status.readyFile, {"/S", "/RESTART"}});
    error = started.error;
    if (error.empty()) {
      logLine("update " + version + ": installer started");
      return "";
    }
  } else {
    // Without the launcher nobody would start the new version: the update waits.
    const char* launched = std::getenv("TAMSEL_LAUNCHED");
    if (!launched || std::string(launched) != "1") return "not started by the launcher";
    error = unpackRelease(status.readyFile, app.dir, version);
    // Order matters: the trial file is written before current is switched, so the new version
    // starts already on trial.
    if (error.empty()) error = startTrial(app.dir, version);
    if (error.empty()) error = switchToVersion(app.dir, version);
    if (error.empty()) {
      std::error_code ec;
      fs::remove(fs::u8path(status.readyFile), ec);  // unpacked now
      status.ready.clear();
      status.readyFile.clear();
      status.error.clear();
      if (std::string e = writeUpdateStatus(app.dir, status); !e.empty()) logLine(e);
      logLine("update " + version + ": switched; restarting");
      app.exitProcess(kRestartStatus);
      return "";
    }
  }
  // Any failure refuses the version for good, so the watch does not retry it every period.
  recordFailure(app, version, error);
  return error;
}

void startUpdateWatch(App& app, std::chrono::milliseconds idle) {
  app.runInBackground([&app, idle] {
    auto freeSince = std::chrono::steady_clock::now();
    std::string toldWaiting;  // the ready version whose wait for a free kiosk is logged
    // Runs every kWatchPeriod: a busy kiosk resets freeSince, and an install starts only after
    // `idle` of unbroken free time with a ready version.
    while (app.pauseUnlessStopping(kWatchPeriod)) {
      auto now = std::chrono::steady_clock::now();
      std::string ready = readUpdateStatus(app.dir).ready;
      if (!kioskIsFree(app)) {
        freeSince = now;
        // toldWaiting logs the wait once per ready version rather than every two seconds.
        if (!ready.empty() && ready != toldWaiting) {
          logLine("update " + ready + " waits until the kiosk is free");
          toldWaiting = ready;
        }
        continue;
      }
      if (now - freeSince < idle || ready.empty()) continue;
      // A failed install resets freeSince, so any later try needs another full idle period.
      if (installReady(app).empty()) return;  // the new version takes over
      freeSince = now;
    }
  });
}

std::chrono::milliseconds updateIdleTime() {
  const char* text = std::getenv("TAMSEL_UPDATE_IDLE_SECONDS");
  if (!text || !*text) return kUpdateIdle;
  char* end = nullptr;
  long long seconds = std::strtoll(text, &end, 10);
  // Non-numeric or out-of-range values, such as "10s" or 90000, fall back to kUpdateIdle; 0
  // installs at the first check where the kiosk is free and a version is ready.
  if (*end != '\0' || seconds < 0 || seconds > 86400) return kUpdateIdle;
  return std::chrono::seconds(seconds);
}

}  // namespace tamsel
