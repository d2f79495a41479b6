/*
 * Reads a shop's kiosks, print jobs and vouchers from the database for the dashboard, and writes
 * the few things owners change there. Job queries share one path: leaseWithJobs first back-fills
 * columns of jobs stored only as JSON, jobQuery turns a JobFilter into FROM and WHERE text with
 * numbered parameters, and runJobPage or the totals queries wrap that text. Totals add the live
 * rows to the monthly summaries of shopJobSummaries wherever the filter takes a whole month.
 * Amounts and pages are clamped in SQL through kAmount, kPages and kGrayPages, and the refund and
 * attempt conditions are mirrored on JobView by needsRefund and isUnprintedAttempt.
 */
#include "shop_data.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "civil_time.h"
#include "job_summaries.h"
#include "owner_html.h"
#include "voucher_ledger.h"

namespace tamsel::server {
namespace {

// Shared by the list query and the single-kiosk query, which each append their own ORDER BY or AND
// clause. kioskOf reads the columns by these positions.
constexpr char kKioskColumns[] =
    "SELECT store_code, reported_config, platform, app_version, last_sync_at, jobs_reported,"
    " config_version, reported_version FROM kiosks WHERE shop_id = $1";

KioskView kioskOf(const SqlRow& row) {
  KioskView k;
  k.storeCode = row.text(0);
  // An unparsable or non-object report becomes an empty object, so later lookups on it simply
  // miss.
  k.reported = parseJSON(row.text(1), true).value_or(OrderedJson::object());
  if (!k.reported.is_object()) k.reported = OrderedJson::object();
  auto name = k.reported.find("kioskName");
  // A missing or empty kioskName falls back to the store code, so every kiosk has a name to sort
  // and show.
  k.name = name != k.reported.end() && name->is_string() && !name->get<std::string>().empty()
               ? name->get<std::string>()
               : k.storeCode;
  k.platform = row.text(2);
  k.appVersion = row.text(3);
  k.lastSyncMs = row.integer(4);
  k.jobsReported = row.integer(5);
  k.configVersion = row.integer(6);
  k.reportedVersion = row.integer(7);
  return k;
}

}  // namespace

std::optional<std::vector<KioskView>> shopKiosks(Database& db, const std::string& shopId,
                                                 std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  // SQL orders by store code first; the name sort below then works on that order.
  SqlResult r = conn->run(std::string(kKioskColumns) + " ORDER BY store_code", {shopId});
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  std::vector<KioskView> kiosks;
  for (const SqlRow& row : r.rows) kiosks.push_back(kioskOf(row));
  // Sorting happens in C++ because names come from the JSON report. The stable sort keeps the
  // store_code order among kiosks with equal names.
  std::stable_sort(kiosks.begin(), kiosks.end(),
                   [](const KioskView& a, const KioskView& b) { return a.name < b.name; });
  return kiosks;
}

std::optional<KioskView> shopKiosk(Database& db, const std::string& shopId,
                                   const std::string& storeCode, std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r = conn->run(std::string(kKioskColumns) + " AND store_code = $2", {shopId, storeCode});
  *error = r.error;
  // A kiosk not found in this shop also gives nullopt, with error left as the query set it, so
  // callers tell the two cases apart by the error.
  if (!r.ok() || r.rows.empty()) return std::nullopt;
  return kioskOf(r.rows[0]);
}

OrderedJson settingsShown(Database& db, const KioskView& kiosk, std::string* error) {
  OrderedJson shown = kiosk.reported;
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return shown;
  }
  // Overlays settings saved after the version the kiosk last reported onto its report, so the form
  // shows pending changes. A failed lease leaves the report alone, with error set.
  SqlResult r =
      conn->run("SELECT name, value FROM kiosk_settings WHERE store_code = $1 AND version > $2",
                {kiosk.storeCode, kiosk.reportedVersion});
  *error = r.error;
  for (const SqlRow& row : r.rows) {
    // A row whose value does not parse is skipped, so the reported value stays.
    if (std::optional<OrderedJson> value = parseJSON(row.text(1), true))
      shown[row.text(0)] = *value;
  }
  return shown;
}

bool looksOffline(const KioskView& kiosk, std::int64_t now) {
  // The comparison is strict: a kiosk exactly kOfflineAfterMs late still counts as online.
  return now - kiosk.lastSyncMs > kOfflineAfterMs;
}

// Removes dashes and spaces, uppercases, and requires exactly twice group characters. With group
// 4, "ab12 cd-34" becomes "AB12-CD34", and text of any other length gives "".
std::string normaliseDashedCode(const std::string& typed, std::size_t group) {
  std::string plain;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    plain += char(std::toupper(static_cast<unsigned char>(c)));
  }
  if (plain.size() != 2 * group) return "";
  return plain.substr(0, group) + "-" + plain.substr(group);
}

}  // namespace tamsel::server

