/*
 * Runs the vendor's one-shot commands: runCommand looks the name up in a fixed table, checks the
 * argument count against the entry's bounds, opens the stores and calls either the database-only
 * handler or, for release-add, the one that also gets the file stores. Handlers turn results into
 * a CommandOutput whose status is 0 on success, 1 when the work failed and 2 for a usage error.
 */
#include "server_commands.h"

#include <cstdlib>
#include <map>

#include "migrations.h"
#include "releases.h"
#include "server_service.h"
#include "service_http.h"
#include "shops.h"

namespace tamsel::server {
namespace {

// Each entry in the table sets exactly one of run and runWithFiles; runCommand calls runWithFiles
// whenever it is set.
struct Command {
  std::size_t minArgs;
  std::size_t maxArgs;
  CommandOutput (*run)(Database& db, const std::vector<std::string>& args);
  // Set instead of `run` by the commands that also need the stored files.
  CommandOutput (*runWithFiles)(StoreSet& stores, const std::vector<std::string>& args) = nullptr;
};

CommandOutput fromResult(const ShopResult& r) {
  if (!r.error.empty()) return {1, r.error + "\n"};
  return {0, r.value + "\n"};
}

// Does no work itself; it reports latestSchemaVersion once openStores has succeeded.
CommandOutput migrateOnly(Database&, const std::vector<std::string>&) {
  return {0, "schema version " + std::to_string(latestSchemaVersion()) + "\n"};
}

CommandOutput addShop(Database& db, const std::vector<std::string>& a) {
  return fromResult(createShop(db, a[0], nowMs()));
}

CommandOutput pair(Database& db, const std::vector<std::string>& a) {
  return fromResult(pairKiosk(db, a[0], a[1], a[2]));
}

CommandOutput addVoucher(Database& db, const std::vector<std::string>& a) {
  char* end = nullptr;
  // The whole text must be a number: "250" passes, while "", "2.50" or "12a" leave text after the
  // digits or none at all and give status 2.
  long long cents = std::strtoll(a[1].c_str(), &end, 10);
  if (a[1].empty() || *end != '\0') return {2, "CENTS must be a whole number\n"};
  // The entry allows 2 or 3 arguments, so a[2] is read only when given and is "" otherwise.
  return fromResult(createVoucher(db, a[0], cents, a.size() > 2 ? a[2] : "", nowMs()));
}

CommandOutput showBalance(Database& db, const std::vector<std::string>& a) {
  std::string error;
  std::optional<std::int64_t> balance = voucherBalance(db, a[0], a[1], &error);
  if (!error.empty()) return {1, error + "\n"};
  // nullopt with no error means there is no such voucher: a failure (1), not a usage error.
  if (!balance) return {1, "Voucher não encontrado.\n"};
  return {0, std::to_string(*balance) + "\n"};
}

CommandOutput changeSetting(Database& db, const std::vector<std::string>& a) {
  std::optional<OrderedJson> value = parseJSON(a[2], true);
  // A value that does not parse is a usage error (2) and never reaches changeKioskSetting.
  if (!value) return {2, "the value must be JSON (a text in double quotes)\n"};
  return fromResult(changeKioskSetting(db, a[0], a[1], *value));
}

CommandOutput listJobs(Database& db, const std::vector<std::string>& a) {
  std::string error;
  std::optional<std::vector<OrderedJson>> jobs = shopJobs(db, a[0], &error);
  if (!jobs) return {1, error + "\n"};
  std::string text;
  for (const OrderedJson& job : *jobs) text += dumpJSON(job) + "\n";
  return {0, text};
}

CommandOutput addProgramRelease(StoreSet& stores, const std::vector<std::string>& a) {
  std::string error =
      addRelease(*stores.database, *stores.releaseFiles, a[0], a[1], a[2], a[3], nowMs());
  if (!error.empty()) return {1, error + "\n"};
  return {0, "release " + a[0] + " " + a[1] + " stored at 0% rollout\n"};
}

CommandOutput rollOut(Database& db, const std::vector<std::string>& a) {
  char* end = nullptr;
  long long percent = std::strtoll(a[2].c_str(), &end, 10);
  if (a[2].empty() || *end != '\0') return {2, "PERCENT must be a whole number\n"};
  std::string error = setRollout(db, a[0], a[1], percent);
  if (!error.empty()) return {1, error + "\n"};
  // The argument is echoed as typed: "050" succeeds and prints "at 050%"; the range is checked by
  // setRollout, so "150" returns status 1.
  return {0, "release " + a[0] + " " + a[1] + " at " + a[2] + "%\n"};
}

CommandOutput listProgramReleases(Database& db, const std::vector<std::string>&) {
  std::string error;
  std::optional<std::string> text = listReleases(db, &error);
  if (!text) return {1, error + "\n"};
  return {0, *text};
}

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"migrate", {0, 0, migrateOnly}},
      {"shop-add", {1, 1, addShop}},
      {"pair", {3, 3, pair}},
      {"voucher-add", {2, 3, addVoucher}},
      {"voucher-balance", {2, 2, showBalance}},
      {"setting", {3, 3, changeSetting}},
      {"jobs", {1, 1, listJobs}},
      {"release-add", {4, 4, nullptr, addProgramRelease}},
      {"release-rollout", {3, 3, rollOut}},
      {"release-list", {0, 0, listProgramReleases}},
  };
  return table;
}

}  // namespace

CommandOutput runCommand(const ServerOptions& options, const std::string& command,
                         const std::vector<std::string>& args) {
  auto it = commands().find(command);
  // Name and count are checked before openStores, so a mistyped command never opens the database,
  // and each handler may index args up to its minimum count.
  if (it == commands().end()) return {2, "unknown command " + command + "\n\n" + usageText()};
  if (args.size() < it->second.minArgs || args.size() > it->second.maxArgs) {
    return {2, "wrong number of arguments for " + command + "\n\n" + usageText()};
  }
  StoreSet stores = openStores(options);
  if (!stores.error.empty()) return {1, stores.error + "\n"};
  if (it->second.runWithFiles) return it->second.runWithFiles(stores, args);
  return it->second.run(*stores.database, args);
}

}  // namespace tamsel::server
