// The dashboard's HTTP side as kiosks reach it: the sync exchange, voucher redemptions and
// refunds, and the shop's page that the kiosk links to.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "database.h"
#include "http_types.h"
#include "office_converter.h"
#include "rate_limit.h"
#include "trusted_proxies.h"

namespace tamsel::server {

struct DashboardOptions {
  std::string publicURL;               // the service's address, no "/" at the end
  ProxyTrust trustProxy;               // proxies whose X-Forwarded-For names the client
  std::size_t failuresPerWindow = 20;  // wrong secrets per client address and per store code;
                                       // unknown voucher codes per kiosk
  std::chrono::seconds window{600};
  std::int64_t keepJobsPerKiosk = 100000;   // job rows kept per kiosk; older ones are summarised
  std::size_t registrationsPerWindow = 10;  // new store codes per client address
  std::chrono::seconds registrationWindow{3600};
};

class DashboardRoutes {
 public:
  DashboardRoutes(Database& db, DashboardOptions options);

  // POST /api/kiosk/sync.
  http::Response sync(http::Request& req);
  // POST /api/kiosk/voucher: "action" "redeem" or "refund".
  http::Response voucher(http::Request& req);
  // POST /api/kiosk/convert?name=<file name>: the body is an office document of a registered
  // kiosk (X-Store-Code, X-Store-Secret); the answer is its PDF or a JSON refusal.
  http::Response convertDocument(http::Request& req);
  // Converts documents with `converter` (nullptr: conversion is off), receiving them under
  // `workDir`.
  void useConverter(convert::OfficeConverter* converter, std::filesystem::path workDir);
  // GET /painel/<store code>: the kiosk's page on the service.
  http::Response kioskPage(http::Request& req);
  // Forgets store codes never paired and quiet for 30 days. Returns the count, or -1 after
  // logging the error.
  std::int64_t sweep();

 private:
  Database& db_;
  DashboardOptions options_;
  RateLimiter failures_;        // wrong secrets, per client address
  RateLimiter storeFailures_;   // wrong secrets, per store code
  RateLimiter voucherGuesses_;  // unknown voucher codes, per kiosk that proved itself
  RateLimiter registrations_;   // new store codes, per client address
  convert::OfficeConverter* converter_ = nullptr;
  std::filesystem::path convertDir_;
};

}  // namespace tamsel::server
