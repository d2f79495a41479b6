// The kiosk's updates from offer to install: one background download at a time into the data
// folder, checked before it counts as ready; the install waits until the kiosk has been free
// (no visit, payment, print or refund pending) for a while; a failure is kept for staff and
// for the next sync.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app.h"
#include "release_download.h"

namespace tamsel {

// The exit status by which the kiosk asks its launcher to start it again through the link
// (a new version was just switched in).
inline constexpr int kRestartStatus = 75;

// How long the kiosk must stay free before an update installs, unless the environment's
// TAMSEL_UPDATE_IDLE_SECONDS says otherwise.
inline constexpr std::chrono::seconds kUpdateIdle{120};

// What the kiosk knows of its updates, kept in <data>/updates/status.json.
struct UpdateStatus {
  std::string ready;                 // a downloaded, verified version waiting to install
  std::string readyFile;             // its file
  std::string error;                 // the last update failure, "" when none
  std::vector<std::string> refused;  // versions that failed: never downloaded again
};

// Returns the status kept in the data folder `dir` (empty when none or unreadable).
UpdateStatus readUpdateStatus(const std::string& dir);

// Keeps `status` in the data folder `dir`. Returns "" or the error.
std::string writeUpdateStatus(const std::string& dir, const UpdateStatus& status);

// Starts downloading and checking `offer` in the background unless it is not newer than the
// running version, is ready already, was refused, or another download runs. Returns at once.
void takeUpdateOffer(App& app, const UpdateOffer& offer);

// Returns the staff panel's update line: the version ready to install, else the last update
// error, else "".
std::string updateLine(const std::string& dir);

// Returns true when no visit is open and nothing waits on the kiosk: no files, no upload way
// open, no payment or print pending, no refund owed, the staff window closed.
bool kioskIsFree(App& app);

// Installs the ready version now: on Linux unpacks it beside the others, puts it on trial,
// switches the link and leaves with kRestartStatus; on Windows starts the installer silently
// (/S /RESTART), which closes this program, installs over it (the data folder stays) and starts
// the new one. Returns the error when it could not (also kept as the last update error). On
// Linux a kiosk not started by the launcher (TAMSEL_LAUNCHED=1) installs nothing: nobody
// would start the new version.
std::string installReady(App& app);

// Starts the background task that installs a ready version once kioskIsFree has held for
// `idle` without a break; the first time it finds a ready version waiting on a busy kiosk it
// logs "update X waits until the kiosk is free". Ends when the app stops.
void startUpdateWatch(App& app, std::chrono::milliseconds idle);

// How long a freshly switched version has to serve its page and make a sync before it gives
// up (and its launcher counts a failed start).
inline constexpr std::chrono::minutes kTrialTime{2};

// At start-up: forgets a waiting version that is not newer than this one (it was installed);
// takes a note of the launcher's (<data>/updates/rolled-back: a version that did
// not start was undone) as the last update failure, that version never taken again; and when
// this version is on trial (<data>/updates/trial names it), leaves with a failure status
// unless a sync confirms it within `trialTime`.
void checkUpdateTrial(App& app, std::chrono::milliseconds trialTime);

// Ends the trial of this version, if any: it served its page and made a sync. Then only this
// version and the one before it stay unpacked under the data folder, and the downloaded files
// of versions not newer than this one are deleted. Called after every successful exchange.
void confirmUpdateTrial(const std::string& dir);

// Returns the idle time of the environment's TAMSEL_UPDATE_IDLE_SECONDS, else kUpdateIdle.
std::chrono::milliseconds updateIdleTime();

}  // namespace tamsel
