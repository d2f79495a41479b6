#include "kiosk_service.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "browser.h"
#include "cloud.h"
#include "ids.h"
#include "local_upload.h"
#include "log.h"
#include "platform.h"
#include "upload_session.h"

namespace tamsel {
namespace {

// Received files never outlive the process that received them.
void emptyJobsFolder(const std::string& jobsDir) {
  std::error_code ignored;
  std::filesystem::remove_all(jobsDir, ignored);
  (void)platform::createPrivateDirs(jobsDir);  // a failure shows later, as refused uploads
}

}  // namespace

KioskService::StartResult KioskService::start(const ServiceOptions& options) {
  StartResult result;
  OpenStoreResult opened = OpenStore(options.dataDir);
  if (!opened.error.empty()) {
    result.exitStatus = 1;
    result.error = opened.error;
    return result;
  }
  namespace fs = std::filesystem;
  openLog((fs::path(options.dataDir) / "tamsel.log").string());  // else stays on stderr
  std::string key = randomB64(24);

  http::BindResult bound = http::bindListener("127.0.0.1", options.port);
  if (!bound.error.empty()) {
    logLine(std::string(kProductLabel) + " já está aberto: " + bound.error);
    result.exitStatus = 0;
    result.error = bound.error;
    return result;
  }
  std::uint16_t port = bound.listener.port();
  std::string jobsDir = (fs::path(options.dataDir) / "arquivos").string();
  emptyJobsFolder(jobsDir);

  std::unique_ptr<KioskService> service(new KioskService());
  service->store_ = std::move(opened.store);
  service->app_ =
      std::make_unique<App>(*service->store_, options.dataDir, jobsDir, std::move(key), port);
  App& app = *service->app_;
  app.lanAddress = localIPv4;
  app.closeUploads = [&app] { closeUpload(app); };
  std::vector<ApiRoute> routes = apiRoutes(app);
  if (options.addRoutes) options.addRoutes(app, routes);
  service->server_ = std::make_unique<http::Server>(std::move(bound.listener),
                                                    buildApiHandler(app, std::move(routes)),
                                                    http::ServerOptions{std::chrono::seconds(10)});
  if (options.startSync) startSyncLoop(app);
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
