// A kiosk's jobs kept within a number of rows: the oldest beyond it are folded into one
// summary row per month (counts and sums), so the shop's totals still include them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.h"

namespace tamsel::server {

// One month of a kiosk's jobs that no longer have rows of their own.
struct JobSummary {
  std::string storeCode;
  std::string month;                  // "2026-12": the shop's month (Brasília) the jobs printed in
  std::int64_t jobs = 0;              // all folded jobs
  std::int64_t printedJobs = 0;       // those that printed
  std::int64_t printedPages = 0;      // their total pages
  std::int64_t printedGrayPages = 0;  // of those, the black-and-white ones
  std::int64_t revenueCents = 0;      // their amounts
  std::int64_t failedJobs = 0;        // those that did not print
  std::int64_t failedCents = 0;       // their amounts (paid, not printed)
};

// Counts `added` new job rows of kiosk `storeCode` and, when it then keeps more than
// `keepJobs`, folds the oldest (by arrival) beyond them into its monthly summaries and deletes
// their rows, inside the caller's transaction. Returns "" or the error.
std::string keepNewestJobs(SqlConnection& conn, const std::string& storeCode, std::int64_t added,
                           std::int64_t keepJobs);

// Returns the monthly summaries of the kiosks paired with shop `shopId`, by kiosk and month.
std::optional<std::vector<JobSummary>> shopJobSummaries(Database& db, const std::string& shopId,
                                                        std::string* error);

// Returns the same as above, read through `conn`.
std::optional<std::vector<JobSummary>> shopJobSummaries(SqlConnection& conn,
                                                        const std::string& shopId,
                                                        std::string* error);

}  // namespace tamsel::server
