#include "state.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto.h"
#include "encoding.h"
#include "ids.h"
#include "platform.h"

namespace tamsel {
namespace {

bool decodeQueue(const OrderedJson& v, std::vector<PrintJob>* queue) {
  if (!v.is_array()) return false;
  bool ok = true;
  std::vector<PrintJob> jobs;
  for (const OrderedJson& element : v) {
    if (!element.is_object()) {
      ok = false;  // nothing usable in it; dropping it keeps a zero job off the dashboard
      continue;
    }
    PrintJob job;
    if (!printJobFields(&job).apply(element)) ok = false;
    jobs.push_back(std::move(job));
  }
  *queue = std::move(jobs);
  return ok;
}

// Keeps the texts of a list; other elements are dropped.
bool decodeTexts(const OrderedJson& v, std::vector<std::string>* texts) {
  if (!v.is_array()) return false;
  texts->clear();
  for (const OrderedJson& element : v) {
    if (element.is_string()) texts->push_back(element.get<std::string>());
  }
  return true;
}

JsonFields stateFields(State* s) {
  JsonFields f;
  f.custom("settings", [s](const OrderedJson& v) { return settingsFields(&s->Settings).apply(v); })
      .text("storeId", &s->StoreID)
      .text("syncSecret", &s->SyncSecret)
      .custom("queue", [s](const OrderedJson& v) { return decodeQueue(v, &s->Queue); })
      .integer("lastSyncMs", &s->LastSyncMs)
      .text("dashboardUrl", &s->DashboardURL)
      .integer("appliedConfigVersion", &s->AppliedConfigVersion)
      .text("pinHash", &s->PinHash)
      .integer("pinFailures", &s->PinFailures)
      .integer("lockedUntilMs", &s->LockedUntilMs)
      .text("sealedToken", &s->SealedToken)
      .text("printer", &s->Printer)
      .text("pointTerminal", &s->PointTerminal)
      .custom("pendingRefunds",
              [s](const OrderedJson& v) { return decodeTexts(v, &s->PendingRefunds); });
  return f;
}

bool validStoreID(const std::string& id) {
  auto bytes = decodeBase64Std(id);
  return bytes && bytes->size() == 5;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

std::string encodeState(const State& s) {
  OrderedJson j = OrderedJson::object();
  j["settings"] = settingsToJSON(s.Settings);
  j["storeId"] = s.StoreID;
  j["syncSecret"] = s.SyncSecret;
  if (s.Queue.empty()) {
    j["queue"] = nullptr;
  } else {
    OrderedJson queue = OrderedJson::array();
    for (const PrintJob& job : s.Queue) queue.push_back(printJobToJSON(job));
    j["queue"] = std::move(queue);
  }
  j["lastSyncMs"] = s.LastSyncMs;
  if (!s.DashboardURL.empty()) j["dashboardUrl"] = s.DashboardURL;
  j["appliedConfigVersion"] = s.AppliedConfigVersion;
  if (!s.PinHash.empty()) j["pinHash"] = s.PinHash;
  j["pinFailures"] = s.PinFailures;
  j["lockedUntilMs"] = s.LockedUntilMs;
  if (!s.SealedToken.empty()) j["sealedToken"] = s.SealedToken;
  if (!s.Printer.empty()) j["printer"] = s.Printer;
  if (!s.PointTerminal.empty()) j["pointTerminal"] = s.PointTerminal;
  if (!s.PendingRefunds.empty()) j["pendingRefunds"] = s.PendingRefunds;
  return dumpJSON(j, 2);
}

bool decodeState(std::string_view text, State* s) {
  std::optional<OrderedJson> value = parseJSON(text, true);
  if (!value) return false;
  return stateFields(s).apply(*value);
}

OpenStoreResult OpenStore(const std::string& dir) {
  std::string err = platform::createPrivateDirs(dir);
  if (!err.empty()) return {nullptr, err};
  std::unique_ptr<Store> store(new Store((std::filesystem::path(dir) / "state.json").string()));
  State& s = store->s_;
  decodeState(readWholeFile(store->path_), &s);  // a damaged file simply leaves the defaults
  if (!validStoreID(s.StoreID)) s.StoreID = base64Std(crypto::randomBytes(5));
  if (s.SyncSecret.size() < 16) s.SyncSecret = randomB64(24);
  s.Settings = sanitizeSettings(s.Settings);
  std::lock_guard<std::mutex> lock(store->mu_);
  err = store->saveLocked();
  return {std::move(store), err};
}

void Store::Update(const std::function<void(State&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(s_);
  // A failed save keeps the change in memory; the next successful save writes it.
  (void)saveLocked();
}

State Store::Read() const {
  std::lock_guard<std::mutex> lock(mu_);
  return s_;
}

std::string Store::storeID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return decodeBase64Std(s_.StoreID).value_or("");
}

std::string Store::saveLocked() {
  std::string tmp = path_ + ".tmp";
  std::string err = platform::writeFileSynced(tmp, encodeState(s_));
  if (!err.empty()) return err;
  return platform::replaceFile(tmp, path_);
}

}  // namespace tamsel
