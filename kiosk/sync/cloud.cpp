#include "cloud.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "encoding.h"
#include "http_client.h"
#include "platform.h"
#include "print_job.h"
#include "refunds.h"
#include "remote_settings.h"
#include "store_codes.h"
#include "updater.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

constexpr char kSyncPath[] = "/api/kiosk/sync";
constexpr char kPlatformName[] = "Windows";

std::atomic<std::int64_t> syncTimeoutMs{20000};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The request body: identity, settings and version, then the jobs, in the order the
// dashboard documents them.
std::string exchangeBody(const State& s, std::size_t jobCount, const std::string& updateError) {
  OrderedJson body = OrderedJson::object();
  body["storeCode"] = storeCode(decodeBase64Std(s.StoreID).value_or(""));
  body["secret"] = s.SyncSecret;
  body["platform"] = kPlatformName;
  body["appVersion"] = std::string(kVersion);
  body["config"] = settingsToJSON(s.Settings);
  body["configVersion"] = s.AppliedConfigVersion;
  OrderedJson jobs = OrderedJson::array();  // never null, even when nothing waits
  for (std::size_t i = 0; i < jobCount; ++i) jobs.push_back(printJobToJSON(s.Queue[i]));
  body["jobs"] = std::move(jobs);
  // Added later, after the fields the dashboard has always read.
  body["system"] = platform::platformName();
  if (!updateError.empty()) body["updateError"] = updateError;
  return dumpJSON(body);
}

http::ClientResponse postExchange(std::string body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = dashboardBase() + kSyncPath;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout = std::chrono::milliseconds(syncTimeoutMs.load());
  req.maxBody = kSyncAnswerLimit;
  return http::send(req);
}

// Returns the answer as a JSON object, or nullopt for no answer, a cut body or anything else.
std::optional<OrderedJson> answerObject(const http::ClientResponse& res) {
  if (!res.answered || !res.bodyComplete) return std::nullopt;
  std::optional<OrderedJson> body = parseJSON(res.body, false);
  if (!body || !body->is_object()) return std::nullopt;
  return body;
}

std::string nonEmptyText(const OrderedJson& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A version number cut toward zero; a value beyond int64 is held at its bound.
std::int64_t versionOf(const OrderedJson& answer) {
  auto it = answer.find("configVersion");
  if (it == answer.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) {
    return std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(),
                                                std::numeric_limits<std::int64_t>::max()));
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  double v = std::trunc(it->get<double>());
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(v);
}

// Removes the delivered jobs by id, so jobs queued while the request ran stay queued.
void acknowledgeJobs(App& app, const std::set<std::string>& sentIds, const OrderedJson& answer) {
  std::string dashboardUrl = nonEmptyText(answer, "dashboardUrl");
  std::int64_t at = nowMs();
  app.store.Update([&](State& s) {
    s.Queue.erase(std::remove_if(s.Queue.begin(), s.Queue.end(),
                                 [&](const PrintJob& j) { return sentIds.count(j.ID) > 0; }),
                  s.Queue.end());
    s.LastSyncMs = at;
    if (!dashboardUrl.empty()) s.DashboardURL = dashboardUrl;
  });
}

SyncResult acknowledgedResult(const OrderedJson& answer) {
  SyncResult r;
  r.ok = true;
  auto config = answer.find("config");
  if (config != answer.end() && config->is_object()) r.config = *config;
  r.configVersion = versionOf(answer);
  r.update = readUpdateOffer(answer);
  return r;
}

// Applies a newer remote version in one store update. Returns true when it was newer.
bool applyNewerConfig(App& app, const OrderedJson& config, std::int64_t version) {
  bool applied = false;
  app.store.Update([&](State& s) {
    if (s.AppliedConfigVersion >= version) return;
    s.Settings = applyRemote(config, s.Settings);
    s.AppliedConfigVersion = version;
    applied = true;
  });
  return applied;
}

// The background work of one App: its loop and the syncs started after prints.
struct SyncTasks {
  std::unique_ptr<SyncLoop> loop;  // set and taken under registryMu
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // background syncs not yet finished; guarded by mu
};

// App has no slot for these tasks, so they are kept here by App address until stopped.
std::mutex registryMu;
std::map<const App*, std::shared_ptr<SyncTasks>> registry;

