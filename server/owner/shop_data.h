// What a shop's pages read and change: its kiosks as they last reported, its jobs, settings
// sent to a kiosk, and its vouchers. Every query names the shop, so a page of one shop never
// reaches a row of another.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "job_record.h"
#include "json_codec.h"

namespace tamsel::server {

// A kiosk of a shop as its last exchange left it.
struct KioskView {
  std::string storeCode;
  std::string name;  // the kiosk name it reported; its store code when none
  std::string platform;
  std::string appVersion;
  std::int64_t lastSyncMs = 0;
  std::int64_t jobsReported = 0;     // jobs it had waiting at its last exchange
  std::int64_t configVersion = 0;    // newest settings version made on the service
  std::int64_t reportedVersion = 0;  // the version it says it applied
  OrderedJson reported;              // the settings it reported
};

// A kiosk that has not synced for this long looks offline.
inline constexpr std::int64_t kOfflineAfterMs = 3600LL * 1000;

// Returns the kiosks paired with `shopId`, by name.
std::optional<std::vector<KioskView>> shopKiosks(Database& db, const std::string& shopId,
                                                 std::string* error);

// Returns kiosk `storeCode` when it is paired with `shopId`; nullopt otherwise (or on a
// storage error, then set in `error`).
std::optional<KioskView> shopKiosk(Database& db, const std::string& shopId,
                                   const std::string& storeCode, std::string* error);

// Returns true when `kiosk` has not synced within kOfflineAfterMs before `now`.
bool looksOffline(const KioskView& kiosk, std::int64_t now);

// Returns `typed` as a code of `groups` characters on each side of a dash, in upper case
// ("abcd efgh" and "ABCDEFGH" become "ABCD-EFGH" for 4), or "" when it has another length.
std::string normaliseDashedCode(const std::string& typed, std::size_t group);

// The settings a kiosk page shows: what the kiosk reported with the values changed on the
// service that it has not applied yet laid over them.
OrderedJson settingsShown(Database& db, const KioskView& kiosk, std::string* error);

// One print job of a shop as its pages show it.
struct JobView {
  std::string storeCode;
  std::string kioskName;
  std::string id;
  std::int64_t printedMs = 0;  // when it was printed (the kiosk's time, else when received)
  std::int64_t items = 0;
  std::int64_t pages = 0;
  std::int64_t copies = 0;
  std::int64_t totalPages = 0;
  std::int64_t colorPages =
      0;                       // of totalPages, in colour (all of them for a job that did not tell)
  std::int64_t grayPages = 0;  // of totalPages, in black and white
  std::int64_t amountCents = 0;
  std::string method;     // "pix", "card", "voucher", or "" when nothing was paid or tried
  std::string paymentId;  // the payment's reference, "" when none
  bool success = false;
  std::int64_t handledMs = 0;  // when the owner marked the refund done; 0 = not yet
};

// Returns true for a job that was paid (PIX or card) but did not print: the owner has to give
// the money back through the payment provider.
bool needsRefund(const JobView& job);

// Returns true for a print that failed while its payment stayed open for another try: the job
// names the payment but holds no amount (a settlement job follows when no retry printed).
bool isUnprintedAttempt(const JobView& job);

// Which jobs a page shows; empty fields do not filter.
struct JobFilter {
  std::string storeCode;
  std::string from;     // first shop day, "2026-12-01"
  std::string to;       // last shop day, inclusive
  std::string method;   // "pix", "card", "voucher" or "gratis"
  std::string outcome;  // "impresso", "falhou" or "devolver" (refunds not yet marked done)
};

struct JobTotals {
  std::int64_t jobs = 0;              // with those folded into monthly summaries
  std::int64_t printedPages = 0;      // pages of the jobs that printed
  std::int64_t printedGrayPages = 0;  // of those, the black-and-white ones (the rest colour)
  std::int64_t revenueCents = 0;      // paid for jobs that printed
  std::int64_t refundJobs = 0;        // paid jobs that did not print and are not handled yet
  std::int64_t refundCents = 0;
  std::int64_t summarisedJobs = 0;  // of `jobs`, those in monthly summaries (no rows to list)
};

// One shop day of the chart.
struct DayTotal {
  std::string day;  // "2026-12-16"
  std::int64_t revenueCents = 0;
  std::int64_t pages = 0;
  std::int64_t grayPages = 0;  // of `pages`, the black-and-white ones
};

// Returns up to `limit` jobs of the kiosks paired with `shopId` that `filter` lets through,
// newest first, after skipping `offset` of them; with their kiosks' names and the owner's marks.
// `listed`, when known (else -1), is how many rows the filter lets through: a page past the
// middle is then found from the oldest end, the same rows in the same order.
std::optional<std::vector<JobView>> findShopJobs(Database& db, const std::string& shopId,
                                                 const JobFilter& filter, std::int64_t offset,
                                                 std::size_t limit, std::string* error,
                                                 std::int64_t listed = -1);

// Returns the totals of the jobs of `shopId` that `filter` lets through, added up by the
// database, with the jobs folded into monthly summaries that the filter can tell apart: by
// kiosk, by printed or not, and by days when they cover the whole month (a payment filter or
// the refunds count rows only).
std::optional<JobTotals> shopJobTotals(Database& db, const std::string& shopId,
                                       const JobFilter& filter, std::string* error);

// Returns the revenue and printed pages (and of those the black-and-white ones) of each of the
// `days` shop days up to the one of `now` (oldest first), from the jobs of `shopId` (of kiosk
// `storeCode` only, unless "") that printed.
std::optional<std::vector<DayTotal>> shopDailyTotals(Database& db, const std::string& shopId,
                                                     const std::string& storeCode, std::int64_t now,
                                                     int days, std::string* error);

// Returns the revenue and printed pages (its day "") of the jobs of `shopId` (of kiosk
// `storeCode` only, unless "") folded into monthly summaries of the months that begin within
// `days`: each printed within them, on a day no longer known.
std::optional<DayTotal> summarisedInDays(Database& db, const std::string& shopId,
                                         const std::string& storeCode,
                                         const std::vector<DayTotal>& days, std::string* error);

// Writes the jobs of `shopId` that `filter` lets through to `out` as CSV for spreadsheets in
// Brazil (";" between fields, decimal commas, UTF-8 with a byte-order mark; cells that a
// spreadsheet would run as formulas quoted as text), reading them in batches. Returns "" or
// the storage or file error.
std::string writeJobsCsv(Database& db, const std::string& shopId, const JobFilter& filter,
                         std::FILE* out);

// Marks job `jobId` of kiosk `storeCode` as refunded by the owner, when the kiosk belongs to
// `shopId` and the job needs a refund. Returns "" or the owner's text; storage errors go to
// `storageError`.
std::string markJobHandled(Database& db, const std::string& shopId, const std::string& accountId,
                           const std::string& storeCode, const std::string& jobId, std::int64_t now,
                           std::string* storageError);

// A voucher of a shop.
struct VoucherView {
  std::string code;  // as shown: XXXXX-XXXXX
  std::int64_t initialCents = 0;
  std::int64_t balanceCents = 0;
  std::int64_t createdMs = 0;
  std::int64_t disabledMs = 0;  // 0 while it can be used
};

// One use of a voucher at a kiosk.
struct RedemptionView {
  std::string ref;
  std::string storeCode;
  std::string kioskName;
  std::int64_t amountCents = 0;
  bool refunded = false;
  std::int64_t atMs = 0;
  std::vector<std::string> jobIds;  // the jobs the kiosk reported for this payment
};

// Returns the vouchers of `shopId`, newest first.
std::optional<std::vector<VoucherView>> shopVouchers(Database& db, const std::string& shopId,
                                                     std::string* error);

// Returns voucher `code` (any case, with or without the dash) of `shopId`; nullopt when the
// shop has no such voucher (or on a storage error, then set in `error`).
std::optional<VoucherView> shopVoucher(Database& db, const std::string& shopId,
                                       const std::string& code, std::string* error);

// Returns the redemptions of voucher `code` of `shopId`, newest first, with the jobs that
// name them.
std::optional<std::vector<RedemptionView>> voucherHistory(Database& db, const std::string& shopId,
                                                          const std::string& code,
                                                          std::string* error);

// Disables voucher `code` of `shopId` at `now`: kiosks can no longer redeem it (refunds of
// earlier redemptions still come back). Returns "" or the storage error.
std::string disableVoucher(Database& db, const std::string& shopId, const std::string& code,
                           std::int64_t now);

}  // namespace tamsel::server
