// Voucher balances of the shops, taken by the kiosks' redemptions and given back by refunds.
// A redemption is named by the kiosk's reference: the same reference twice is one redemption,
// a refund happens at most once, only for a redemption of the asking kiosk, and a refund that
// comes before its redemption voids the reference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database.h"

namespace tamsel::server {

// The characters of voucher codes, as the kiosk's keypad offers them.
inline constexpr char kVoucherAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

struct VoucherRequest {
  std::string storeCode;
  std::string secret;
  std::string code;  // as typed: XXXXX-XXXXX (case and the dash do not matter)
  std::int64_t amountCents = 0;
  std::string ref;
};

struct VoucherOutcome {
  int status = 200;
  bool ok = false;
  std::string error;  // the customer's text when not ok
  std::optional<std::int64_t> balanceCents;
  std::string storageError;  // the cause of a 500, for the log
  bool unknownCode = false;  // the code named no voucher (counts as a failed guess)
};

// Returns the ten code characters of `typed` (upper case, dashes and spaces removed), or ""
// when they are not ten characters of the voucher alphabet.
std::string normaliseVoucherCode(const std::string& typed);

// Takes `amountCents` from the voucher in one transaction, or refuses with "Saldo
// insuficiente.", "Este voucher foi desativado." or "Voucher não encontrado.".
VoucherOutcome redeemVoucher(Database& db, const VoucherRequest& request, std::int64_t now);

// Gives back the redemption `ref` of this kiosk once. A reference not seen before is recorded
// void, so a redemption arriving later with it is refused ("Referência já usada.") without
// taking anything; a foreign or refunded reference changes nothing. All are answered ok.
VoucherOutcome refundVoucher(Database& db, const VoucherRequest& request, std::int64_t now);

}  // namespace tamsel::server
