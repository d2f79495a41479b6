#include "kiosk_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "browser.h"
#include "cloud.h"
#include "converter_choice.h"
#include "ids.h"
#include "local_upload.h"
#include "log.h"
#include "platform.h"
#include "release_download.h"
#include "updater.h"
#include "upload_session.h"

namespace tamsel {
namespace {

// Received files never outlive the process that received them.
void emptyJobsFolder(const std::string& jobsDir) {
  std::error_code ignored;
  std::filesystem::remove_all(jobsDir, ignored);
  (void)platform::createPrivateDirs(jobsDir);  // a failure shows later, as refused uploads
}

// The local API's limits. Its one real client is the kiosk browser, which opens at most six
// connections to a host; 64 leaves room for reloads and a staff tool while a flood from some
// program on this computer costs at most 64 descriptors and threads. No cap per address: every
// client is 127.0.0.1. Answers have no time limit, as the browser may pause reading a large
// file; bodies (files picked on this computer) are dropped once they stop moving.
http::ServerOptions apiServerOptions() {
  http::ServerOptions options;
  options.headerTimeout = std::chrono::seconds(10);
  options.bodyStallTimeout = std::chrono::seconds(30);
  options.maxConnections = 64;
  options.log = [](const std::string& line) { logLine(line); };
  return options;
}

// The local API's port: 47800, unless TAMSEL_TEST_API_PORT names another (0: one the system
// chooses, which the start-up log line names), so that tests can run programs side by side.
std::uint16_t chooseApiPort() {
  std::string text = platform::getEnv("TAMSEL_TEST_API_PORT");
  char* end = nullptr;
  long port = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || port < 0 || port > 65535) return kServicePort;
  return std::uint16_t(port);
}

}  // namespace

KioskService::StartResult KioskService::start(const ServiceOptions& options) {
  namespace fs = std::filesystem;
  StartResult result;
  auto notServing = [&result](int status, const std::string& error) {
    result.exitStatus = status;
    result.error = error;
    return std::move(result);
  };
  std::string err = platform::createPrivateDirs(options.dataDir);
  if (!err.empty()) return notServing(1, err);
  openLog((fs::path(options.dataDir) / "tamsel.log").string());  // else stays on stderr

  // One process per data folder, decided before state.json is even read.
  platform::LockResult locked =
      platform::lockFile((fs::path(options.dataDir) / "tamsel.lock").string());
  if (locked.busy) {
    logLine(std::string(kProductLabel) + " já está aberto: " + locked.error);
    return notServing(0, locked.error);
  }
  if (!locked.error.empty()) {
    logLine(locked.error);
    return notServing(1, locked.error);
  }
  OpenStoreResult opened = OpenStore(options.dataDir);
  if (!opened.damagedCopy.empty())
    logLine("state.json danificado guardado como " + opened.damagedCopy);
  if (!opened.error.empty()) {
    logLine(opened.error);
    return notServing(1, opened.error);
  }
  std::string key = randomB64(24);

  http::BindResult bound = http::bindListener("127.0.0.1", options.port);
  if (!bound.error.empty()) {
    logLine(std::string(kProductLabel) + " já está aberto: " + bound.error);
    return notServing(0, bound.error);
  }
  std::uint16_t port = bound.listener.port();
  std::string jobsDir = (fs::path(options.dataDir) / "arquivos").string();
  emptyJobsFolder(jobsDir);

  std::unique_ptr<KioskService> service(new KioskService());
  service->lock_ = std::move(locked.lock);
  service->store_ = std::move(opened.store);
  service->app_ =
      std::make_unique<App>(*service->store_, options.dataDir, jobsDir, std::move(key), port);
  App& app = *service->app_;
  app.lanAddress = localIPv4;
  app.closeUploads = [&app] { closeUpload(app); };
  app.convertDocument = chooseDocumentConverter(app);
  app.updateKey = updatePublicKey();
  std::vector<ApiRoute> routes = apiRoutes(app);
  if (options.addRoutes) options.addRoutes(app, routes);
  service->server_ = std::make_unique<http::Server>(
      std::move(bound.listener), buildApiHandler(app, std::move(routes)), apiServerOptions());
  if (options.startSync) {
    startSyncLoop(app);
    checkUpdateTrial(app, kTrialTime);
    startUpdateWatch(app, updateIdleTime());
  }
  if (options.startBrowser) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::thread([&app, url] { runBrowser(app, url); }).detach();
  }
  logLine(std::string(kProductLabel) + " " + kVersion +
          " em http://127.0.0.1:" + std::to_string(port));
  result.service = std::move(service);
  return result;
}

KioskService::~KioskService() {
  stop();
}

void KioskService::stop() {
  if (server_) server_->close();
  if (app_) app_->signalStopping();
  // Background tasks may record a job, which starts a sync: they end before the syncs do.
  if (app_) app_->waitForBackgroundTasks();
  if (app_) stopSyncTasks(*app_);  // after the server: no handler starts a sync any more
}

int runKiosk() {
  ServiceOptions options;
  options.dataDir = platform::dataDir();
  options.port = chooseApiPort();
  options.startBrowser = platform::getEnv("TAMSEL_NO_BROWSER").empty();
  KioskService::StartResult started = KioskService::start(options);
  if (!started.service) {
    if (started.exitStatus != 0) std::fprintf(stderr, "%s\n", started.error.c_str());
    return started.exitStatus;
  }
  // Serving runs on the server's threads until the process ends through quit.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tamsel
