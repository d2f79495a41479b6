// The service object: everything that lives as long as the kiosk process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "printer_watch.h"
#include "state.h"
#include "version.h"

namespace tamsel {

inline constexpr char kProductLabel[] = "Dorvela";
inline constexpr std::uint16_t kServicePort = 47800;

using Clock = std::chrono::system_clock;

namespace platform {
class ChildProcess;
}

struct PhoneUpload;
struct RelayUpload;
struct Payment;
struct UnansweredOrder;

// One customer file of the current visit.
struct Item {
  std::string ID;    // 10-character token; also the stored file's name
  std::string Name;  // display name: the sent name without its extension (whole for a document)
  std::string Kind;  // "pdf" or "image"
  std::string path;  // the stored file in the jobs folder; never leaves the service
  // True while an office document is being converted: `path` holds no PDF yet.
  bool converting = false;
};

// An office document of the current visit whose conversion failed: no longer an item, kept
// so that the screen shows why.
struct FailedItem {
  std::string ID;     // the id it had as an item
  std::string Name;   // the name it was shown under
  std::string Error;  // the text for the customer
};

// Converts the office document at `input` (of the extension given, without its dot) into a
// PDF at `output`; returns "" when `output` holds the PDF, else the text for the customer.
using DocumentConverter = std::function<std::string(
    const std::string& input, const std::string& extension, const std::string& output)>;

struct App {
  App(Store& store, std::string dir, std::string jobsDir, std::string key, std::uint16_t port);

  Store& store;
  const std::string dir;
  const std::string jobsDir;
  const std::string key;
  const std::uint16_t port;  // where the local API listens (47800 but in tests)

  // Held for a whole sync exchange with the dashboard, network request included.
  std::mutex syncMu;
  // Held for one PIN attempt or PIN change, key derivation included, so they take turns
  // without holding the store's lock; taken before the store's lock, never with `mu`.
  std::mutex pinMu;

  // Guards the fields below; held only for short sections, never across I/O to a peer.
  std::mutex mu;
  std::vector<Item> items;              // the visit's files, in arrival order
  std::vector<FailedItem> failedItems;  // the visit's documents whose conversion failed
  // Notified (with `mu` released or held) whenever an item stops converting or leaves the
  // list, and when the phone upload closes, so that uploads waiting for a conversion wake.
  std::condition_variable itemsChanged;
  std::size_t heldPlaces = 0;           // places held by files still arriving
  std::uint64_t heldBytes = 0;          // the most bytes those files may still bring
  std::shared_ptr<PhoneUpload> upload;  // the open local upload server, or none
  std::shared_ptr<RelayUpload> relay;   // the open relay session, or none
  std::map<std::string, std::shared_ptr<Payment>> payments;  // open payments by reference
  // The card order of this visit whose creation got no answer, to be created again under the
  // same idempotency key; none after a reset.
  std::shared_ptr<UnansweredOrder> unansweredOrder;
  std::string syncError;
  // The vendor's public key (DER) that a release's signature must verify under; empty: no
  // release is ever installed. The program sets the key it was built with; tests their own.
  std::string updateKey;
  Clock::time_point adminUntil{};                   // the zero instant: admin window closed
  std::shared_ptr<platform::ChildProcess> browser;  // the last kiosk browser started, or none
  bool quitting = false;

 private:
  std::mutex tasksMu_;  // guards runningTasks_ and stopping_; never held with another lock
  std::condition_variable tasksDone_;
  int runningTasks_ = 0;
  bool stopping_ = false;

 public:
  // The clock of the admin window and PIN lock-out; tests replace it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The clock of payment deadlines: monotonic, so a change of the system clock never moves
  // them; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> monotonicNow = [] {
    return std::chrono::steady_clock::now();
  };
  // Returns the free bytes on the disk of folder `dir`, or nullopt when the system cannot tell;
  // tests replace it.
  std::function<std::optional<std::uint64_t>(const std::string& dir)> freeDiskBytes;
  // The printer the kiosk browser prints to; tests and the fake services replace its queries.
  PrinterWatch printer;
  // Where the shop network address comes from (localIPv4 in the kiosk); tests replace it.
  std::function<std::string()> lanAddress;
  // Closes both upload ways of the visit (closeUpload in the kiosk); quit calls it.
  std::function<void()> closeUploads;
  // Converts office documents (set at start-up by the converter choice); when empty every
  // conversion fails.
  DocumentConverter convertDocument;
  // How the process ends at quit; tests replace it.
  std::function<void(int)> exitProcess;

  // Appends an item; checks nothing (callers have stored the file and checked the limit).
  void addItem(std::string id, std::string name, std::string kind, std::string path);
  // Holds a place for a file of at most `bytes` about to arrive, unless the items and the
  // places already held reach `limit`. Returns false then.
  bool holdItemPlace(std::size_t limit, std::uint64_t bytes);
  // Gives back a place held for a file of `bytes` that did not become an item.
  void releaseItemPlace(std::uint64_t bytes);
  // Turns a place held for a file of `bytes` into `item`, appended at the end.
  void fillItemPlace(Item item, std::uint64_t bytes);
  // Same, only while `session` is the open relay session; returns false (the place stays
  // held) once the visit has ended or reopened its upload ways.
  bool fillItemPlaceForRelay(const RelayUpload* session, Item item, std::uint64_t bytes);
  // Returns the most bytes that the files holding a place may still bring.
  std::uint64_t heldItemBytes();
  // Returns the number of items.
  std::size_t itemCount();
  // Empties the item list and the failed documents, then deletes the items' files (deletion
  // errors are ignored).
  void clearItems();

  // Runs `task` on a thread of its own and returns at once.
  void runInBackground(std::function<void()> task);
  // Waits until every task started by runInBackground has ended (for an orderly stop).
  void waitForBackgroundTasks();
  // Waits up to `pause`. Returns false, at once or early, once the service is stopping: a
  // background task that repeats ends then.
  bool pauseUnlessStopping(std::chrono::milliseconds pause);
  // Marks the service as stopping and wakes every pauseUnlessStopping.
  void signalStopping();

  // Returns the Mercado Pago access token, unsealed anew on every call; "" when none is
  // stored or it cannot be unsealed here.
  std::string token();

  // Returns true while the admin window is open, and then renews it for 10 minutes.
  bool adminOK();

  // Ends the service: stops what runs for the customer, then exits the process with status 0.
  void quit();
};

}  // namespace tamsel
