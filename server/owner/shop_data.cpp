#include "shop_data.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "civil_time.h"
#include "voucher_ledger.h"

namespace tamsel::server {
namespace {

constexpr char kKioskColumns[] =
    "SELECT store_code, reported_config, platform, app_version, last_sync_at, jobs_reported,"
    " config_version, reported_version FROM kiosks WHERE shop_id = $1";

KioskView kioskOf(const SqlRow& row) {
  KioskView k;
  k.storeCode = row.text(0);
  k.reported = parseJSON(row.text(1), true).value_or(OrderedJson::object());
  if (!k.reported.is_object()) k.reported = OrderedJson::object();
  auto name = k.reported.find("kioskName");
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
  SqlResult r = conn->run(std::string(kKioskColumns) + " ORDER BY store_code", {shopId});
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  std::vector<KioskView> kiosks;
  for (const SqlRow& row : r.rows) kiosks.push_back(kioskOf(row));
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
  SqlResult r =
      conn->run("SELECT name, value FROM kiosk_settings WHERE store_code = $1 AND version > $2",
                {kiosk.storeCode, kiosk.reportedVersion});
  *error = r.error;
  for (const SqlRow& row : r.rows) {
    if (std::optional<OrderedJson> value = parseJSON(row.text(1), true))
      shown[row.text(0)] = *value;
  }
  return shown;
}

bool looksOffline(const KioskView& kiosk, std::int64_t now) {
  return now - kiosk.lastSyncMs > kOfflineAfterMs;
}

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

std::int64_t numberOf(const OrderedJson& job, const char* key) {
  auto it = job.find(key);
  if (it == job.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  if (v != v || v > 1e15 || v < -1e15) return 0;
  return std::int64_t(v);
}

std::string stringOf(const OrderedJson& job, const char* key) {
  auto it = job.find(key);
  return it != job.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<int> digitsAt(const std::string& s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::string methodOf(const OrderedJson& job) {
  std::string method = stringOf(job, "paymentMethod");
  if (method.empty() && job.value("paidWithPix", false) == true) method = "pix";
  return method;
}

std::string methodLabel(const JobView& j) {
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
  if (text.find_first_of(";\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string centsText(std::int64_t cents) {
  std::string sign = cents < 0 ? "-" : "";
  std::int64_t abs = cents < 0 ? -cents : cents;
  std::string frac = std::to_string(abs % 100);
  return sign + std::to_string(abs / 100) + "," + (frac.size() < 2 ? "0" : "") + frac;
}

std::string outcomeLabel(const JobView& j) {
  if (j.success) return "Impresso";
  return needsRefund(j) ? "Devolver ao cliente" : "Não impresso";
}

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr std::int64_t kShopOffset = -3LL * 3600 * 1000;

std::string dayOf(std::int64_t ms) {
  CivilTime t = civilFromUnix((ms + kShopOffset) / 1000 - ((ms + kShopOffset) % 1000 < 0 ? 1 : 0));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(t.year), t.month,
                t.day);
  return buf;
}

std::string shopTimeText(std::int64_t ms) {
  CivilTime t = civilFromUnix((ms + kShopOffset) / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04lld %02d:%02d:%02d", t.day, t.month,
                static_cast<long long>(t.year), t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

bool needsRefund(const JobView& job) {
  return !job.success && job.amountCents > 0 && !job.paymentId.empty() && job.method != "voucher";
}

std::optional<std::int64_t> parseIsoMillis(const std::string& s) {
  auto year = digitsAt(s, 0, 4);
  auto month = digitsAt(s, 5, 2);
  auto day = digitsAt(s, 8, 2);
  auto hour = digitsAt(s, 11, 2);
  auto minute = digitsAt(s, 14, 2);
  auto second = digitsAt(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    std::string frac = (s.substr(start, at - start) + "000").substr(0, 3);
    if (at == start) return std::nullopt;
    millis = std::stoll(frac);
  }
  std::int64_t offsetMs = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    auto oh = digitsAt(s, at + 1, 2);
    auto om = digitsAt(s, at + 4, 2);
    if (!oh || !om || s[at + 3] != ':') return std::nullopt;
    offsetMs = (*oh * 60LL + *om) * 60 * 1000 * (s[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  std::int64_t seconds = unixFromCivil(*year, *month, *day, *hour, *minute, *second);
  return seconds * 1000 + millis - offsetMs;
}

std::optional<std::vector<JobView>> shopJobList(Database& db, const std::string& shopId,
                                                std::string* error) {
  std::optional<std::vector<KioskView>> kiosks = shopKiosks(db, shopId, error);
  if (!kiosks) return std::nullopt;
  std::map<std::string, std::string> names;
  for (const KioskView& k : *kiosks) names[k.storeCode] = k.name;
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r = conn->run(
      "SELECT jobs.store_code, jobs.job, jobs.received_at, handled_jobs.handled_at FROM jobs"
      " JOIN kiosks ON kiosks.store_code = jobs.store_code"
      " LEFT JOIN handled_jobs ON handled_jobs.store_code = jobs.store_code"
      " AND handled_jobs.job_id = jobs.job_id WHERE kiosks.shop_id = $1",
      {shopId});
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  std::vector<JobView> jobs;
  for (const SqlRow& row : r.rows) {
    std::optional<OrderedJson> job = parseJSON(row.text(1), true);
    if (!job || !job->is_object()) continue;
    JobView v;
    v.storeCode = row.text(0);
    v.kioskName = names.count(v.storeCode) ? names[v.storeCode] : v.storeCode;
    v.id = stringOf(*job, "id");
    v.printedMs = parseIsoMillis(stringOf(*job, "printedAt")).value_or(row.integer(2));
    v.items = numberOf(*job, "items");
    v.pages = numberOf(*job, "pages");
    v.copies = numberOf(*job, "copies");
    v.totalPages = numberOf(*job, "totalPages");
    v.amountCents = numberOf(*job, "amountCents");
    v.method = v.amountCents > 0 ? methodOf(*job) : "";
    v.paymentId = stringOf(*job, "paymentId");
    if (v.paymentId.empty()) v.paymentId = stringOf(*job, "pixPaymentId");
    auto success = job->find("success");
    v.success = success != job->end() && success->is_boolean() && success->get<bool>();
    v.handledMs = row.isNull(3) ? 0 : row.integer(3);
    jobs.push_back(std::move(v));
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const JobView& a, const JobView& b) {
    return a.printedMs != b.printedMs ? a.printedMs > b.printedMs : a.id > b.id;
  });
  return jobs;
}

std::vector<JobView> filterJobs(const std::vector<JobView>& jobs, const JobFilter& f) {
  std::vector<JobView> out;
  for (const JobView& j : jobs) {
    if (!f.storeCode.empty() && j.storeCode != f.storeCode) continue;
    std::string day = dayOf(j.printedMs);
    if (!f.from.empty() && day < f.from) continue;
    if (!f.to.empty() && day > f.to) continue;
    if (f.method == "gratis" ? j.amountCents > 0 : !f.method.empty() && j.method != f.method) {
      continue;
    }
    if (f.outcome == "impresso" && !j.success) continue;
    if (f.outcome == "falhou" && j.success) continue;
    if (f.outcome == "devolver" && !needsRefund(j)) continue;
    out.push_back(j);
  }
  return out;
}

JobTotals totalsOf(const std::vector<JobView>& jobs) {
  JobTotals t;
  for (const JobView& j : jobs) {
    ++t.jobs;
    if (j.success) {
      t.printedPages += j.totalPages;
      t.revenueCents += j.amountCents;
    } else if (needsRefund(j) && j.handledMs == 0) {
      ++t.refundJobs;
      t.refundCents += j.amountCents;
    }
  }
  return t;
}

std::vector<DayTotal> dailyTotals(const std::vector<JobView>& jobs, std::int64_t now, int days) {
  std::vector<DayTotal> out;
  std::map<std::string, std::size_t> index;
  for (int i = days - 1; i >= 0; --i) {
    std::string day = dayOf(now - i * kDayMs);
    index[day] = out.size();
    out.push_back({day, 0, 0});
  }
  for (const JobView& j : jobs) {
    if (!j.success) continue;
    auto it = index.find(dayOf(j.printedMs));
    if (it == index.end()) continue;
    out[it->second].revenueCents += j.amountCents;
    out[it->second].pages += j.totalPages;
  }
  return out;
}

std::string jobsCsv(const std::vector<JobView>& jobs) {
  std::string csv =
      "\xEF\xBB\xBF"
      "data;quiosque;codigo_da_loja;trabalho;arquivos;paginas;copias;total_de_paginas;valor;"
      "forma_de_pagamento;resultado;id_do_pagamento;devolucao_resolvida\r\n";
  for (const JobView& j : jobs) {
    std::vector<std::string> cells = {shopTimeText(j.printedMs),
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
                                      j.handledMs ? shopTimeText(j.handledMs) : ""};
    for (std::size_t i = 0; i < cells.size(); ++i) {
      csv += (i ? ";" : "") + csvCell(cells[i]);
    }
    csv += "\r\n";
  }
  return csv;
}

std::string markJobHandled(Database& db, const std::string& shopId, const std::string& accountId,
                           const std::string& storeCode, const std::string& jobId, std::int64_t now,
                           std::string* storageError) {
  std::optional<std::vector<JobView>> jobs = shopJobList(db, shopId, storageError);
  if (!jobs) return "";
  auto it = std::find_if(jobs->begin(), jobs->end(), [&](const JobView& j) {
    return j.storeCode == storeCode && j.id == jobId;
  });
  if (it == jobs->end() || !needsRefund(*it)) return "Trabalho não encontrado.";
  Database::Lease conn = db.lease();
  if (!conn) {
    *storageError = conn.error();
    return "";
  }
  SqlResult r = conn->run(
      "INSERT INTO handled_jobs (store_code, job_id, account_id, handled_at)"
      " VALUES ($1, $2, $3, $4) ON CONFLICT (store_code, job_id) DO NOTHING",
      {storeCode, jobId, accountId, now});
  *storageError = r.error;
  return "";
}

}  // namespace tamsel::server

namespace tamsel::server {
namespace {

std::string shownCode(const std::string& plain) {
  return plain.size() == 10 ? plain.substr(0, 5) + "-" + plain.substr(5) : plain;
}

VoucherView voucherOf(const SqlRow& row) {
  return {shownCode(row.text(0)), row.integer(1), row.integer(2), row.integer(3), row.integer(4)};
}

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
  std::optional<std::vector<JobView>> jobs = shopJobList(db, shopId, error);
  if (!jobs) return std::nullopt;
  std::map<std::string, std::string> names;
  for (const JobView& j : *jobs) names[j.storeCode] = j.kioskName;
  std::optional<std::vector<KioskView>> kiosks = shopKiosks(db, shopId, error);
  if (!kiosks) return std::nullopt;
  for (const KioskView& k : *kiosks) names[k.storeCode] = k.name;
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r = conn->run(
      "SELECT ref, store_code, amount_cents, refunded, created_at FROM redemptions"
      " WHERE shop_id = $1 AND code = $2 ORDER BY created_at DESC, ref",
      {shopId, normaliseVoucherCode(code)});
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  std::vector<RedemptionView> out;
  for (const SqlRow& row : r.rows) {
    RedemptionView v;
    v.ref = row.text(0);
    v.storeCode = row.text(1);
    v.kioskName = names.count(v.storeCode) ? names[v.storeCode] : v.storeCode;
    v.amountCents = row.integer(2);
    v.refunded = row.integer(3) != 0;
    v.atMs = row.integer(4);
    for (const JobView& j : *jobs) {
      if (j.storeCode == v.storeCode && j.paymentId == v.ref) v.jobIds.push_back(j.id);
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string disableVoucher(Database& db, const std::string& shopId, const std::string& code,
                           std::int64_t now) {
  Database::Lease conn = db.lease();
  if (!conn) return conn.error();
  return conn
      ->run(
          "UPDATE vouchers SET disabled_at = $3 WHERE shop_id = $1 AND code = $2"
          " AND disabled_at = 0",
          {shopId, normaliseVoucherCode(code), now})
      .error;
}

}  // namespace tamsel::server
