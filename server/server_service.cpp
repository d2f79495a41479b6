#include "server_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "http_server.h"
#include "migrations.h"
#include "password_hash.h"
#include "platform.h"
#include "server_routes.h"
#include "service_http.h"
#include "service_status.h"

namespace tamsel::server {
namespace {

constexpr std::size_t kChunkBytes = 1024 * 1024;
// Threads that write and read relay chunks in PostgreSQL beside the uploads and downloads.
constexpr std::size_t kChunkWorkers = 4;
// How long a password hash waits for its turn before the owner is asked to try again.
constexpr std::chrono::seconds kHashWait{10};
// Descriptors kept apart from connections: the database's connections and files, the log, the
// listener, the lock and the I/O machinery.
constexpr std::uint64_t kReservedDescriptors = 48;

// The limits of the server that faces the internet, sized to the `descriptors` the process may
// hold: two thirds of what is left after the reserve for connections, one third for the files
// of long requests (each upload or download holds one). A connection waiting for its header
// costs no thread; requests in service are capped apart, long ones (uploads, file answers)
// and short ones (kiosks, owners, health), so neither kind can take the other's room. Phones on
// slow links get a minimum rate, not a stall limit alone: a body that trickles a byte now and
// then is dropped. Behind a reverse proxy every connection comes from the proxy's address, so
// the cap per address is the proxy's (nginx's limit_conn) and not ours. Short requests may be
// up to 2,048 at once: 5,000 kiosks polling every 10 s beside 5,000 slow uploads keep more
// than 512 of them waiting for the processor at times, and each over the cap would be refused.
http::ServerOptions internetServerOptions(bool behindProxy, std::uint64_t descriptors) {
  using namespace std::chrono_literals;
  std::uint64_t spare =
      descriptors > kReservedDescriptors + 24 ? descriptors - kReservedDescriptors : 24;
  http::ServerOptions o;
  o.headerTimeout = 20s;
  o.bodyStallTimeout = 30s;
  o.smallBodyBytes = 64 * 1024;
  o.smallBodyTimeout = 30s;
  o.minBodyBytesPerSecond = 1024;
  o.writeStallTimeout = 30s;
  o.minAnswerBytesPerSecond = 1024;
  o.rateWindow = 30s;
  o.maxConnections = std::size_t(std::min<std::uint64_t>(spare * 2 / 3, 40000));
  o.maxConnectionsPerClient = behindProxy ? 0 : 256;
  o.longBytes = 64 * 1024;
  o.maxLongRequests = std::size_t(std::min<std::uint64_t>(spare / 3, 8192));
  o.maxShortRequests = std::max<std::size_t>(4, std::min<std::size_t>(o.maxConnections / 8, 2048));
  o.threadStackBytes = 512 * 1024;
  o.log = [](const std::string& line) {
    logLine(dumpJSON(SortedJson{{"event", "http"}, {"message", line}}));
  };
  return o;
}

// Holds an exclusive lock on a file in the data folder: two services on one SQLite file and
// one folder of relay files would each delete the other's files.
class FolderLock {
 public:
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string take(const std::string& dir) {
    std::string path = dir + "/tamsel-server.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return "open " + path + ": " + std::strerror(errno);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      return "another tamsel-server uses the data folder " + dir;
    }
    return "";
  }

 private:
  int fd_ = -1;
};

std::string accessLine(const http::Request& req, const http::Response& res, double ms,
                       const ProxyTrust& trustProxy) {
  SortedJson line = {{"event", "request"},
                     {"method", req.method},
                     {"path", req.path},
                     {"status", res.status},
                     {"ms", double(std::int64_t(ms * 10)) / 10},
                     {"bytes", res.bodySize()},
                     {"client", clientAddress(req, trustProxy)}};
  return dumpJSON(line);
}

}  // namespace

http::Response answerLogged(http::Request& req,
                            const std::function<http::Response(http::Request&)>& handler,
                            const std::function<void(const std::string&)>& log,
                            const ProxyTrust& trustProxy) {
  auto began = std::chrono::steady_clock::now();
  http::Response res;
  std::optional<std::string> thrown;
  try {
    res = handler(req);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "an exception that is not a std::exception";
  }
  if (thrown) {
    log(dumpJSON(SortedJson{{"event", "handler_error"},
                            {"method", req.method},
                            {"path", req.path},
                            {"error", *thrown}}));
    res = errorAnswer(500, "Serviço indisponível no momento. Tente de novo.");
  }
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
  log(accessLine(req, res, took.count(), trustProxy));
  return res;
}