namespace tamsel::server {
namespace {

// Amounts and page counts beyond any a kiosk can report (stored by older versions) read as
// absent, so that sums over any number of jobs stay far from overflow.
constexpr char kAmount[] =
    "(CASE WHEN jobs.amount_cents BETWEEN 0 AND 1000000000 THEN jobs.amount_cents ELSE 0 END)";
constexpr char kPages[] =
    "(CASE WHEN jobs.total_pages BETWEEN 0 AND 10000000000 THEN jobs.total_pages ELSE 0 END)";
// Of those pages, the black-and-white ones: never more than the pages counted.
constexpr char kGrayPages[] =
    "(CASE WHEN jobs.gray_pages > 0 AND jobs.gray_pages <= jobs.total_pages"
    " AND jobs.total_pages <= 10000000000 THEN jobs.gray_pages ELSE 0 END)";

// A refund is a failed job with a positive clamped amount, a payment id and a method other than
// voucher. needsRefund applies the same test to a JobView.
std::string refundCondition() {
  return std::string("(jobs.success = 0 AND ") + kAmount +
         " > 0 AND jobs.payment_id <> '' AND jobs.method <> 'voucher')";
}

// A print that failed while its payment stayed open for another try: no amount, but the
// payment's method and id.
std::string attemptCondition() {
  return std::string("(jobs.success = 0 AND ") + kAmount +
         " = 0 AND jobs.payment_id <> '' AND jobs.method <> '')";
}

// Appended after a condition to drop refunds that handled_jobs already records for the same store
// code and job.
constexpr char kNotMarked[] =
    " AND NOT EXISTS (SELECT 1 FROM handled_jobs AS marked WHERE marked.store_code ="
    " jobs.store_code AND marked.job_id = jobs.job_id)";

// The jobs of a shop that a filter lets through, as the FROM and WHERE of a query.
struct JobQuery {
  std::string sql;
  std::vector<SqlValue> params;

