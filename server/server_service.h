// The running vendor service: its database, relay and dashboard behind one HTTP server, the
// sweeper of expired relay sessions and of store codes never paired, and a stop that lets
// requests in flight finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dashboard_routes.h"
#include "owner_routes.h"
#include "relay_routes.h"
#include "server_options.h"

namespace tamsel::server {

class Service;

struct StartResult {
  std::unique_ptr<Service> service;  // set only when `error` is empty
  std::string error;
};

// What the routes of one service need, beyond its options.
struct StoreSet {
  std::unique_ptr<Database> database;
  std::unique_ptr<FileStore> files;
  std::unique_ptr<FileStore> releaseFiles;  // the bytes of the kiosk program's releases
  std::string error;
};

// Opens the database of `options` (migrated to the newest schema), its relay file store and its
// release file store: folders in the data folder for SQLite, chunks in the database for
// PostgreSQL.
StoreSet openStores(const ServerOptions& options);

// Answers `req` with `handler` and writes the request's access line through `log`. A handler
// that throws is answered 500, and the exception's text goes to `log` before the access line.
http::Response answerLogged(http::Request& req,
                            const std::function<http::Response(http::Request&)>& handler,
                            const std::function<void(const std::string&)>& log,
                            const ProxyTrust& trustProxy);

class Service {
 public:
  // Opens the stores, binds the listen address and serves on background threads. Limits on
  // the relay and dashboards may be adjusted through `relay`, `dashboard` and `owner` (public
  // URL, trust, cookies and idle time always come from `options`).
  static StartResult start(const ServerOptions& options, RelayOptions relay = {},
                           DashboardOptions dashboard = {}, OwnerOptions owner = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Returns the bound port.
  std::uint16_t port() const;
  // Returns the address kiosks and phones are given: the options', else the bound port's.
  const std::string& publicURL() const;
  // Returns the database the service uses.
  Database& database();
  // Ends expired relay sessions and forgets unpaired store codes quiet for 30 days now (the
  // sweeper does so periodically). Returns the count of relay sessions ended.
  std::int64_t sweepNow();
  // Refuses new requests (503), waits up to `grace` for those in flight and their answers to be
  // written to the last byte, then closes every
  // connection and stops the sweeper. Safe to call more than once.
  void stop(std::chrono::milliseconds grace);

 private:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsel::server