struct Service::Impl {
  ServerOptions options;
  FolderLock lock;
  StoreSet stores;
  std::unique_ptr<convert::OfficeConverter> converter;  // nullptr: conversion off
  std::unique_ptr<RelayRoutes> relay;
  std::unique_ptr<ReleaseRoutes> releases;
  std::unique_ptr<DashboardRoutes> dashboard;
  std::unique_ptr<OwnerRoutes> owner;
  std::unique_ptr<ServiceStatus> status;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;

  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  std::atomic<std::int64_t> inService{0};  // requests inside their handler, for the metrics
  std::thread sweeper;

  http::Response handle(http::Request& req) {
    {
      std::lock_guard<std::mutex> guard(mu);
      if (stopping) return errorAnswer(503, "Serviço reiniciando. Tente de novo.");
    }
    // Answers being written when the service stops are finished by the server's drain; this
    // counts only the time inside the handler.
    ++inService;
    auto began = std::chrono::steady_clock::now();
    http::Response res = answerLogged(
        req, [this](http::Request& r) { return router->dispatch(r); }, logLine, options.trustProxy);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    --inService;
    status->countAnswer(res, took.count());
    return res;
  }

  // Sweeps once per period until the stop.
  void sweepLoop() {
    const auto period = std::chrono::seconds(options.sweepSeconds);
    std::unique_lock<std::mutex> guard(mu);
    auto next = std::chrono::steady_clock::now() + period;
    while (!changed.wait_until(guard, next, [this] { return stopping; })) {
      guard.unlock();
      relay->sweep();
      dashboard->sweep();
      guard.lock();
      next = std::chrono::steady_clock::now() + period;
    }
  }
};

StoreSet openStores(const ServerOptions& options) {
  StoreSet out;
  if (std::string error = platform::createPrivateDirs(options.dataDir); !error.empty()) {
    out.error = "create " + options.dataDir + ": " + error;
    return out;
  }
  std::size_t pool = options.poolSize < 2 ? 2 : options.poolSize;
  OpenResult opened = openDatabase(options.databaseURL, pool);
  if (!opened.error.empty()) {
    out.error = opened.error;
    return out;
  }
  if (std::string error = migrate(*opened.database); !error.empty()) {
    out.error = "migrate: " + error;
    return out;
  }
  if (opened.database->dialect() == Dialect::postgres) {
    auto logVacuum = [](const std::string& error) {
      logLine(dumpJSON(SortedJson{{"event", "chunk_vacuum_error"}, {"error", error}}));
    };
    out.files =
        makeChunkStore(*opened.database, kChunkBytes, kChunkWorkers, "relay_chunks", logVacuum);
    out.releaseFiles =
        makeChunkStore(*opened.database, kChunkBytes, kChunkWorkers, "release_chunks", logVacuum);
  } else {
    out.files = makeFolderStore(options.dataDir + "/relay-files", &out.error);
    if (!out.files) return out;
    out.releaseFiles = makeFolderStore(options.dataDir + "/release-files", &out.error);
    if (!out.releaseFiles) return out;
  }
  out.database = std::move(opened.database);
  return out;
}

