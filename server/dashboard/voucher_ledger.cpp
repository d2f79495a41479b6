#include "voucher_ledger.h"

#include <cctype>

#include "kiosk_registry.h"
#include "report_bounds.h"

namespace tamsel::server {
namespace {

constexpr std::size_t kCodeChars = 10;
constexpr std::size_t kMaxRefChars = 100;

VoucherOutcome refused(int status, std::string message) {
  VoucherOutcome out;
  out.status = status;
  out.error = std::move(message);
  return out;
}

VoucherOutcome failed(std::string cause) {
  VoucherOutcome out = refused(500, "Serviço indisponível no momento. Tente de novo.");
  out.storageError = std::move(cause);
  return out;
}

VoucherOutcome approved(std::optional<std::int64_t> balance) {
  VoucherOutcome out;
  out.ok = true;
  out.balanceCents = balance;
  return out;
}

// Identifies the kiosk inside the open transaction; a refusal or failure is returned.
std::optional<VoucherOutcome> checkKiosk(SqlConnection& conn, const VoucherRequest& req,
                                         std::int64_t now, KnownKiosk* kiosk) {
  if (!isStoreCode(req.storeCode) || !isSyncSecret(req.secret)) {
    return refused(401, "Quiosque não autorizado.");
  }
  KioskIdentity who = identifyKiosk(conn, req.storeCode, req.secret, false, now);
  if (who.check == KioskCheck::failed) return failed(who.error);
  if (who.check != KioskCheck::known) return refused(401, "Quiosque não autorizado.");
  *kiosk = who.kiosk;
  return std::nullopt;
}

std::optional<std::int64_t> balanceOf(SqlConnection& conn, const std::string& shopId,
                                      const std::string& code, std::string* error) {
  SqlResult r = conn.run("SELECT balance_cents FROM vouchers WHERE shop_id = $1 AND code = $2",
                         {shopId, code});
  *error = r.error;
  if (!r.ok() || r.rows.empty()) return std::nullopt;
  return r.rows[0].integer(0);
}

// The answer to a reference that was redeemed (or voided) before: the same outcome again for
// this kiosk's redemption; a voided or foreign reference is refused.
VoucherOutcome repeatedRedemption(SqlConnection& conn, const VoucherRequest& req) {
  SqlResult r = conn.run(
      "SELECT store_code, shop_id, code, refunded FROM redemptions WHERE ref = $1", {req.ref});
  if (!r.ok()) return failed(r.error);
  if (r.rows.empty() || r.rows[0].text(0) != req.storeCode || r.rows[0].integer(3) != 0) {
    return refused(409, "Referência já usada.");
  }
  std::string error;
  std::optional<std::int64_t> balance =
      balanceOf(conn, r.rows[0].text(1), r.rows[0].text(2), &error);
  if (!error.empty()) return failed(error);
  return approved(balance);
}

// Marks this kiosk's redemption `ref` refunded. Returns its row (shop, code, amount) when it
// was not refunded before; no row for an unknown, foreign or refunded reference.
SqlResult undoRedemption(SqlConnection& conn, const VoucherRequest& req) {
  return conn.run(
      "UPDATE redemptions SET refunded = 1 WHERE ref = $1 AND store_code = $2 AND refunded = 0"
      " RETURNING shop_id, code, amount_cents",
      {req.ref, req.storeCode});
}

}  // namespace

std::string normaliseVoucherCode(const std::string& typed) {
  std::string code;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    code += char(std::toupper(static_cast<unsigned char>(c)));
  }
  if (code.size() != kCodeChars) return "";
  for (char c : code) {
    if (std::string_view(kVoucherAlphabet).find(c) == std::string_view::npos) return "";
  }
  return code;
}

