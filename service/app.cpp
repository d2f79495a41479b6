/*
 * Implements the service object's lifetime rules. The constructor fills in the default disk-space
 * probe, LAN address lookup and process exit, which tests may replace. `adminOK` keeps a sliding
 * ten-minute admin window under `mu`. `runInBackground` and `waitForBackgroundTasks` count
 * detached tasks so that a shutdown can wait for them. `quit` marks the service as quitting and
 * then stops its parts.
 */
#include "app.h"

#include <filesystem>
#include <thread>

#include "browser.h"
#include "local_upload.h"
#include "platform.h"
#include "upload_session.h"

namespace tamsel {

App::App(Store& s, std::string d, std::string j, std::string k, std::uint16_t p)
    : store(s),
      dir(std::move(d)),
      jobsDir(std::move(j)),
      key(std::move(k)),
      port(p),
      freeDiskBytes([](const std::string& folder) -> std::optional<std::uint64_t> {
        // The error_code overload does not throw, so a missing or unreadable folder becomes
        // "unknown".
        std::error_code ec;
        std::filesystem::space_info space = std::filesystem::space(folder, ec);
        if (ec) return std::nullopt;
        return std::uint64_t(space.available);
      }),
      lanAddress(localIPv4),
      exitProcess([](int status) { platform::exitNow(status); }) {}

bool App::adminOK() {
  std::lock_guard<std::mutex> lock(mu);
  Clock::time_point t = now();
  // The window slides: opened until 10:10, a call at 10:05 moves the end to 10:15. A call at 10:16
  // returns false and leaves the window closed.
  if (t > adminUntil) return false;
  adminUntil = t + std::chrono::minutes(10);
  return true;
}

void App::runInBackground(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    // The count rises before the thread exists, so a wait that begins at once still sees this
    // task.
    ++runningTasks_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> lock(tasksMu_);
    // Waiters are woken only when the last running task ends.
    if (--runningTasks_ == 0) tasksDone_.notify_all();
  }).detach();
}

void App::waitForBackgroundTasks() {
  std::unique_lock<std::mutex> lock(tasksMu_);
  tasksDone_.wait(lock, [this] { return runningTasks_ == 0; });
}

void App::quit() {
  {
    std::lock_guard<std::mutex> lock(mu);
    // `quitting` is set under `mu` before anything is stopped, so code reading it under the lock
    // sees the shutdown first.
    quitting = true;
  }
  killBrowser(*this);
  closeUpload(*this);
  clearItems();
  exitProcess(0);
}

}  // namespace tamsel
