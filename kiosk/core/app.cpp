/*
 * Keeps the kiosk's process-wide state behind `mu`: the visit's items, plus places held for files
 * still arriving, so that one count limit covers both finished and arriving files. Background
 * tasks are counted under a separate lock, `tasksMu_`, so an orderly stop can wait for all of them
 * and wake the ones that repeat. quit sets `quitting`, kills the browser, closes the uploads,
 * clears the items and then exits.
 */
#include "app.h"

#include <filesystem>
#include <thread>

#include "browser.h"
#include "platform.h"

namespace tamsel {

App::App(Store& s, std::string d, std::string j, std::string k, std::uint16_t p)
    : store(s),
      dir(std::move(d)),
      jobsDir(std::move(j)),
      key(std::move(k)),
      port(p),
      freeDiskBytes([](const std::string& folder) -> std::optional<std::uint64_t> {
        std::error_code ec;
        // space() reports failure through `ec` instead of throwing, so an unreadable folder gives
        // nullopt; `available` is the space an unprivileged process may use.
        std::filesystem::space_info space = std::filesystem::space(folder, ec);
        if (ec) return std::nullopt;
        return std::uint64_t(space.available);
      }),
      exitProcess([](int status) { platform::exitNow(status); }) {}

void App::addItem(std::string id, std::string name, std::string kind, std::string path) {
  std::lock_guard<std::mutex> lock(mu);
  items.push_back({std::move(id), std::move(name), std::move(kind), std::move(path)});
}

bool App::holdItemPlace(std::size_t limit, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu);
  // Held places count toward the limit: with limit 20, 18 items and 2 held places, a third arrival
  // is refused, so files arriving together cannot overshoot.
  if (items.size() + heldPlaces >= limit) return false;
  ++heldPlaces;
  heldBytes += bytes;
  return true;
}

void App::releaseItemPlace(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu);
  --heldPlaces;
  heldBytes -= bytes;
}

void App::fillItemPlace(Item item, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu);
  --heldPlaces;
  heldBytes -= bytes;
  items.push_back(std::move(item));
}

bool App::fillItemPlaceForRelay(const RelayUpload* session, Item item, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu);
  // A replaced or closed relay session no longer matches the pointer; nothing is added then, and
  // the caller still owns the held place.
  if (relay.get() != session) return false;
  --heldPlaces;
  heldBytes -= bytes;
  items.push_back(std::move(item));
  return true;
}

std::uint64_t App::heldItemBytes() {
  std::lock_guard<std::mutex> lock(mu);
  return heldBytes;
}

std::size_t App::itemCount() {
  std::lock_guard<std::mutex> lock(mu);
  return items.size();
}

void App::clearItems() {
  std::vector<Item> taken;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The list is swapped out under the lock and the files are deleted after it is released, so
    // filesystem work never holds `mu`.
    taken.swap(items);
    failedItems.clear();
  }
  // Uploads waiting on a converting item wake and find it gone.
  itemsChanged.notify_all();
  for (const Item& item : taken) {
    std::error_code ignored;  // a file that stays is deleted at the next start
    std::filesystem::remove(item.path, ignored);
  }
}

bool App::adminOK() {
  std::lock_guard<std::mutex> lock(mu);
  Clock::time_point t = now();
  // With `adminUntil` still at its zero instant, every call returns false; an open window slides
  // forward 10 minutes from each successful call.
  if (t > adminUntil) return false;
  adminUntil = t + std::chrono::minutes(10);
  return true;
}

void App::runInBackground(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    // Counted before the thread starts, so waitForBackgroundTasks cannot return between the launch
    // and the task running.
    ++runningTasks_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> lock(tasksMu_);
    if (--runningTasks_ == 0) tasksDone_.notify_all();
  }).detach();
}

void App::waitForBackgroundTasks() {
  std::unique_lock<std::mutex> lock(tasksMu_);
  tasksDone_.wait(lock, [this] { return runningTasks_ == 0; });
}

bool App::pauseUnlessStopping(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(tasksMu_);
  // wait_for returns true when the predicate holds, so the negation gives true only when the full
  // pause passed without a stop.
  return !tasksDone_.wait_for(lock, pause, [this] { return stopping_; });
}

void App::signalStopping() {
  std::lock_guard<std::mutex> lock(tasksMu_);
  stopping_ = true;
  // This shares a condition variable with the task counter; each waiter rechecks its own
  // predicate.
  tasksDone_.notify_all();
}

void App::quit() {
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set before the kill so the browser launcher sees it and starts no new browser.
    quitting = true;
  }
  killBrowser(*this);
  if (closeUploads) closeUploads();
  clearItems();
  exitProcess(0);
}

}  // namespace tamsel