// Removes the conversion folders of service processes that no longer run (several processes
// may share a data folder on PostgreSQL: each converts in a folder named by its pid).
void removeStaleConversions(const std::filesystem::path& root) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    std::string name = entry.path().filename().string();
    bool pid = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
               name.size() < 10;
    if (pid && ::kill(pid_t(std::stol(name)), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

// Starts the office converter when conversion is on and LibreOffice is installed, and hands it
// to the routes that take office documents; documents left by an earlier run are removed.
std::unique_ptr<convert::OfficeConverter> startConverter(const ServerOptions& options,
                                                         RelayRoutes& relay,
                                                         DashboardRoutes& dashboard) {
  std::filesystem::path root = std::filesystem::path(options.dataDir) / "convert";
  removeStaleConversions(root);
  std::filesystem::path work = root / std::to_string(::getpid());
  std::filesystem::path uploads = work / "uploads";
  std::error_code error;
  std::filesystem::remove_all(uploads, error);
  std::optional<std::filesystem::path> office = convert::findOffice();
  std::unique_ptr<convert::OfficeConverter> started;
  if (options.convertProcesses > 0 && office) {
    convert::ConverterOptions converter;
    converter.office = *office;
    converter.workDir = work;
    converter.processes = options.convertProcesses;
    started = std::make_unique<convert::OfficeConverter>(converter);
  }
  logLine(dumpJSON(SortedJson{{"event", "converter"},
                              {"processes", started ? options.convertProcesses : 0},
                              {"office", office ? office->string() : ""},
                              {"networkIsolated", started && started->networkIsolated()}}));
  dashboard.useConverter(started.get(), uploads);
  relay.useConverter(started.get(), uploads);
  return started;
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() {
  stop(std::chrono::milliseconds(0));
}

StartResult Service::start(const ServerOptions& options, RelayOptions relay,
                           DashboardOptions dashboard, OwnerOptions owner) {
  StartResult out;
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (std::string error = platform::createPrivateDirs(options.dataDir); !error.empty()) {
    out.error = "create " + options.dataDir + ": " + error;
    return out;
  }
  if (!sqlitePathOf(options.databaseURL).empty()) {
    if (std::string error = impl->lock.take(options.dataDir); !error.empty()) {
      out.error = error;
      return out;
    }
  }
  impl->stores = openStores(options);
  if (!impl->stores.error.empty()) {
    out.error = impl->stores.error;
    return out;
  }
  http::BindResult bound = http::bindListener(options.listenHost, options.listenPort);
  if (!bound.error.empty()) {
    out.error = bound.error;
    return out;
  }
  if (impl->options.publicURL.empty()) {
    impl->options.publicURL =
        "http://" + options.listenHost + ":" + std::to_string(bound.listener.port());
  }
  relay.publicURL = impl->options.publicURL;
  relay.trustProxy = options.trustProxy;
  relay.idleMs = options.relayIdleSeconds * 1000;
  relay.quotaBytes = options.relayQuotaBytes;
  relay.quotaPerClientBytes = options.relayQuotaPerClientBytes;
  relay.freeSpaceReserveBytes = options.freeSpaceReserveBytes;
  limitHashing(0, kHashWait);
  dashboard.publicURL = impl->options.publicURL;
  dashboard.trustProxy = options.trustProxy;
  impl->relay = std::make_unique<RelayRoutes>(*impl->stores.database, *impl->stores.files, relay);
  impl->releases =
      std::make_unique<ReleaseRoutes>(*impl->stores.database, *impl->stores.releaseFiles);
  impl->dashboard = std::make_unique<DashboardRoutes>(*impl->stores.database, dashboard);
  owner.secureCookies = options.secureCookies;
  owner.trustProxy = options.trustProxy;
  impl->owner = std::make_unique<OwnerRoutes>(*impl->stores.database, owner);
  impl->converter = startConverter(options, *impl->relay, *impl->dashboard);
  Impl* raw = impl.get();
  impl->status = std::make_unique<ServiceStatus>(
      *impl->stores.database, *impl->relay,
      [raw] { return raw->server ? std::int64_t(raw->server->openConnections()) : 0; },
      [raw] { return raw->inService.load(); });
  if (std::string error = impl->status->allowMetrics(options.metricsFrom, options.metricsToken);
      !error.empty()) {
    out.error = error;
    return out;
  }
  impl->router = std::make_unique<http::Router>(impl->status->counted(
      serviceRoutes(*impl->relay, *impl->releases, *impl->dashboard, *impl->owner, *impl->status)));
  impl->server = std::make_unique<http::Server>(
      std::move(bound.listener), [raw](http::Request& req) { return raw->handle(req); },
      internetServerOptions(!options.trustProxy.networks.empty(),
                            platform::raiseDescriptorLimit()));
  impl->sweeper = std::thread([raw] { raw->sweepLoop(); });
  out.service.reset(new Service(std::move(impl)));
  return out;
}

std::uint16_t Service::port() const {
  return impl_->server->port();
}

const std::string& Service::publicURL() const {
  return impl_->options.publicURL;
}

Database& Service::database() {
  return *impl_->stores.database;
}

std::int64_t Service::sweepNow() {
  std::int64_t ended = impl_->relay->sweep();
  impl_->dashboard->sweep();
  return ended;
}

void Service::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> guard(impl_->mu);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  // Requests in service finish, their answers written to the last byte, within the grace.
  impl_->server->drain(grace);
  impl_->server->close();
  if (impl_->sweeper.joinable()) impl_->sweeper.join();
}

}  // namespace tamsel::server
