/*
 * Reads a kiosk's sync request into a SyncReport and runs the exchange against the database.
 * readSyncReport filters the body first: jobs keep only the fields listed in kJobFields with their
 * expected types, counts and amounts must be whole numbers within the bounds of report_bounds.h,
 * and texts are cut. Everything that reaches storage is therefore bounded. exchangeSync then works
 * in one transaction. It identifies or registers the kiosk, inserts each job once per (store_code,
 * job_id), trims old rows, records the kiosk's reported state and looks up a release offer. When
 * the service's settings version is ahead, it also collects the newer settings rows. Any storage
 * error ends the exchange with a 500 whose cause goes to storageError.
 */
#include "sync_exchange.h"

#include "job_record.h"
#include "job_summaries.h"
#include "kiosk_registry.h"
#include "report_bounds.h"
#include "utf8.h"

namespace tamsel::server {
namespace {

// kMaxJobIdChars is compared with the id's size in bytes; the other two limits are passed to
// utf8::cut.
constexpr std::size_t kMaxJobIdChars = 100;
constexpr std::size_t kMaxJobTextChars = 100;
constexpr std::size_t kMaxSettingChars = 300;

// Staff see only a generic retry message; the storage cause is kept apart for the log.
SyncOutcome failed(std::string cause) {
  SyncOutcome out;
  out.status = 500;
  out.error = "Serviço indisponível no momento. Tente de novo.";
  out.storageError = std::move(cause);
  return out;
}

SyncOutcome refused(int status, std::string message) {
  SyncOutcome out;
  out.status = status;
  out.error = std::move(message);
  return out;
}

std::int64_t integerOf(const OrderedJson& job, const char* key) {
  // Bounding the double before the cast keeps the conversion to int64 defined.
  constexpr double kLargest = 1e15;  // far above any count or amount, far below overflow
  auto it = job.find(key);
  if (it == job.end() || !it->is_number()) return 0;
  double value = it->get<double>();
  // `value != value` is true only for NaN. NaN, non-numbers and magnitudes beyond 1e15 all give 0;
  // other values are truncated toward zero, so 12.9 gives 12.
  if (value != value || value > kLargest || value < -kLargest) return 0;
  return std::int64_t(value);
}

// Returns `text` cut to `limit` characters, each NUL replaced by U+FFFD: PostgreSQL's text
// holds no NUL, and both databases keep the same text.
std::string keptText(std::string_view text, std::size_t limit) {
  // The cut happens before the replacement, so each NUL grows by two bytes: "a\0b" becomes "a",
  // U+FFFD, "b", which is five bytes.
  std::string out;
  for (char c : utf8::cut(text, limit)) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

std::string textOf(const OrderedJson& job, const char* key) {
  auto it = job.find(key);
  // A missing key or a non-string value gives "".
  return it != job.end() && it->is_string() ? it->get<std::string>() : "";
}

// The fields of a kiosk's print job, in the kiosk's order.
enum class FieldKind { text, count, totalPages, cents, boolean, textOrNull };
// The kind of each field picks its check in keptJob, and the limit comes from boundOf.
struct JobField {
  const char* key;
  FieldKind kind;
};
// keptJob walks this table, so any field of a job that is not listed here is dropped.
constexpr JobField kJobFields[] = {{"id", FieldKind::text},
                                   {"printedAt", FieldKind::text},
                                   {"items", FieldKind::count},
                                   {"pages", FieldKind::count},
                                   {"copies", FieldKind::count},
                                   {"totalPages", FieldKind::totalPages},
                                   {"colorPages", FieldKind::totalPages},
                                   {"grayPages", FieldKind::totalPages},
                                   {"amountCents", FieldKind::cents},
                                   {"paidWithPix", FieldKind::boolean},
                                   {"pixPaymentId", FieldKind::textOrNull},
                                   {"paymentMethod", FieldKind::text},
                                   {"paymentId", FieldKind::text},
                                   {"success", FieldKind::boolean}};

// Returns the upper bound of a numeric field, or nullopt for a field that is not a number.
std::optional<std::int64_t> boundOf(FieldKind kind) {
  // Text, boolean and textOrNull fields fall to the default and get no numeric bound.
  switch (kind) {
    case FieldKind::count:
      return kMaxReportedCount;
    case FieldKind::totalPages:
      return kMaxReportedTotalPages;
    case FieldKind::cents:
      return kMaxReportedCents;
    default:
      return std::nullopt;
  }
}

// Returns the job as the service keeps it (see readSyncReport), or nullopt when a count or
// amount is out of its bounds or not a whole number. Other fields of the wrong type are left
// out: read later, they are absent.
std::optional<OrderedJson> keptJob(const OrderedJson& job) {
  OrderedJson kept = OrderedJson::object();
  for (const JobField& field : kJobFields) {
    auto it = job.find(field.key);
    // Absent fields and null values are skipped. Only a textOrNull field (pixPaymentId) keeps an
    // explicit null, so it stays distinct from a missing field.
    if (it == job.end() || it->is_null()) {
      if (it != job.end() && field.kind == FieldKind::textOrNull) kept[field.key] = nullptr;
      continue;
    }
    if (std::optional<std::int64_t> high = boundOf(field.kind)) {
      // boundedInteger accepts only whole JSON integers from 0 to the bound. "pages": 2.0, -1 or a
      // value above kMaxReportedCount rejects the job, and readSyncReport then refuses the whole
      // body.
      std::optional<std::int64_t> n = boundedInteger(*it, 0, *high);
      if (!n) return std::nullopt;
      kept[field.key] = *n;
    } else if (field.kind == FieldKind::boolean) {
      if (it->is_boolean()) kept[field.key] = it->get<bool>();
    } else if (it->is_string()) {
      kept[field.key] = keptText(it->get<std::string>(), kMaxJobTextChars);
    }
  }
  return kept;
}

// Returns the plain values of the reported settings, texts cut; arrays and objects are left
// out.
OrderedJson keptSettings(const OrderedJson& config) {
  OrderedJson kept = OrderedJson::object();
  for (auto it = config.begin(); it != config.end(); ++it) {
    const OrderedJson& v = it.value();
    // Strings are cut to 300. Numbers, booleans and null pass unchanged, with no numeric bound;
    // arrays and objects are dropped.
    if (v.is_string()) {
      kept[it.key()] = utf8::cut(v.get<std::string>(), kMaxSettingChars);
    } else if (v.is_primitive()) {
      kept[it.key()] = v;
    }
  }
  return kept;
}

// Stores `job` unless the kiosk delivered it before. Returns the rows added, or -1.
std::int64_t storeJob(SqlConnection& conn, const std::string& storeCode, const OrderedJson& job,
                      std::int64_t now, std::string* error) {
  // The success column is 1 only when "success" is the boolean true; a missing or non-boolean
  // value stores 0.
  auto success = job.find("success");
  JobColumns columns = jobColumns(job, now);
  // A repeated (store_code, job_id) inserts nothing and returns changed 0, so a resent job is not
  // counted in jobsStored.
  SqlResult r = conn.run(
      "INSERT INTO jobs (store_code, job_id, printed_at, amount_cents, total_pages, success, job,"
      " received_at, printed_ms, method, payment_id, gray_pages) VALUES ($1, $2, $3, $4, $5, $6,"
      " $7, $8, $9, $10, $11, $12) ON CONFLICT (store_code, job_id) DO NOTHING",
      {storeCode, textOf(job, "id"), textOf(job, "printedAt"), integerOf(job, "amountCents"),
       integerOf(job, "totalPages"),
       std::int64_t(success != job.end() && success->is_boolean() && success->get<bool>()),
       dumpJSON(job), now, columns.printedMs, columns.method, columns.paymentId,
       columns.grayPages});
  *error = r.error;
  return r.ok() ? r.changed : -1;
}

// Returns the settings changed on the service after version `applied`, as one object.
std::optional<OrderedJson> pendingSettings(SqlConnection& conn, const std::string& storeCode,
                                           std::int64_t applied, std::string* error) {
  // Example: with applied version 9, rows stamped 8 and 10 return only the row stamped 10. Rows
  // are sorted by name, and a value that fails to parse is left out.
  SqlResult r = conn.run(
      "SELECT name, value FROM kiosk_settings WHERE store_code = $1 AND version > $2"
      " ORDER BY name",
      {storeCode, applied});
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  OrderedJson config = OrderedJson::object();
  for (const SqlRow& row : r.rows) {
    if (std::optional<OrderedJson> value = parseJSON(row.text(1), true)) {
      config[row.text(0)] = *value;
    }
  }
  return config;
}

}  // namespace

std::optional<SyncReport> readSyncReport(const OrderedJson& body) {
  SyncReport report;
  std::int64_t version = 0;
  bool typed = JsonFields()
                   .text("storeCode", &report.storeCode)
                   .text("secret", &report.secret)
                   .text("platform", &report.platform)
                   .text("appVersion", &report.appVersion)
                   .text("system", &report.system)
                   .text("updateError", &report.updateError)
                   .integer("configVersion", &version)
                   .custom("config",
                           [&](const OrderedJson& v) {
                             if (!v.is_object()) return false;
                             report.config = keptSettings(v);
                             return true;
                           })
                   .custom("jobs",
                           [&](const OrderedJson& v) {
                             // More than kMaxJobsPerExchange jobs refuses the whole body, not just
                             // the extra jobs.
                             if (!v.is_array() || v.size() > kMaxJobsPerExchange) return false;
                             for (const OrderedJson& job : v) {
                               std::string id = job.is_object() ? textOf(job, "id") : "";
                               // A job without an id, or with an id over 100 bytes, is skipped. A
                               // job with a valid id and a bad count refuses the whole body at the
                               // next check.
                               if (id.empty() || id.size() > kMaxJobIdChars) continue;
                               std::optional<OrderedJson> kept = keptJob(job);
                               if (!kept) return false;
                               report.jobs.push_back(std::move(*kept));
                             }
                             return true;
                           })
                   .apply(body);
  // A configVersion below 0 or above kMaxReportedVersion refuses the body as a wrong type would.
  if (!typed || version < 0 || version > kMaxReportedVersion) {
    return std::nullopt;
  }
  report.configVersion = version;
  return report;
}

SyncOutcome exchangeSync(Database& db, const SyncReport& report, std::int64_t now,
                         std::int64_t keepJobs, bool mayRegister) {
  // Format checks run before a connection is leased, so malformed codes or secrets cost no
  // database work.
  if (!isStoreCode(report.storeCode)) return refused(400, "Código da loja inválido.");
  if (!isSyncSecret(report.secret)) return refused(400, "Segredo do quiosque inválido.");
  Database::Lease conn = db.lease();
  if (!conn) return failed(conn.error());
  Transaction tx(*conn);
  if (!tx.error().empty()) return failed(tx.error());
  // The identity outcome maps to the status: failed gives 500, refused gives 401, and unknown (an
  // unregistered code when registration is not allowed) gives 429.
  KioskIdentity who = identifyKiosk(*conn, report.storeCode, report.secret, mayRegister, now);
  if (who.check == KioskCheck::failed) return failed(who.error);
  if (who.check == KioskCheck::refused) return refused(401, "Quiosque não autorizado.");
  if (who.check == KioskCheck::unknown) {
    return refused(429, "Muitas tentativas. Aguarde alguns minutos e tente de novo.");
  }

  SyncOutcome out;
  out.registered = who.check == KioskCheck::registered;
  std::string error;
  // Jobs are stored in report order; any failure returns before commit, so no job of this exchange
  // is kept.
  for (const OrderedJson& job : report.jobs) {
    std::int64_t added = storeJob(*conn, report.storeCode, job, now, &error);
    if (added < 0) return failed(error);
    out.jobsStored += std::size_t(added);
  }
  // keepNewestJobs receives only the count of newly added rows, not the number of jobs sent.
  if (std::string e =
          keepNewestJobs(*conn, report.storeCode, std::int64_t(out.jobsStored), keepJobs);
      !e.empty()) {
    return failed(e);
  }
  // A kiosk that does not name its system runs on Windows, the only one before it could.
  std::string system = report.system.empty() ? "Windows" : keptText(report.system, 40);
  // jobs_reported records every job sent in this exchange, repeats included, unlike jobsStored.
  SqlResult kept = conn->run(
      "UPDATE kiosks SET platform = $2, app_version = $3, reported_config = $4,"
      " reported_version = $5, last_sync_at = $6, jobs_reported = $7, system = $8,"
      " update_error = $9 WHERE store_code = $1",
      {report.storeCode, keptText(report.platform, 40), keptText(report.appVersion, 40),
       dumpJSON(report.config), report.configVersion, now, std::int64_t(report.jobs.size()), system,
       keptText(report.updateError, kMaxSettingChars)});
  if (!kept.ok()) return failed(kept.error);
  out.update = offerRelease(*conn, system, report.storeCode, report.appVersion, &error);
  if (!error.empty()) return failed(error);
  // Settings are sent only when the service's version is ahead. For example, service 10 and kiosk
  // 9 send the rows above 9 with configVersion 10; equal versions send nothing.
  if (who.kiosk.configVersion > report.configVersion) {
    out.config = pendingSettings(*conn, report.storeCode, report.configVersion, &error);
    if (!out.config) return failed(error);
    out.configVersion = who.kiosk.configVersion;
  }
  // Commit comes last. If it fails, the whole exchange returns 500, and a resent exchange finds
  // its already stored jobs skipped by the conflict clause.
  if (std::string e = tx.commit(); !e.empty()) return failed(e);
  return out;
}

}  // namespace tamsel::server
