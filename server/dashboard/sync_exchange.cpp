#include "sync_exchange.h"

#include "job_record.h"
#include "kiosk_registry.h"
#include "utf8.h"

namespace tamsel::server {
namespace {

constexpr std::size_t kMaxJobIdChars = 100;
constexpr std::size_t kMaxJobsPerExchange = 500;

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
  constexpr double kLargest = 1e15;  // far above any count or amount, far below overflow
  auto it = job.find(key);
  if (it == job.end() || !it->is_number()) return 0;
  double value = it->get<double>();
  if (value != value || value > kLargest || value < -kLargest) return 0;
  return std::int64_t(value);
}

std::string textOf(const OrderedJson& job, const char* key) {
  auto it = job.find(key);
  return it != job.end() && it->is_string() ? it->get<std::string>() : "";
}

// Stores `job` unless the kiosk delivered it before. Returns the rows added, or -1.
std::int64_t storeJob(SqlConnection& conn, const std::string& storeCode, const OrderedJson& job,
                      std::int64_t now, std::string* error) {
  auto success = job.find("success");
  JobColumns columns = jobColumns(job, now);
  SqlResult r = conn.run(
      "INSERT INTO jobs (store_code, job_id, printed_at, amount_cents, total_pages, success, job,"
      " received_at, printed_ms, method, payment_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9,"
      " $10, $11) ON CONFLICT (store_code, job_id) DO NOTHING",
      {storeCode, textOf(job, "id"), textOf(job, "printedAt"), integerOf(job, "amountCents"),
       integerOf(job, "totalPages"),
       std::int64_t(success != job.end() && success->is_boolean() && success->get<bool>()),
       dumpJSON(job), now, columns.printedMs, columns.method, columns.paymentId});
  *error = r.error;
  return r.ok() ? r.changed : -1;
}

// Returns the settings changed on the service after version `applied`, as one object.
std::optional<OrderedJson> pendingSettings(SqlConnection& conn, const std::string& storeCode,
                                           std::int64_t applied, std::string* error) {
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

SyncReport readSyncReport(const OrderedJson& body) {
  SyncReport report;
  std::int64_t version = 0;
  JsonFields()
      .text("storeCode", &report.storeCode)
      .text("secret", &report.secret)
      .text("platform", &report.platform)
      .text("appVersion", &report.appVersion)
      .integer("configVersion", &version)
      .custom("config",
              [&](const OrderedJson& v) {
                if (!v.is_object()) return false;
                report.config = v;
                return true;
              })
      .custom("jobs",
              [&](const OrderedJson& v) {
                if (!v.is_array()) return false;
                for (const OrderedJson& job : v) {
                  std::string id = job.is_object() ? textOf(job, "id") : "";
                  if (id.empty() || id.size() > kMaxJobIdChars) continue;
                  if (report.jobs.size() < kMaxJobsPerExchange) report.jobs.push_back(job);
                }
                return true;
              })
      .apply(body);
  report.configVersion = version;
  return report;
}

SyncOutcome exchangeSync(Database& db, const SyncReport& report, std::int64_t now) {
  if (!isStoreCode(report.storeCode)) return refused(400, "Código da loja inválido.");
  if (!isSyncSecret(report.secret)) return refused(400, "Segredo do quiosque inválido.");
  Database::Lease conn = db.lease();
  if (!conn) return failed(conn.error());
  Transaction tx(*conn);
  if (!tx.error().empty()) return failed(tx.error());
  KioskIdentity who = identifyKiosk(*conn, report.storeCode, report.secret, true, now);
  if (who.check == KioskCheck::failed) return failed(who.error);
  if (who.check == KioskCheck::refused) return refused(401, "Quiosque não autorizado.");

  SyncOutcome out;
  std::string error;
  for (const OrderedJson& job : report.jobs) {
    std::int64_t added = storeJob(*conn, report.storeCode, job, now, &error);
    if (added < 0) return failed(error);
    out.jobsStored += std::size_t(added);
  }
  SqlResult kept = conn->run(
      "UPDATE kiosks SET platform = $2, app_version = $3, reported_config = $4,"
      " reported_version = $5, last_sync_at = $6, jobs_reported = $7 WHERE store_code = $1",
      {report.storeCode, utf8::cut(report.platform, 40), utf8::cut(report.appVersion, 40),
       dumpJSON(report.config), report.configVersion, now, std::int64_t(report.jobs.size())});
  if (!kept.ok()) return failed(kept.error);
  if (who.kiosk.configVersion > report.configVersion) {
    out.config = pendingSettings(*conn, report.storeCode, report.configVersion, &error);
    if (!out.config) return failed(error);
    out.configVersion = who.kiosk.configVersion;
  }
  if (std::string e = tx.commit(); !e.empty()) return failed(e);
  return out;
}

}  // namespace tamsel::server
