// A printer whose state and spooler the test sets, for a kiosk's PrinterWatch. By default it
// is ready and every print shows up at once as a finished job. Its state is shared with the
// questions it answers, so a question still running when the test ends does no harm.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "printer_watch.h"

namespace tamsel::test {

class FakePrinter {
 public:
  FakePrinter() : s_(std::make_shared<State>()) {}
  ~FakePrinter() { release(); }

  // The questions a PrinterWatch asks, answered from this fake.
  PrinterQueries queries() const {
    std::shared_ptr<State> s = s_;
    return {[s] {
              std::unique_lock<std::mutex> lock(s->m);
              ++s->statusAsks;
              s->changed.wait(lock, [&s] { return !s->hung; });
              return s->status;
            },
            [s](std::int64_t since) {
              std::unique_lock<std::mutex> lock(s->m);
              ++s->jobAsks;
              s->lastSince = since;
              s->changed.wait(lock, [&s] { return !s->hung; });
              return s->jobs ? s->jobs(s->jobAsks) : platform::SpooledJobs{};
            }};
  }

  // The default printer's state from now on.
  void setStatus(platform::PrinterCondition condition, std::string name = "Loja") {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->status = {condition, std::move(name), "fake"};
  }
  // What the spooler answers to the n-th listing (1 for the first).
  void setJobs(std::function<platform::SpooledJobs(int n)> jobs) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->jobs = std::move(jobs);
  }
  // Makes every question wait until release().
  void hang() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->hung = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(s_->m);
      s_->hung = false;
    }
    s_->changed.notify_all();
  }
  int statusAsks() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->statusAsks;
  }
  int jobAsks() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->jobAsks;
  }
  std::int64_t lastSince() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->lastSince;
  }

  // A listing of the printer `name` in `condition` with one job in `job` state.
  static platform::SpooledJobs listing(platform::PrinterCondition condition,
                                       std::vector<platform::JobCondition> jobs,
                                       bool finishedJobsStay = true) {
    platform::SpooledJobs out;
    out.printer = {condition, "Loja", "fake"};
    out.finishedJobsStay = finishedJobsStay;
    int id = 1;
    for (platform::JobCondition c : jobs) out.jobs.push_back({std::to_string(id++), c, "fake"});
    return out;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable changed;
    platform::PrinterStatus status{platform::PrinterCondition::Ready, "Loja", "fake"};
    std::function<platform::SpooledJobs(int)> jobs = [](int) {
      return listing(platform::PrinterCondition::Ready, {platform::JobCondition::Done});
    };
    bool hung = false;
    int statusAsks = 0;
    int jobAsks = 0;
    std::int64_t lastSince = 0;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tamsel::test
