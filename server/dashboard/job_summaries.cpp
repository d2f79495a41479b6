/*
 * Keeps each kiosk's job table bounded. keepNewestJobs adds newly stored rows to the counter
 * kiosks.jobs_kept, and when the counter passes the limit it folds the oldest rows into per-month
 * totals in job_summaries, deleting them from jobs and handled_jobs. Totals are first gathered per
 * month in memory, then merged into each stored month by reading it, adding with overflow checks
 * and upserting. Every statement runs on the caller's connection, so the counter, deletions and
 * summaries change together only inside the caller's transaction. shopJobSummaries reads the
 * stored totals back for the kiosks paired with a shop.
 */
#include "job_summaries.h"

#include <map>

#include "civil_time.h"
#include "job_record.h"

namespace tamsel::server {
namespace {

// summaryOf reads these seven columns in this order and addToMonth writes them in its parameter
// order, so all three must change together.
constexpr char kSummaryColumns[] =
    "jobs, printed_jobs, printed_pages, revenue_cents, failed_jobs, failed_cents,"
    " printed_gray_pages";

// Returns the shop's month ("2026-12", Brasília time) of a job's row: that of its printed time
// as the owners' pages date it (read from the job when the row predates that column).
std::string monthOf(const SqlRow& row) {
  // Column 1 is printed_ms and column 6 the job's JSON; when printed_ms is null, the time is taken
  // from the JSON, with received_at (column 2) standing in when the JSON lacks one.
  std::int64_t printedMs =
      row.isNull(1)
          ? jobColumns(parseJSON(row.text(6), true).value_or(OrderedJson()), row.integer(2))
                .printedMs
          : row.integer(1);
  // Shifting by the shop offset before cutting "YYYY-MM" dates jobs by shop time: a job printed at
  // 01:00 UTC on a month's first day counts in the previous month.
  return formatUtcMillis(printedMs + kShopOffsetMs).substr(0, 7);
}

// Adds `b` to `a`; returns false when the sum does not fit.
bool addChecked(std::int64_t& a, std::int64_t b) {
  // The compiler builtin reports the overflow instead of letting the sum wrap silently.
  return !__builtin_add_overflow(a, b, &a);
}

// Adds the counts and sums of `b` to `a`; returns false when one does not fit.
bool addSummary(JobSummary& a, const JobSummary& b) {
  // Stops at the first field that overflows, leaving the later fields unadded; callers then
  // abandon the summary and return an error.
  return addChecked(a.jobs, b.jobs) && addChecked(a.printedJobs, b.printedJobs) &&
         addChecked(a.printedPages, b.printedPages) && addChecked(a.revenueCents, b.revenueCents) &&
         addChecked(a.failedJobs, b.failedJobs) && addChecked(a.failedCents, b.failedCents) &&
         addChecked(a.printedGrayPages, b.printedGrayPages);
}

JobSummary summaryOf(const SqlRow& row, std::size_t first) {
  JobSummary s;
  s.jobs = row.integer(first);
  s.printedJobs = row.integer(first + 1);
  s.printedPages = row.integer(first + 2);
  s.revenueCents = row.integer(first + 3);
  s.failedJobs = row.integer(first + 4);
  s.failedCents = row.integer(first + 5);
  s.printedGrayPages = row.integer(first + 6);
  return s;
}

// Adds `more` to the summary of `month`, creating it. Returns "" or the error.
std::string addToMonth(SqlConnection& conn, const std::string& storeCode, const std::string& month,
                       const JobSummary& more) {
  // The sum is done here rather than in SQL so an overflow is caught before anything is written.
  SqlResult r = conn.run(std::string("SELECT ") + kSummaryColumns +
                             " FROM job_summaries WHERE store_code = $1 AND month = $2",
                         {storeCode, month});
  if (!r.ok()) return r.error;
  JobSummary total = r.rows.empty() ? JobSummary{} : summaryOf(r.rows[0], 0);
  if (!addSummary(total, more)) return "job summary of " + storeCode + " " + month + " overflows";
  // The upsert writes totals that are already summed, so a new month and an existing one end with
  // the same values; it relies on the (store_code, month) conflict target.
  SqlResult w =
      conn.run(std::string("INSERT INTO job_summaries (store_code, month, ") + kSummaryColumns +
                   ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"
                   " ON CONFLICT (store_code, month) DO UPDATE SET jobs = excluded.jobs,"
                   " printed_jobs = excluded.printed_jobs,"
                   " printed_pages = excluded.printed_pages,"
                   " revenue_cents = excluded.revenue_cents,"
                   " failed_jobs = excluded.failed_jobs,"
                   " failed_cents = excluded.failed_cents,"
                   " printed_gray_pages = excluded.printed_gray_pages",
               {storeCode, month, total.jobs, total.printedJobs, total.printedPages,
                total.revenueCents, total.failedJobs, total.failedCents, total.printedGrayPages});
  return w.error;
}

}  // namespace

std::string keepNewestJobs(SqlConnection& conn, const std::string& storeCode, std::int64_t added,
                           std::int64_t keepJobs) {
  SqlResult counted = conn.run(
      "UPDATE kiosks SET jobs_kept = jobs_kept + $2 WHERE store_code = $1"
      " RETURNING jobs_kept",
      {storeCode, added});
  if (!counted.ok()) return counted.error;
  // A kiosk without a row gives no excess. With keepJobs 100000 and jobs_kept reaching 100003, the
  // three oldest rows are folded.
  std::int64_t excess = counted.rows.empty() ? 0 : counted.rows[0].integer(0) - keepJobs;
  if (excess <= 0) return "";
  // Ordering by arrival, then printed time, then id keeps ties deterministic; monthOf and the loop
  // below index the columns in this order.
  SqlResult oldest = conn.run(
      "SELECT job_id, printed_ms, received_at, success, total_pages, amount_cents, job,"
      " gray_pages FROM jobs"
      " WHERE store_code = $1 ORDER BY received_at, printed_at, job_id LIMIT $2",
      {storeCode, excess});
  if (!oldest.ok()) return oldest.error;
  std::map<std::string, JobSummary> months;
  for (const SqlRow& row : oldest.rows) {
    JobSummary one;
    one.jobs = 1;
    // A nonzero success counts the job as printed, with its pages and amount; otherwise only its
    // amount goes to failedCents.
    if (row.integer(3) != 0) {
      one.printedJobs = 1;
      one.printedPages = row.integer(4);
      one.printedGrayPages = row.integer(7);
      one.revenueCents = row.integer(5);
    } else {
      one.failedJobs = 1;
      one.failedCents = row.integer(5);
    }
    if (!addSummary(months[monthOf(row)], one)) {
      return "job summary of " + storeCode + " overflows";
    }
    // The job's handled_jobs row is removed along with its jobs row.
    for (const char* table : {"jobs", "handled_jobs"}) {
      SqlResult gone =
          conn.run(std::string("DELETE FROM ") + table + " WHERE store_code = $1 AND job_id = $2",
                   {storeCode, row.text(0)});
      if (!gone.ok()) return gone.error;
    }
  }
  for (const auto& [month, summary] : months) {
    if (std::string e = addToMonth(conn, storeCode, month, summary); !e.empty()) return e;
  }
  // Subtracts the rows actually folded, which can be fewer than the excess, so the counter drops
  // only by what was removed.
  SqlResult recounted =
      conn.run("UPDATE kiosks SET jobs_kept = jobs_kept - $2 WHERE store_code = $1",
               {storeCode, std::int64_t(oldest.rows.size())});
  return recounted.error;
}

std::optional<std::vector<JobSummary>> shopJobSummaries(Database& db, const std::string& shopId,
                                                        std::string* error) {
  // Leases a connection and delegates; a lease failure is reported through `error`, like a query
  // error.
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  return shopJobSummaries(*conn, shopId, error);
}

std::optional<std::vector<JobSummary>> shopJobSummaries(SqlConnection& conn,
                                                        const std::string& shopId,
                                                        std::string* error) {
  // The join keeps only kiosks currently paired with shopId, so the summaries of a kiosk paired
  // elsewhere are not returned.
  SqlResult r = conn.run(std::string("SELECT job_summaries.store_code, month, ") + kSummaryColumns +
                             " FROM job_summaries JOIN kiosks"
                             " ON kiosks.store_code = job_summaries.store_code"
                             " WHERE kiosks.shop_id = $1 ORDER BY job_summaries.store_code, month",
                         {shopId});
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  std::vector<JobSummary> out;
  for (const SqlRow& row : r.rows) {
    // The totals start at column 2, after store code and month.
    JobSummary s = summaryOf(row, 2);
    s.storeCode = row.text(0);
    s.month = row.text(1);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tamsel::server
