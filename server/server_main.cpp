// tamsel-server: the vendor service (relay, dashboard sync, vouchers) and the vendor's
// commands on its database.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform.h"
#include "server_commands.h"
#include "server_service.h"
#include "service_http.h"

namespace {

// How long a stop waits for requests in flight (a 50 MB upload on a slow line may not finish).
constexpr std::chrono::seconds kStopGrace{10};

// Blocks the stop signals in every thread (the server's threads inherit the mask), so that
// only the main thread's sigwait receives them.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return set;
}

int serve(const tamsel::server::ServerOptions& options) {
  using namespace tamsel::server;
  sigset_t stopSignals = blockStopSignals();
  StartResult started = Service::start(options);
  if (!started.error.empty()) {
    logLine("{\"event\":\"start_failed\",\"error\":" +
            tamsel::dumpJSON(tamsel::SortedJson(started.error)) + "}");
    return 1;
  }
  logLine(tamsel::dumpJSON(tamsel::SortedJson{
      {"event", "listening"},
      {"address", options.listenHost + ":" + std::to_string(started.service->port())},
      {"publicUrl", started.service->publicURL()},
      {"database", started.service->database().description()}}));
  int signal = 0;
  sigwait(&stopSignals, &signal);
  logLine("{\"event\":\"stopping\",\"signal\":" + std::to_string(signal) + "}");
  started.service->stop(kStopGrace);
  logLine("{\"event\":\"stopped\"}");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tamsel::server;
  CommandLine cl =
      parseCommandLine(std::vector<std::string>(argv + 1, argv + argc),
                       [](const char* name) { return tamsel::platform::getEnv(name); });
  if (cl.help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (!cl.error.empty()) {
    std::fprintf(stderr, "tamsel-server: %s\n\n%s", cl.error.c_str(), usageText().c_str());
    return 2;
  }
  if (cl.command == "serve") return serve(cl.options);
  CommandOutput out = runCommand(cl.options, cl.command, cl.args);
  std::fputs(out.text.c_str(), out.status == 0 ? stdout : stderr);
  return out.status;
}