  // Pushes the value first, so the placeholder number equals the new parameter count: after shopId
  // ($1), a store code filter becomes "$2". condition must hold a '?', and only the first one is
  // replaced.
  void where(const std::string& condition, SqlValue value) {
    params.push_back(std::move(value));
    std::string text = condition;
    text.replace(text.find('?'), 1, "$" + std::to_string(params.size()));
    sql += " AND " + text;
  }
};

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

// Returns the first instant of shop day `day` ("2026-12-16", already checked).
std::int64_t shopDayStart(const std::string& day) {
  // Relies on the checked YYYY-MM-DD layout, so stoi sees digits at fixed positions.
  int year = std::stoi(day.substr(0, 4));
  int month = std::stoi(day.substr(5, 2));
  int date = std::stoi(day.substr(8, 2));
  // Gives midnight of that day in shop time, shifted by kShopOffsetMs to UTC milliseconds;
  // shopTimeText applies the opposite shift.
  return unixFromCivil(year, month, date, 0, 0, 0) * 1000 - kShopOffsetMs;
}

// Returns the query of the jobs of `shopId` that `f` lets through; with `markedOnly`, of those
// only the ones the owner marked as refunded.
JobQuery jobQuery(const std::string& shopId, const JobFilter& f, bool markedOnly = false) {
  JobQuery q;
  // With markedOnly, the join starts from handled_jobs, so the marked rows drive it. Either form
  // limits rows to the shop through kiosks.shop_id as $1.
  q.sql = markedOnly ? " FROM handled_jobs JOIN jobs ON jobs.store_code = handled_jobs.store_code"
                       " AND jobs.job_id = handled_jobs.job_id JOIN kiosks"
                       " ON kiosks.store_code = jobs.store_code WHERE kiosks.shop_id = $1"
                     : " FROM jobs JOIN kiosks ON kiosks.store_code = jobs.store_code"
                       " WHERE kiosks.shop_id = $1";
  q.params.push_back(shopId);
  if (!f.storeCode.empty()) q.where("jobs.store_code = ?", f.storeCode);
  if (!f.from.empty()) q.where("jobs.printed_ms >= ?", shopDayStart(f.from));
  // The to day is included, because the bound is the start of the following day, exclusive.
  if (!f.to.empty()) q.where("jobs.printed_ms < ?", shopDayStart(f.to) + kDayMs);
  // "gratis" keeps jobs with no amount that are not open payment attempts. Any other method keeps
  // paid jobs and attempts of that method, since free jobs carry no method.
  if (f.method == "gratis") {
    q.sql += std::string(" AND ") + kAmount + " = 0 AND NOT " + attemptCondition();
  } else if (!f.method.empty()) {
    q.sql += std::string(" AND (") + kAmount + " > 0 OR " + attemptCondition() + ")";
    q.where("jobs.method = ?", f.method);
  }
  if (f.outcome == "impresso") q.sql += " AND jobs.success <> 0";
  if (f.outcome == "falhou") q.sql += " AND jobs.success = 0";
  // Refunds the owner marked as done are no longer to refund.
  if (f.outcome == "devolver") q.sql += " AND " + refundCondition() + kNotMarked;
  return q;
}

// The rows back-filled in each pass of readOlderJobs, each pass in its own transaction.
constexpr std::size_t kReadBatch = 500;
// Rows of the CSV read at once: each batch sorts the shop's jobs after the last one written,
// so fewer and larger batches cost less time, at about 1 KB of memory a row.
constexpr std::size_t kCsvBatch = 2000;

// Jobs whose columns one UPDATE statement writes (8 parameters each).
constexpr std::size_t kRowsPerUpdate = 100;

// Writes the columns read from the jobs of `rows` (store code, id, job, time received) from
// `from`, `count` at most, in one statement. Returns "" or the storage error.
std::string writeColumns(SqlConnection& conn, const std::vector<SqlRow>& rows, std::size_t from,
                         std::size_t count) {
  std::string values;
  std::vector<SqlValue> params;
  // Takes the rows from `from` to from+count-1, stopping at the end of rows, so the last chunk may
  // be short.
  for (std::size_t i = from; i < rows.size() && i < from + count; ++i) {
    const SqlRow& row = rows[i];
    JobColumns c = jobColumns(parseJSON(row.text(2), true).value_or(OrderedJson()), row.integer(3));
    std::size_t n = params.size();
    // Placeholders continue from the parameters already pushed: the first row uses $1 to $8 and
    // the second $9 to $16, so 100 rows reach $800.
    auto at = [&](std::size_t k) { return "$" + std::to_string(n + k); };
    // The CASTs make the integer columns of the VALUES list read as BIGINT, matching the columns
    // they set.
    values += std::string(values.empty() ? "" : ", ") + "(" + at(1) + ", " + at(2) + ", CAST(" +
              at(3) + " AS BIGINT), " + at(4) + ", " + at(5) + ", CAST(" + at(6) +
              " AS BIGINT), CAST(" + at(7) + " AS BIGINT), CAST(" + at(8) + " AS BIGINT))";
    params.insert(params.end(), {row.text(0), row.text(1), c.printedMs, c.method, c.paymentId,
                                 c.amountCents, c.totalPages, std::int64_t(c.success)});
  }
  // An empty range writes nothing and is not an error.
  if (params.empty()) return "";
  // A VALUES list names its columns column1, column2, ... in both databases.
  return conn
      .run(
          "UPDATE jobs SET printed_ms = v.column3, method = v.column4, payment_id = v.column5,"
          " amount_cents = v.column6, total_pages = v.column7, success = v.column8 FROM (VALUES " +
              values + ") AS v WHERE jobs.store_code = v.column1 AND jobs.job_id = v.column2",
          params)
      .error;
}

// Fills the columns of the jobs of `shopId` stored before the service kept them, `kReadBatch`
// at a time. Returns "" or the storage error.
std::string readOlderJobs(SqlConnection& conn, const std::string& shopId) {
  for (;;) {
    // Only jobs still lacking printed_ms are read. The UPDATE sets printed_ms on every row read,
    // so each pass finds the next unfilled rows, and the loop ends on an empty or short batch.
    SqlResult r = conn.run(
        "SELECT jobs.store_code, jobs.job_id, jobs.job, jobs.received_at FROM jobs"
        " JOIN kiosks ON kiosks.store_code = jobs.store_code"
        " WHERE kiosks.shop_id = $1 AND jobs.printed_ms IS NULL LIMIT " +
            std::to_string(kReadBatch),
        {shopId});
    if (!r.ok()) return r.error;
    if (r.rows.empty()) return "";
    // Uses one transaction per batch of up to kReadBatch rows, written in UPDATEs of up to
    // kRowsPerUpdate rows. An error returns before the commit.
    Transaction tx(conn);
    if (!tx.error().empty()) return tx.error();
    for (std::size_t from = 0; from < r.rows.size(); from += kRowsPerUpdate) {
      if (std::string e = writeColumns(conn, r.rows, from, kRowsPerUpdate); !e.empty()) return e;
    }
    if (std::string e = tx.commit(); !e.empty()) return e;
    if (r.rows.size() < kReadBatch) return "";
  }
}

// Returns a connection on which every job of `shopId` has its columns; on failure `error` says
// why (the lease may then hold no connection).
Database::Lease leaseWithJobs(Database& db, const std::string& shopId, std::string* error) {
  // Callers check error, not the lease: an empty error means the lease holds a connection and
  // every job of the shop has its columns filled.
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return conn;
  }
  *error = readOlderJobs(*conn, shopId);
  return conn;
}

std::string kioskNameOf(const std::map<std::string, std::string>& names,
                        const std::string& storeCode) {
  auto it = names.find(storeCode);
  // A store code with no kiosk in the shop is shown as itself.
  return it != names.end() ? it->second : storeCode;
}

// The text ends with a comma because runJobPage appends the clamped amount, pages and gray pages
// as columns 8 to 10, which jobOf reads by position.
constexpr char kJobColumns[] =
    "SELECT jobs.store_code, jobs.job_id, jobs.job, jobs.printed_ms, jobs.method,"
    " jobs.payment_id, jobs.success, handled_jobs.handled_at, ";

JobView jobOf(const SqlRow& row, const std::map<std::string, std::string>& names) {
  // Items, pages and copies come from the stored JSON; the totals and amount come from the clamped
  // SQL columns.
  OrderedJson job = parseJSON(row.text(2), true).value_or(OrderedJson());
  JobView v;
  v.storeCode = row.text(0);
  v.kioskName = kioskNameOf(names, v.storeCode);
  v.id = row.text(1);
  v.printedMs = row.integer(3);
  v.items = jobNumber(job, "items");
  v.pages = jobNumber(job, "pages");
  v.copies = jobNumber(job, "copies");
  v.totalPages = row.integer(9);
  v.grayPages = row.integer(10);
  // kGrayPages is never more than the pages kPages counts, so color pages are never negative.
  v.colorPages = v.totalPages - v.grayPages;
  v.amountCents = row.integer(8);
  v.paymentId = row.text(5);
  v.success = row.integer(6) != 0;
  bool attempt = !v.success && v.amountCents == 0 && !v.paymentId.empty();
  // Free jobs get an empty method, so methodLabel shows them as free. Paid jobs and open attempts
  // keep theirs.
  v.method = v.amountCents > 0 || attempt ? row.text(4) : "";
  // With no handled_jobs row, the LEFT JOIN gives null, which reads as 0: not handled.
  v.handledMs = row.isNull(7) ? 0 : row.integer(7);
  return v;
}

// Runs the page query of `q` after `skip` rows and keyset `after` (when set), newest first.
// With `fromOldest`, `skip` and `limit` count from the oldest end instead, and the rows still
// come newest first: a page near the end sorts only the rows after it.
std::optional<std::vector<JobView>> runJobPage(SqlConnection& conn, JobQuery q,
                                               const std::optional<JobView>& after,
                                               std::int64_t skip, std::size_t limit,
                                               const std::map<std::string, std::string>& names,
                                               std::string* error, bool fromOldest = false) {
  // Keyset paging keeps only rows strictly before after in the order printed_ms, job_id,
  // store_code, all descending. q is a copy, so these extra parameters stay local to this call.
  if (after) {
    q.params.push_back(after->printedMs);
    q.params.push_back(after->id);
    q.params.push_back(after->storeCode);
    std::size_t n = q.params.size();
    std::string t = "$" + std::to_string(n - 2);
    std::string id = "$" + std::to_string(n - 1);
    std::string code = "$" + std::to_string(n);
    q.sql += " AND jobs.printed_ms <= " + t + " AND (jobs.printed_ms < " + t +
             " OR (jobs.printed_ms = " + t + " AND (jobs.job_id < " + id +
             " OR (jobs.job_id = " + id + " AND jobs.store_code < " + code + "))))";
  }
  // The keys are sorted alone (from an index that holds them), then their rows are read.
  SqlResult r = conn.run(std::string(kJobColumns) + kAmount + ", " + kPages + ", " + kGrayPages +
                             " FROM (SELECT jobs.store_code AS s, jobs.job_id AS j,"
                             " jobs.printed_ms AS p" +
                             q.sql +
                             (fromOldest ? " ORDER BY jobs.printed_ms, jobs.job_id, jobs.store_code"
                                         : " ORDER BY jobs.printed_ms DESC, jobs.job_id DESC,"
                                           " jobs.store_code DESC") +
                             " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(skip) +
                             ") AS page JOIN jobs ON jobs.store_code = page.s"
                             " AND jobs.job_id = page.j LEFT JOIN handled_jobs"
                             " ON handled_jobs.store_code = jobs.store_code"
                             " AND handled_jobs.job_id = jobs.job_id"
                             " ORDER BY page.p DESC, page.j DESC, page.s DESC",
                         q.params);
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  std::vector<JobView> jobs;
  for (const SqlRow& row : r.rows) jobs.push_back(jobOf(row, names));
  return jobs;
}

std::optional<std::map<std::string, std::string>> kioskNames(Database& db,
                                                             const std::string& shopId,
                                                             std::string* error) {
  std::optional<std::vector<KioskView>> kiosks = shopKiosks(db, shopId, error);
  // An error from shopKiosks passes through error unchanged.
  if (!kiosks) return std::nullopt;
  std::map<std::string, std::string> names;
  for (const KioskView& k : *kiosks) names[k.storeCode] = k.name;
  return names;
}

std::string methodLabel(const JobView& j) {
  // Known methods get labels. An unknown method shows as stored when the job was paid, and a free
  // job shows as "Grátis".
  if (j.method == "pix") return "PIX";
  if (j.method == "card") return "Cartão";
  if (j.method == "voucher") return "Voucher";
  return j.amountCents > 0 ? j.method : "Grátis";
}

std::string csvCell(std::string text) {
  // A spreadsheet runs a cell that starts with one of these as a formula.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos) {
    text = "'" + text;
  }
  // A cell is quoted only when it holds the ';' separator, a quote or a line break. Inner quotes
  // are doubled, so a"b;c becomes "a""b;c".
  if (text.find_first_of(";\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string centsText(std::int64_t cents) {
  // Uses a comma decimal with two digits: 1234 gives "12,34", 5 gives "0,05" and -150 gives
  // "-1,50".
  std::string sign = cents < 0 ? "-" : "";
  std::int64_t abs = cents < 0 ? -cents : cents;
  std::string frac = std::to_string(abs % 100);
  return sign + std::to_string(abs / 100) + "," + (frac.size() < 2 ? "0" : "") + frac;
}

std::string outcomeLabel(const JobView& j) {
  // The checks run in this order: printed, open attempt, failed without refund, then a refund,
  // which reads "Devolvido" once marked.
  if (j.success) return "Impresso";
  if (isUnprintedAttempt(j)) return "Tentativa não impressa";
  if (!needsRefund(j)) return "Não impresso";
  return j.handledMs ? "Devolvido" : "Devolver ao cliente";
}

std::string shopTimeText(std::int64_t ms) {
  std::int64_t local = ms + kShopOffsetMs;
  // Floors toward the earlier second for negative local times: -1500 ms gives -2 s, not -1.
  CivilTime t = civilFromUnix(local / 1000 - (local % 1000 < 0 ? 1 : 0));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04lld %02d:%02d:%02d", t.day, t.month,
                static_cast<long long>(t.year), t.hour, t.minute, t.second);
  return buf;
}

std::string csvLine(const JobView& j) {
  // These fifteen cells follow the order of the header in writeJobsCsv; keep the two in step when
  // adding a column.
  const std::string cells[] = {shopTimeText(j.printedMs),
                               j.kioskName,
                               j.storeCode,
                               j.id,
                               std::to_string(j.items),
                               std::to_string(j.pages),
                               std::to_string(j.copies),
                               std::to_string(j.totalPages),
                               centsText(j.amountCents),
                               methodLabel(j),
                               outcomeLabel(j),
                               j.paymentId,
                               j.handledMs ? shopTimeText(j.handledMs) : "",
                               std::to_string(j.colorPages),
                               std::to_string(j.grayPages)};
  std::string line;
  for (std::size_t i = 0; i < std::size(cells); ++i) line += (i ? ";" : "") + csvCell(cells[i]);
  return line + "\r\n";
}

// Returns the first and last days of month "2026-12" ("2026-12-01", "2026-12-31"), or nullopt
// for anything else.
std::optional<std::pair<std::string, std::string>> monthDays(const std::string& month) {
  // Only YYYY-MM with digits and a month from 1 to 12 is taken, so stoi cannot throw.
  if (month.size() != 7 || month[4] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    if (month[i] < '0' || month[i] > '9') return std::nullopt;
  }
  int year = std::stoi(month.substr(0, 4));
  int number = std::stoi(month.substr(5, 2));
  if (number < 1 || number > 12) return std::nullopt;
  // The last day is the day before the first of the next month. For a leap-year February, one day
  // back from the first of March is the 29th. The first ten characters of formatUtcMillis give the
  // day.
  std::int64_t next = number == 12 ? unixFromCivil(year + 1, 1, 1, 0, 0, 0)
                                   : unixFromCivil(year, number + 1, 1, 0, 0, 0);
  return std::make_pair(month + "-01", formatUtcMillis(next * 1000 - kDayMs).substr(0, 10));
}

// Returns the jobs of summary `s` that `f` lets through, as totals; none when the filter
// cannot tell them apart (a payment filter, the refunds, days that cut the month).
JobTotals summaryTotals(const JobSummary& s, const JobFilter& f) {
  JobTotals t;
  if (!f.storeCode.empty() && s.storeCode != f.storeCode) return t;
  // Summaries hold no payment method or refund state, so such filters take nothing from them.
  if (!f.method.empty() || f.outcome == "devolver") return t;
  if (!f.from.empty() || !f.to.empty()) {
    auto days = monthDays(s.month);
    // Day strings in this layout compare in calendar order. A summary counts only when its whole
    // month lies inside from..to; a month cut by either bound is left out.
    if (!days || (!f.from.empty() && days->first < f.from) ||
        (!f.to.empty() && days->second > f.to)) {
      return t;
    }
  }
  // Revenue and printed pages count unless only failures are asked for; failed jobs count unless
  // only printed ones are.
  if (f.outcome != "falhou") {
    t.jobs = s.printedJobs;
    t.printedPages = s.printedPages;
    t.printedGrayPages = s.printedGrayPages;
    t.revenueCents = s.revenueCents;
  }
  if (f.outcome != "impresso") t.jobs += s.failedJobs;
  t.summarisedJobs = t.jobs;
  return t;
}

// Adds the counts and sums of `b` to `a`; returns false when one does not fit.
bool addTotals(JobTotals& a, const JobTotals& b) {
  // Stops at the first sum that overflows; the caller then gives up on the totals.
  return !__builtin_add_overflow(a.jobs, b.jobs, &a.jobs) &&
         !__builtin_add_overflow(a.printedPages, b.printedPages, &a.printedPages) &&
         !__builtin_add_overflow(a.printedGrayPages, b.printedGrayPages, &a.printedGrayPages) &&
         !__builtin_add_overflow(a.revenueCents, b.revenueCents, &a.revenueCents) &&
         !__builtin_add_overflow(a.summarisedJobs, b.summarisedJobs, &a.summarisedJobs);
}

}  // namespace

