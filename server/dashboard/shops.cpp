/*
 * Runs the vendor's dashboard operations against the database: creating shops and vouchers,
 * linking a kiosk to a shop, changing a kiosk's settings, and reading jobs, voucher balances and
 * reported settings. Each function leases its own connection and returns either a ShopResult or an
 * optional with the error text written through a pointer. A failed lease or statement is passed
 * back as that error text. Store codes are uppercased before every query on kiosks, so any typed
 * case matches. Settings changes raise kiosks.config_version and stamp each kiosk_settings row
 * with it, and the sync exchange later sends back the rows above the version the kiosk reports.
 */
#include "shops.h"

#include <algorithm>
#include <cctype>

#include "report_bounds.h"
#include "secrets.h"
#include "voucher_ledger.h"

namespace tamsel::server {
namespace {

// The settings a kiosk takes from the service.
const char* const kSettingNames[] = {
    "kioskName",  "idleTimeoutSeconds",    "maxCopies", "maxItems",     "pricePerPageCents",
    "payerEmail", "paymentTimeoutSeconds", "wifiName",  "wifiPassword", "grayPricePerPageCents"};

// The cast keeps bytes above 127 from reaching std::toupper as negative values, which it does not
// accept.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A failure carries an empty value, so callers go by the error text alone.
ShopResult failure(std::string error) {
  return {"", std::move(error)};
}

}  // namespace

ShopResult createShop(Database& db, const std::string& name, std::int64_t now) {
  // An empty name is refused before any connection is leased.
  if (name.empty()) return failure("a shop needs a name");
  Database::Lease conn = db.lease();
  if (!conn) return failure(conn.error());
  std::string id = randomCode(10);
  SqlResult r =
      conn->run("INSERT INTO shops (id, name, created_at) VALUES ($1, $2, $3)", {id, name, now});
  if (!r.ok()) return failure(r.error);
  return {id, ""};
}

// The checks run in order: the shop exists, the store code is known, the pairing code matches, and
// the kiosk is not held by another shop. Only then is the kiosk linked.
ShopResult pairKiosk(Database& db, const std::string& shopId, const std::string& storeCode,
                     const std::string& pairingCode) {
  Database::Lease conn = db.lease();
  if (!conn) return failure(conn.error());
  SqlResult shop = conn->run("SELECT 1 FROM shops WHERE id = $1", {shopId});
  if (!shop.ok()) return failure(shop.error);
  if (shop.rows.empty()) return failure("Loja não encontrada.");
  SqlResult kiosk = conn->run("SELECT pairing_code, shop_id FROM kiosks WHERE store_code = $1",
                              {upper(storeCode)});
  if (!kiosk.ok()) return failure(kiosk.error);
  if (kiosk.rows.empty()) {
    return failure(
        "Nenhum quiosque com este código da loja. Confira o código e se o quiosque está ligado"
        " à internet.");
  }
  // The typed code is uppercased and compared against a hash of the code stored for the kiosk, so
  // "abc-123" and "ABC-123" both match.
  if (!secretMatches(upper(pairingCode), secretHash(kiosk.rows[0].text(0)))) {
    return failure("O código de pareamento não confere.");
  }
  // A kiosk stays with the shop that paired it first: its codes alone never move it.
  if (!kiosk.rows[0].isNull(1) && kiosk.rows[0].text(1) != shopId) {
    return failure("Este quiosque já está vinculado a outra loja.");
  }
  // The UPDATE repeats the ownership condition, so a kiosk linked to another shop after the SELECT
  // is not taken over. The changed == 0 check below then reports that case.
  SqlResult linked = conn->run(
      "UPDATE kiosks SET shop_id = $2 WHERE store_code = $1 AND (shop_id IS NULL OR shop_id = $2)",
      {upper(storeCode), shopId});
  if (!linked.ok()) return failure(linked.error);
  if (linked.changed == 0) return failure("Este quiosque já está vinculado a outra loja.");
  return {shopId, ""};
}

ShopResult createVoucher(Database& db, const std::string& shopId, std::int64_t cents,
                         const std::string& code, std::int64_t now) {
  // This is the same 0 to kMaxReportedCents range that a redemption's amount must fall in.
  if (cents < 0 || cents > kMaxReportedCents) {
    return failure("a voucher's balance is 0 to " + std::to_string(kMaxReportedCents) + " cents");
  }
  // An empty code draws ten random characters of kVoucherAlphabet. A typed code loses dashes and
  // spaces and is uppercased, and it becomes "" unless it is exactly ten alphabet characters.
  std::string plain = code.empty() ? randomCode(10, kVoucherAlphabet) : normaliseVoucherCode(code);
  if (plain.empty())
    return failure("a voucher code is ten characters of " + std::string(kVoucherAlphabet));
  Database::Lease conn = db.lease();
  if (!conn) return failure(conn.error());
  // $3 fills both balance_cents and initial_cents, so a new voucher starts at its full amount.
  SqlResult r = conn->run(
      "INSERT INTO vouchers (shop_id, code, balance_cents, initial_cents, created_at)"
      " VALUES ($1, $2, $3, $3, $4)",
      {shopId, plain, cents, now});
  if (!r.ok()) return failure(r.error);
  // The stored ten characters are shown as the first five, a dash, and the last five.
  return {plain.substr(0, 5) + "-" + plain.substr(5), ""};
}

// The code is normalised first, so a typed "abcde-fghij" finds the row stored without the dash.
std::optional<std::int64_t> voucherBalance(Database& db, const std::string& shopId,
                                           const std::string& code, std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r = conn->run("SELECT balance_cents FROM vouchers WHERE shop_id = $1 AND code = $2",
                          {shopId, normaliseVoucherCode(code)});
  *error = r.error;
  if (!r.ok() || r.rows.empty()) return std::nullopt;
  return r.rows[0].integer(0);
}

ShopResult changeKioskSetting(Database& db, const std::string& storeCode, const std::string& name,
                              const OrderedJson& value) {
  // A single setting is wrapped as a one-key object so it shares the validation and versioning
  // path.
  OrderedJson one = OrderedJson::object();
  one[name] = value;
  return changeKioskSettings(db, storeCode, one);
}

ShopResult changeKioskSettings(Database& db, const std::string& storeCode,
                               const OrderedJson& values) {
  if (!values.is_object() || values.empty()) return failure("no settings to change");
  // Every key is checked before the connection is leased, so one unknown name refuses the whole
  // change and nothing is written.
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string& name = it.key();
    if (std::none_of(std::begin(kSettingNames), std::end(kSettingNames),
                     [&](const char* known) { return name == known; })) {
      return failure("unknown setting: " + name);
    }
  }
  Database::Lease conn = db.lease();
  if (!conn) return failure(conn.error());
  // The version bump and the setting rows are written in one transaction; each early return below
  // happens before commit.
  Transaction tx(*conn);
  if (!tx.error().empty()) return failure(tx.error());
  // The new version is above both what the service sent before and what the kiosk has
  // applied, so the kiosk takes it.
  SqlResult bumped = conn->run(
      "UPDATE kiosks SET config_version = CASE WHEN config_version > reported_version"
      " THEN config_version ELSE reported_version END + 1 WHERE store_code = $1"
      " RETURNING config_version",
      {upper(storeCode)});
  if (!bumped.ok()) return failure(bumped.error);
  // No row means no kiosk has this store code.
  if (bumped.rows.empty()) return failure("Quiosque não encontrado.");
  std::int64_t version = bumped.rows[0].integer(0);
  for (auto it = values.begin(); it != values.end(); ++it) {
    // Each (store_code, name) keeps one row whose value and version are replaced. Settings not in
    // `values` keep their older version, so the kiosk is sent only what changed after its applied
    // version.
    SqlResult set = conn->run(
        "INSERT INTO kiosk_settings (store_code, name, value, version) VALUES ($1, $2, $3, $4)"
        " ON CONFLICT (store_code, name) DO UPDATE SET value = excluded.value,"
        " version = excluded.version",
        {upper(storeCode), it.key(), dumpJSON(it.value()), version});
    if (!set.ok()) return failure(set.error);
  }
  if (std::string e = tx.commit(); !e.empty()) return failure(e);
  // The new version is returned as text in ShopResult.value.
  return {std::to_string(version), ""};
}

