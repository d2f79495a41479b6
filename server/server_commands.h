// The vendor's commands on the service's database: shops, pairing, vouchers, settings, jobs.
#pragma once

#include <string>
#include <vector>

#include "server_options.h"

namespace tamsel::server {

struct CommandOutput {
  int status = 0;    // the process's exit status
  std::string text;  // what goes to standard output (or, with status != 0, standard error)
};

// Runs `command` with `args` (every command of usageText() but serve) on the database of
// `options`.
CommandOutput runCommand(const ServerOptions& options, const std::string& command,
                         const std::vector<std::string>& args);

}  // namespace tamsel::server