bool needsRefund(const JobView& job) {
  // The JobView amount is the clamped SQL amount, so this agrees with refundCondition row by row.
  return !job.success && job.amountCents > 0 && !job.paymentId.empty() && job.method != "voucher";
}

bool isUnprintedAttempt(const JobView& job) {
  return !job.success && job.amountCents == 0 && !job.paymentId.empty() && !job.method.empty();
}

std::optional<std::vector<JobView>> findShopJobs(Database& db, const std::string& shopId,
                                                 const JobFilter& filter, std::int64_t offset,
                                                 std::size_t limit, std::string* error,
                                                 std::int64_t listed) {
  // Kiosk names are read on a lease released before leaseWithJobs takes one.
  std::optional<std::map<std::string, std::string>> names = kioskNames(db, shopId, error);
  if (!names) return std::nullopt;
  Database::Lease conn = leaseWithJobs(db, shopId, error);
  if (!error->empty()) return std::nullopt;
  offset = std::max<std::int64_t>(offset, 0);
  // listed is the filtered count when the caller knows it, and negative otherwise. With listed
  // 1000, offset 900 and limit 50, end is 100 and start is 50, so oldest-first rows 50 to 99
  // (newest-first positions 900 to 949) come back newest first.
  if (listed >= 0 && offset > listed / 2) {
    // Past the middle the page is fewer rows from the oldest end than from the newest.
    std::int64_t end = std::max<std::int64_t>(listed - offset, 0);
    std::int64_t start = std::max<std::int64_t>(end - std::int64_t(limit), 0);
    return runJobPage(*conn, jobQuery(shopId, filter), std::nullopt, start,
                      std::size_t(end - start), *names, error, true);
  }
  // Early pages, and all pages when the count is unknown, are read from the newest end.
  return runJobPage(*conn, jobQuery(shopId, filter), std::nullopt, offset, limit, *names, error);
}