std::optional<std::vector<OrderedJson>> shopJobs(Database& db, const std::string& shopId,
                                                 std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  // The join limits jobs to kiosks currently paired with the shop. The sort by received_at, then
  // printed_at, then job_id gives a stable oldest-first order.
  SqlResult r = conn->run(
      "SELECT jobs.store_code, jobs.job FROM jobs JOIN kiosks"
      " ON kiosks.store_code = jobs.store_code WHERE kiosks.shop_id = $1"
      " ORDER BY jobs.received_at, jobs.printed_at, jobs.job_id",
      {shopId});
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  std::vector<OrderedJson> jobs;
  for (const SqlRow& row : r.rows) {
    // A row whose stored JSON no longer parses is skipped rather than failing the whole list.
    std::optional<OrderedJson> job = parseJSON(row.text(1), true);
    if (!job) continue;
    (*job)["storeCode"] = row.text(0);
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

std::optional<std::pair<OrderedJson, std::int64_t>> reportedSettings(Database& db,
                                                                     const std::string& storeCode,
                                                                     std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r =
      conn->run("SELECT reported_config, reported_version FROM kiosks WHERE store_code = $1",
                {upper(storeCode)});
  *error = r.error;
  if (!r.ok() || r.rows.empty()) return std::nullopt;
  // A reported_config that does not parse becomes an empty object. An unknown store code gives
  // nullopt with an empty error.
  return std::make_pair(parseJSON(r.rows[0].text(0), true).value_or(OrderedJson::object()),
                        r.rows[0].integer(1));
}

}  // namespace tamsel::server