std::shared_ptr<SyncTasks> tasksOfLocked(App& app) {
  std::shared_ptr<SyncTasks>& tasks = registry[&app];
  if (!tasks) tasks = std::make_shared<SyncTasks>();
  return tasks;
}

// Runs one exchange and applies its outcome: the staff panel's error and newer settings.
void exchangeAndApply(App& app) {
  std::optional<SyncResult> r = syncOnce(app);
  if (!r) return;  // no answer: the previous error stays on the staff panel
  {
    std::lock_guard<std::mutex> lock(app.mu);
    app.syncError = r->err;
  }
  if (r->ok) confirmUpdateTrial(app.dir);
  if (r->ok && r->update) takeUpdateOffer(app, *r->update);
  if (!r->ok || !r->config) return;
  // The dashboard learns the merged settings and the version they came from at once.
  if (applyNewerConfig(app, *r->config, r->configVersion)) (void)syncOnce(app);
}

}  // namespace

std::optional<SyncResult> syncOnce(App& app) {
  std::lock_guard<std::mutex> exchange(app.syncMu);
  State s = app.store.Read();
  std::size_t n = std::min(s.Queue.size(), kJobsPerExchange);
  std::set<std::string> sentIds;
  for (std::size_t i = 0; i < n; ++i) sentIds.insert(s.Queue[i].ID);
  http::ClientResponse res = postExchange(exchangeBody(s, n, readUpdateStatus(app.dir).error));
  std::optional<OrderedJson> answer = answerObject(res);
  if (!answer) return std::nullopt;
  if (res.status == 200) {
    acknowledgeJobs(app, sentIds, *answer);
    return acknowledgedResult(*answer);
  }
  SyncResult refused;
  refused.err = nonEmptyText(*answer, "error");
  if (refused.err.empty()) refused.err = statusLine(res.status, res.reason);
  return refused;
}

void Sync(App& app) {
  exchangeAndApply(app);
  // Whatever the exchange met, refunds still owed are tried again with it.
  deliverRefunds(app);
}

void startSync(App& app) {
  std::shared_ptr<SyncTasks> tasks;
  {
    std::lock_guard<std::mutex> lock(registryMu);
    tasks = tasksOfLocked(app);
  }
  {
    std::lock_guard<std::mutex> lock(tasks->mu);
    ++tasks->running;
  }
  std::thread([&app, tasks] {
    Sync(app);
    std::lock_guard<std::mutex> lock(tasks->mu);
    --tasks->running;
    tasks->idle.notify_all();
  }).detach();
}

void startSyncLoop(App& app) {
  std::lock_guard<std::mutex> lock(registryMu);
  std::shared_ptr<SyncTasks> tasks = tasksOfLocked(app);
  if (!tasks->loop) {
    tasks->loop = std::make_unique<SyncLoop>([&app] { Sync(app); }, kSyncPeriod);
  }
}

void stopSyncTasks(App& app) {
  std::shared_ptr<SyncTasks> tasks;
  {
    std::lock_guard<std::mutex> lock(registryMu);
    auto it = registry.find(&app);
    if (it == registry.end()) return;
    tasks = it->second;
    registry.erase(it);
  }
  if (tasks->loop) tasks->loop->stop();
  std::unique_lock<std::mutex> lock(tasks->mu);
  tasks->idle.wait(lock, [&] { return tasks->running == 0; });
}

std::string statusLine(int status, std::string_view reason) {
  std::string phrase = reason.empty() ? standardReason(status) : std::string(reason);
  std::string line = std::to_string(status);
  if (!phrase.empty()) line += " " + phrase;
  return line;
}

std::string standardReason(int status) {
  static const std::map<int, const char*> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string() : it->second;
}

void setSyncTimeoutForTests(std::chrono::milliseconds timeout) {
  syncTimeoutMs.store(timeout.count());
}

SyncLoop::SyncLoop(std::function<void()> turn, std::chrono::milliseconds period)
    : turn_(std::move(turn)), period_(period), thread_([this] { run(); }) {}

SyncLoop::~SyncLoop() {
  stop();
}

void SyncLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SyncLoop::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    lock.unlock();
    turn_();  // no back-off and no retry: a failed turn waits for the next one
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

}  // namespace tamsel
