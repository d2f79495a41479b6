// The persisted state of the kiosk: one record, kept in memory and written in full to
// state.json after every change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "print_job.h"
#include "settings.h"

namespace tamsel {

struct State {
  tamsel::Settings Settings;
  std::string StoreID;
  std::string SyncSecret;
  std::vector<PrintJob> Queue;
  std::int64_t LastSyncMs = 0;
  std::string DashboardURL;
  std::int64_t AppliedConfigVersion = 0;
  std::string PinHash;
  std::int64_t PinFailures = 0;
  std::int64_t LockedUntilMs = 0;
  std::string SealedToken;
  std::string Printer;
  std::string PointTerminal;
  // Voucher redemptions to give back that the dashboard has not acknowledged yet, oldest
  // first; sent again with every sync until it answers "ok": true.
  std::vector<std::string> PendingRefunds;
};

// Returns the exact text of state.json for `s`: two-space indent, keys in field order,
// no trailing newline.
std::string encodeState(const State& s);

// Fills `s` from the text of state.json. Returns false, leaving `s` unchanged, when the text
// is not one well-formed JSON object; a key of the wrong type leaves only that field alone.
bool decodeState(std::string_view text, State* s);

// Returns whether `name` is one of the temporary files that saving state.json writes.
bool isStateTemporary(std::string_view name);

class Store;

struct OpenStoreResult {
  std::unique_ptr<Store> store;  // set whenever the folder and state could be set up
  std::string error;        // "" on success; else why the folder, the file or the first save failed
  std::string damagedCopy;  // the name a damaged state.json was kept under; "" when none
};

// Opens or creates the state in folder `dir` (created owner-only), whose lock the caller
// holds: removes temporary files of earlier saves, reads state.json, repairs identity values
// and settings, and writes the normalised file back. A missing file starts fresh; one that
// cannot be read is an error and stays untouched; a damaged one (not a JSON object) is kept
// as state.json.damaged-YYYYMMDD-HHMMSS (local time; "-2", "-3"... added when that name is
// taken) and the state starts fresh.
OpenStoreResult OpenStore(const std::string& dir);

class Store {
 public:
  // Applies `change` to the state under the lock, then saves the file, still under the lock.
  // `change` must not call Read or Update. A failed save is not reported: memory keeps the
  // change and the next successful save writes it.
  void Update(const std::function<void(State&)>& change);

  // Returns an independent copy of the current state.
  State Read() const;

  // Returns the 5 bytes that StoreID encodes.
  std::string storeID() const;

  // Returns the path of state.json.
  const std::string& path() const { return path_; }

 private:
  friend OpenStoreResult OpenStore(const std::string& dir);
  explicit Store(std::string path) : path_(std::move(path)) {}
  // Writes state.json through a temporary file of its own, state.json.tmp-<process id>-<n>
  // with n counting this store's saves from 1, removed again when the save fails. Returns ""
  // or the error text. Needs mu_.
  std::string saveLocked();

  mutable std::mutex mu_;
  std::string path_;
  State s_;
  unsigned long saves_ = 0;  // guarded by mu_
};

}  // namespace tamsel