VoucherOutcome redeemVoucher(Database& db, const VoucherRequest& req, std::int64_t now) {
  if (req.ref.empty() || req.ref.size() > kMaxRefChars) return refused(400, "Pedido inválido.");
  if (req.amountCents < 0 || req.amountCents > kMaxReportedCents) {
    return refused(400, "Valor inválido.");
  }
  Database::Lease conn = db.lease();
  if (!conn) return failed(conn.error());
  Transaction tx(*conn);
  if (!tx.error().empty()) return failed(tx.error());
  KnownKiosk kiosk;
  if (auto refusal = checkKiosk(*conn, req, now, &kiosk)) return *refusal;
  if (kiosk.shopId.empty())
    return refused(409, "Este quiosque ainda não está vinculado a uma loja.");
  std::string code = normaliseVoucherCode(req.code);
  if (code.empty()) {
    VoucherOutcome out = refused(404, "Voucher não encontrado.");
    out.unknownCode = true;
    return out;
  }
  // The reference first: a second request with it (even one running at the same time) finds
  // it taken and answers as the first did, without taking the amount again.
  SqlResult claimed = conn->run(
      "INSERT INTO redemptions (ref, store_code, shop_id, code, amount_cents, refunded,"
      " created_at) VALUES ($1, $2, $3, $4, $5, 0, $6) ON CONFLICT (ref) DO NOTHING",
      {req.ref, req.storeCode, kiosk.shopId, code, req.amountCents, now});
  if (!claimed.ok()) return failed(claimed.error);
  if (claimed.changed == 0) {
    VoucherOutcome again = repeatedRedemption(*conn, req);
    if (std::string e = tx.commit(); !e.empty()) return failed(e);
    return again;
  }
  SqlResult taken = conn->run(
      "UPDATE vouchers SET balance_cents = balance_cents - $3"
      " WHERE shop_id = $1 AND code = $2 AND balance_cents >= $3 AND disabled_at = 0"
      " RETURNING balance_cents",
      {kiosk.shopId, code, req.amountCents});
  if (!taken.ok()) return failed(taken.error);
  if (taken.rows.empty()) {
    // The transaction rolls back: the reference stays free.
    std::string error;
    std::optional<std::int64_t> balance = balanceOf(*conn, kiosk.shopId, code, &error);
    if (!error.empty()) return failed(error);
    SqlResult disabled =
        conn->run("SELECT 1 FROM vouchers WHERE shop_id = $1 AND code = $2 AND disabled_at <> 0",
                  {kiosk.shopId, code});
    if (!disabled.ok()) return failed(disabled.error);
    if (!disabled.rows.empty()) return refused(403, "Este voucher foi desativado.");
    if (balance) return refused(402, "Saldo insuficiente.");
    VoucherOutcome out = refused(404, "Voucher não encontrado.");
    out.unknownCode = true;
    return out;
  }
  if (std::string e = tx.commit(); !e.empty()) return failed(e);
  return approved(taken.rows[0].integer(0));
}

VoucherOutcome refundVoucher(Database& db, const VoucherRequest& req, std::int64_t now) {
  Database::Lease conn = db.lease();
  if (!conn) return failed(conn.error());
  Transaction tx(*conn);
  if (!tx.error().empty()) return failed(tx.error());
  KnownKiosk kiosk;
  if (auto refusal = checkKiosk(*conn, req, now, &kiosk)) return *refusal;
  SqlResult undone = undoRedemption(*conn, req);
  if (!undone.ok()) return failed(undone.error);
  if (undone.rows.empty() && !req.ref.empty() && req.ref.size() <= kMaxRefChars) {
    // A reference not seen yet: the kiosk gave up on a redemption that may still arrive. It is
    // recorded void (no code, nothing taken), so that redemption is refused when it comes.
    SqlResult voided = conn->run(
        "INSERT INTO redemptions (ref, store_code, shop_id, code, amount_cents, refunded,"
        " created_at) VALUES ($1, $2, $3, '', 0, 1, $4) ON CONFLICT (ref) DO NOTHING",
        {req.ref, req.storeCode, kiosk.shopId, now});
    if (!voided.ok()) return failed(voided.error);
    // A redemption committed meanwhile holds the reference: this statement sees it now.
    if (voided.changed == 0) undone = undoRedemption(*conn, req);
    if (!undone.ok()) return failed(undone.error);
  }
  if (undone.rows.empty()) {  // voided now, foreign, or refunded before
    if (std::string e = tx.commit(); !e.empty()) return failed(e);
    return approved(std::nullopt);
  }
  const SqlRow& r = undone.rows[0];
  SqlResult back = conn->run(
      "UPDATE vouchers SET balance_cents = balance_cents + $3 WHERE shop_id = $1 AND code = $2"
      " RETURNING balance_cents",
      {r.text(0), r.text(1), r.integer(2)});
  if (!back.ok()) return failed(back.error);
  if (std::string e = tx.commit(); !e.empty()) return failed(e);
  return approved(back.rows.empty() ? std::nullopt
                                    : std::optional<std::int64_t>(back.rows[0].integer(0)));
}

}  // namespace tamsel::server