std::optional<JobTotals> shopJobTotals(Database& db, const std::string& shopId,
                                       const JobFilter& filter, std::string* error) {
  Database::Lease conn = leaseWithJobs(db, shopId, error);
  if (!error->empty()) return std::nullopt;
  // Every job the filter lets through, then the refunds among them already marked (few), so
  // that no row of the first query needs a look-up.
  JobQuery q = jobQuery(shopId, filter);
  std::string refund = refundCondition();
  // One pass sums the pages, revenue and gray pages of printed jobs, plus the count and amount of
  // all refunds. The refunds already marked are subtracted below.
  SqlResult r = conn->run(std::string("SELECT COUNT(*),") +
                              " CAST(COALESCE(SUM(CASE WHEN jobs.success <> 0 THEN " + kPages +
                              " ELSE 0 END), 0) AS BIGINT),"
                              " CAST(COALESCE(SUM(CASE WHEN jobs.success <> 0 THEN " +
                              kAmount +
                              " ELSE 0 END), 0) AS BIGINT),"
                              " CAST(COALESCE(SUM(CASE WHEN " +
                              refund +
                              " THEN 1 ELSE 0 END), 0) AS BIGINT),"
                              " CAST(COALESCE(SUM(CASE WHEN " +
                              refund + " THEN " + kAmount + " ELSE 0 END), 0) AS BIGINT)," +
                              " CAST(COALESCE(SUM(CASE WHEN jobs.success <> 0 THEN " + kGrayPages +
                              " ELSE 0 END), 0) AS BIGINT)" + q.sql,
                          q.params);
  *error = r.error;
  if (!r.ok() || r.rows.empty()) return std::nullopt;
  JobQuery m = jobQuery(shopId, filter, true);
  // Counts and sums the refunds among the filtered jobs that handled_jobs already marks, starting
  // the join from handled_jobs.
  SqlResult marked = conn->run(std::string("SELECT COUNT(*), CAST(COALESCE(SUM(") + kAmount +
                                   "), 0) AS BIGINT)" + m.sql + " AND " + refund,
                               m.params);
  *error = marked.error;
  if (!marked.ok() || marked.rows.empty()) return std::nullopt;
  const SqlRow& row = r.rows[0];
  const SqlRow& done = marked.rows[0];
  // The values go in JobTotals order: jobs, printed pages, printed gray pages, revenue, refunds
  // still owed and their amount, then 0 for summarised jobs, which the summaries add.
  JobTotals totals{row.integer(0),
                   row.integer(1),
                   row.integer(5),
                   row.integer(2),
                   row.integer(3) - done.integer(0),
                   row.integer(4) - done.integer(1),
                   0};
  std::optional<std::vector<JobSummary>> summaries = shopJobSummaries(*conn, shopId, error);
  if (!summaries) return std::nullopt;
  // Each summary adds only what summaryTotals lets through. An overflow stops with an error
  // instead of giving a wrong total.
  for (const JobSummary& s : *summaries) {
    if (!addTotals(totals, summaryTotals(s, filter))) {
      *error = "the job totals of shop " + shopId + " overflow";
      return std::nullopt;
    }
  }
  return totals;
}

