#include "state.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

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

constexpr char kStateFile[] = "state.json";

std::string inFolder(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Temporary files outlive their save only when the process died while writing; the caller
// holds the data folder's lock, so no other process is saving now.
void removeStaleTemporaries(const std::string& dir) {
  for (const std::string& name : platform::listPlainFiles(dir)) {
    if (isStateTemporary(name)) std::remove(inFolder(dir, name).c_str());
  }
}

// Returns "YYYYMMDD-HHMMSS" of the current local time.
std::string localStamp() {
  std::tm t = platform::localTime(std::time(nullptr));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

struct KeptCopy {
  std::string name;   // the file name it was kept under
  std::string error;  // "" or why it could not be moved aside
};

// Moves the damaged state.json of folder `dir` aside, under a name that no earlier copy has.
KeptCopy keepDamaged(const std::string& dir) {
  std::string base = std::string(kStateFile) + ".damaged-" + localStamp();
  std::string from = inFolder(dir, kStateFile);
  for (int n = 1; n <= 1000; ++n) {
    std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    platform::MoveResult moved = platform::moveToNewName(from, inFolder(dir, name));
    if (moved.error.empty()) return {name, ""};
    if (!moved.taken) return {"", moved.error};
  }
  return {"", "rename " + from + ": every name " + base + "-N is taken"};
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
  if (!value || !value->is_object()) return false;
  stateFields(s).apply(*value);  // a wrong-typed key leaves that one field at its value
  return true;
}

bool isStateTemporary(std::string_view name) {
  constexpr std::string_view prefix = "state.json.tmp";
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  if (rest.empty()) return true;  // the single name that earlier versions wrote through
  if (rest[0] != '-') return false;
  std::size_t dash = rest.find('-', 1);
  return dash != std::string_view::npos && allDigits(rest.substr(1, dash - 1)) &&
         allDigits(rest.substr(dash + 1));
}

OpenStoreResult OpenStore(const std::string& dir) {
  std::string err = platform::createPrivateDirs(dir);
  if (!err.empty()) return {nullptr, err, ""};
  removeStaleTemporaries(dir);
  std::unique_ptr<Store> store(new Store(inFolder(dir, kStateFile)));
  State& s = store->s_;
  std::string damagedCopy;
  platform::FileRead file = platform::readWholeFile(store->path_);
  // A file that exists but cannot be read may hold the PIN hash and the token: never
  // write over it.
  if (!file.error.empty()) return {nullptr, file.error, ""};
  if (file.found && !decodeState(file.bytes, &s)) {
    KeptCopy kept = keepDamaged(dir);
    if (!kept.error.empty()) return {nullptr, kept.error, ""};
    damagedCopy = kept.name;
  }
  if (!validStoreID(s.StoreID)) s.StoreID = base64Std(crypto::randomBytes(5));
  if (s.SyncSecret.size() < 16) s.SyncSecret = randomB64(24);
  s.Settings = sanitizeSettings(s.Settings);
  std::lock_guard<std::mutex> lock(store->mu_);
  err = store->saveLocked();
  return {std::move(store), err, damagedCopy};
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
  // A name per save: no other writer can truncate this file before its rename.
  std::string tmp =
      path_ + ".tmp-" + std::to_string(platform::processId()) + "-" + std::to_string(++saves_);
  std::string err = platform::writeFileSynced(tmp, encodeState(s_));
  if (err.empty()) err = platform::replaceFile(tmp, path_);
  if (!err.empty()) std::remove(tmp.c_str());  // a failed save leaves no file behind
  return err;
}

}  // namespace tamsel
