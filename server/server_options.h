// The vendor service's configuration: flags, else TAMSEL_SERVER_* environment variables,
// else defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "trusted_proxies.h"

namespace tamsel::server {

struct ServerOptions {
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 8080;
  std::string publicURL;      // how kiosks and phones reach the service; no "/" at the end
  std::string databaseURL;    // sqlite:///... or postgresql://...
  std::string dataDir;        // the SQLite file and relay files live here by default
  ProxyTrust trustProxy;      // reverse proxies whose X-Forwarded-For names the client
  bool secureCookies = true;  // dashboard cookies only over HTTPS; off only for plain-http tests
  std::int64_t relayIdleSeconds = 1800;
  std::int64_t sweepSeconds = 60;
  std::size_t poolSize = 8;
  std::int64_t relayQuotaBytes = 20LL << 30;          // relay bytes held in all
  std::int64_t relayQuotaPerClientBytes = 1LL << 30;  // relay bytes held from one address
  std::int64_t freeSpaceReserveBytes = 2LL << 30;     // relay uploads stop above this free
  std::vector<std::string> metricsFrom;               // ADDRESS[/BITS] that may read /metrics
  std::string metricsToken;  // bearer token that may read /metrics; "" for none
  // Warm LibreOffice processes converting office documents (kiosks' and relay uploads); 0:
  // conversion off (answered 503). The program's default is 2; a service started in process
  // (the tests) converts only when asked to.
  int convertProcesses = 0;
};

struct CommandLine {
  ServerOptions options;
  std::string command = "serve";  // serve, migrate, shop-add, pair, voucher-add, ...
  std::vector<std::string> args;  // the command's arguments
  std::string error;              // "" when the command line is usable
  bool help = false;
};

// Returns the text that --help prints.
std::string usageText();

// Reads `args` (without the program name) and the environment through `getEnv` (which returns
// "" for an unset variable).
CommandLine parseCommandLine(const std::vector<std::string>& args,
                             const std::function<std::string(const char*)>& getEnv);

}  // namespace tamsel::server