std::optional<DayTotal> summarisedInDays(Database& db, const std::string& shopId,
                                         const std::string& storeCode,
                                         const std::vector<DayTotal>& days, std::string* error) {
  DayTotal out;
  // With no days there is nothing to add, so an all-zero total comes back without touching the
  // database.
  if (days.empty()) return out;
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  std::optional<std::vector<JobSummary>> summaries = shopJobSummaries(*conn, shopId, error);
  if (!summaries) return std::nullopt;
  for (const JobSummary& s : *summaries) {
    auto month = monthDays(s.month);
    // A summary counts when its month starts between the chart's first and last day. Summaries of
    // other kiosks (when one is chosen) and months that do not parse are skipped.
    if ((!storeCode.empty() && s.storeCode != storeCode) || !month ||
        month->first < days.front().day || month->first > days.back().day) {
      continue;
    }
    if (__builtin_add_overflow(out.revenueCents, s.revenueCents, &out.revenueCents) ||
        __builtin_add_overflow(out.pages, s.printedPages, &out.pages) ||
        __builtin_add_overflow(out.grayPages, s.printedGrayPages, &out.grayPages)) {
      *error = "the chart totals of shop " + shopId + " overflow";
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::vector<DayTotal>> shopDailyTotals(Database& db, const std::string& shopId,
                                                     const std::string& storeCode, std::int64_t now,
                                                     int days, std::string* error) {
  std::vector<DayTotal> out;
  // Builds the days oldest first, each from shopDay of now minus i whole days, ending at i = 0.
  // Zero or fewer days give an empty list.
  for (int i = days - 1; i >= 0; --i) out.push_back({shopDay(now - i * kDayMs), 0, 0, 0});
  if (out.empty()) return out;
  Database::Lease conn = leaseWithJobs(db, shopId, error);
  if (!error->empty()) return std::nullopt;
  JobFilter f;
  f.storeCode = storeCode;
  f.from = out.front().day;
  f.to = out.back().day;
  f.outcome = "impresso";
  JobQuery q = jobQuery(shopId, f);
  std::int64_t first = shopDayStart(f.from);
  // This is the index of a job's day counted from the start of the first day: a job printed 36
  // hours after it gets index 1. The filter already bounds printed_ms to the range.
  std::string day =
      "((jobs.printed_ms - " + std::to_string(first) + ") / " + std::to_string(kDayMs) + ")";
  SqlResult r = conn->run("SELECT " + day + ", CAST(SUM(" + kAmount + ") AS BIGINT), CAST(SUM(" +
                              kPages + ") AS BIGINT), CAST(SUM(" + kGrayPages + ") AS BIGINT)" +
                              q.sql + " GROUP BY " + day,
                          q.params);
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  for (const SqlRow& row : r.rows) {
    std::int64_t index = row.integer(0);
    // Rows outside the list are ignored, and days without printed jobs keep their zeros.
    if (index < 0 || index >= std::int64_t(out.size())) continue;
    out[std::size_t(index)].revenueCents = row.integer(1);
    out[std::size_t(index)].pages = row.integer(2);
    out[std::size_t(index)].grayPages = row.integer(3);
  }
  return out;
}

std::string writeJobsCsv(Database& db, const std::string& shopId, const JobFilter& filter,
                         std::FILE* out) {
  std::string error;
  std::optional<std::map<std::string, std::string>> names = kioskNames(db, shopId, &error);
  if (!names) return error;
  Database::Lease conn = leaseWithJobs(db, shopId, &error);
  if (!error.empty()) return error;
  const std::string header =
      "\xEF\xBB\xBF"
      "data;quiosque;codigo_da_loja;trabalho;arquivos;paginas;copias;total_de_paginas;valor;"
      "forma_de_pagamento;resultado;id_do_pagamento;devolucao_resolvida;paginas_coloridas;"
      "paginas_pb\r\n";
  // A short write of the header or of any batch ends the export with an error text.
  if (std::fwrite(header.data(), 1, header.size(), out) != header.size()) {
    return "writing the CSV failed";
  }
  std::optional<JobView> after;
  for (;;) {
    // Each batch starts after the last row written, by keyset rather than by OFFSET.
    std::optional<std::vector<JobView>> batch =
        runJobPage(*conn, jobQuery(shopId, filter), after, 0, kCsvBatch, *names, &error);
    if (!batch) return error;
    std::string text;
    for (const JobView& j : *batch) text += csvLine(j);
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
      return "writing the CSV failed";
    }
    // A short batch is the last one. When the count is an exact multiple of kCsvBatch, one more,
    // empty batch ends the loop. The flush makes a late write failure show here.
    if (batch->size() < kCsvBatch) return std::fflush(out) == 0 ? "" : "writing the CSV failed";
    after = batch->back();
  }
}

std::string markJobHandled(Database& db, const std::string& shopId, const std::string& accountId,
                           const std::string& storeCode, const std::string& jobId, std::int64_t now,
                           std::string* storageError) {
  Database::Lease conn = leaseWithJobs(db, shopId, storageError);
  // Storage errors go in storageError with an empty return; a non-empty return is the message for
  // the owner.
  if (!storageError->empty()) return "";
  // A refund already marked may be marked again: the first mark stays.
  JobQuery q = jobQuery(shopId, JobFilter{storeCode, "", "", "", ""});
  // kNotMarked is not added, so a refund already marked is still found and reaches the INSERT.
  q.sql += " AND " + refundCondition();
  q.where("jobs.job_id = ?", jobId);
  SqlResult found = conn->run("SELECT jobs.job_id" + q.sql, q.params);
  *storageError = found.error;
  if (!found.ok()) return "";
  // An empty store code would leave the filter open to every kiosk of the shop, so it is refused
  // even when a row was found.
  if (storeCode.empty() || found.rows.empty()) return "Trabalho não encontrado.";
  SqlResult r = conn->run(
      "INSERT INTO handled_jobs (store_code, job_id, account_id, handled_at)"
      " VALUES ($1, $2, $3, $4) ON CONFLICT (store_code, job_id) DO NOTHING",
      {storeCode, jobId, accountId, now});
  *storageError = r.error;
  // An insert failure shows only through storageError; the return stays "" either way.
  return "";
}

}  // namespace tamsel::server

namespace tamsel::server {
namespace {

std::string shownCode(const std::string& plain) {
  // Ten-character codes show as two groups of five; any other length shows as stored.
  return plain.size() == 10 ? plain.substr(0, 5) + "-" + plain.substr(5) : plain;
}

VoucherView voucherOf(const SqlRow& row) {
  return {shownCode(row.text(0)), row.integer(1), row.integer(2), row.integer(3), row.integer(4)};
}

// The second column is the initial amount, falling back to the balance when no positive initial
// amount was stored.
constexpr char kVoucherColumns[] =
    "SELECT code, CASE WHEN initial_cents > 0 THEN initial_cents ELSE balance_cents END,"
    " balance_cents, created_at, disabled_at FROM vouchers WHERE shop_id = $1";

}  // namespace

std::optional<std::vector<VoucherView>> shopVouchers(Database& db, const std::string& shopId,
                                                     std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r =
      conn->run(std::string(kVoucherColumns) + " ORDER BY created_at DESC, code", {shopId});
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  std::vector<VoucherView> out;
  for (const SqlRow& row : r.rows) out.push_back(voucherOf(row));
  return out;
}

std::optional<VoucherView> shopVoucher(Database& db, const std::string& shopId,
                                       const std::string& code, std::string* error) {
  std::string plain = normaliseVoucherCode(code);
  // A code that does not normalise is simply not found, and error is left untouched.
  if (plain.empty()) return std::nullopt;
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r = conn->run(std::string(kVoucherColumns) + " AND code = $2", {shopId, plain});
  *error = r.error;
  if (!r.ok() || r.rows.empty()) return std::nullopt;
  return voucherOf(r.rows[0]);
}

std::optional<std::vector<RedemptionView>> voucherHistory(Database& db, const std::string& shopId,
                                                          const std::string& code,
                                                          std::string* error) {
  std::optional<std::map<std::string, std::string>> names = kioskNames(db, shopId, error);
  if (!names) return std::nullopt;
  // leaseWithJobs fills payment_id on older jobs, which the second query joins on.
  Database::Lease conn = leaseWithJobs(db, shopId, error);
  if (!error->empty()) return std::nullopt;
  std::string plain = normaliseVoucherCode(code);
  SqlResult r = conn->run(
      "SELECT ref, store_code, amount_cents, refunded, created_at FROM redemptions"
      " WHERE shop_id = $1 AND code = $2 ORDER BY created_at DESC, ref",
      {shopId, plain});
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  // Selects the jobs paid by this voucher's redemptions, matched by store code and by payment id
  // equal to the redemption's ref, only on kiosks of the same shop. The job_id order gives each
  // redemption its jobs in that order.
  SqlResult paid = conn->run(
      "SELECT jobs.store_code, jobs.payment_id, jobs.job_id FROM redemptions"
      " JOIN jobs ON jobs.store_code = redemptions.store_code"
      " AND jobs.payment_id = redemptions.ref"
      " JOIN kiosks ON kiosks.store_code = jobs.store_code AND kiosks.shop_id = redemptions.shop_id"
      " WHERE redemptions.shop_id = $1 AND redemptions.code = $2 ORDER BY jobs.job_id",
      {shopId, plain});
  *error = paid.error;
  if (!paid.ok()) return std::nullopt;
  std::vector<RedemptionView> out;
  for (const SqlRow& row : r.rows) {
    RedemptionView v;
    v.ref = row.text(0);
    v.storeCode = row.text(1);
    v.kioskName = kioskNameOf(*names, v.storeCode);
    v.amountCents = row.integer(2);
    v.refunded = row.integer(3) != 0;
    v.atMs = row.integer(4);
    // Each redemption scans every paid row, so the work grows with the redemptions of the code
    // times their jobs.
    for (const SqlRow& job : paid.rows) {
      if (job.text(0) == v.storeCode && job.text(1) == v.ref) v.jobIds.push_back(job.text(2));
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string disableVoucher(Database& db, const std::string& shopId, const std::string& code,
                           std::int64_t now) {
  Database::Lease conn = db.lease();
  if (!conn) return conn.error();
  // The disabled_at = 0 test makes the first disable stick: a second call changes nothing, and an
  // unknown code returns no error.
  return conn
      ->run(
          "UPDATE vouchers SET disabled_at = $3 WHERE shop_id = $1 AND code = $2"
          " AND disabled_at = 0",
          {shopId, normaliseVoucherCode(code), now})
      .error;
}

}  // namespace tamsel::server
