// PIX charges through the Mercado Pago payments API: create one, read its status, cancel it.
// The registry of open payments lives with checkout; this client keeps no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "mercado_pago.h"

namespace tamsel {

// A charge just created: its Mercado Pago id and PIX copy-and-paste code, or the message.
struct PixCharge {
  std::int64_t id = 0;    // > 0 on success
  std::string copyPaste;  // the PIX code to show as a QR code and as text
  std::string error;      // "" on success, else the finished message
  // Returns true when there is no error.
  bool ok() const { return error.empty(); }
};

// Creates a charge of `cents` that Mercado Pago lets expire 30 minutes from now, under a fresh
// idempotency key. Errors: those of mpSend, or kMpUnexpected when the answer lacks a positive
// "id" or the "point_of_interaction.transaction_data.qr_code" text.
PixCharge pixCreate(const std::string& token, std::int64_t cents, const std::string& description,
                    const std::string& payerEmail);

// Returns the payment's "status" text ("" when the answer has none), or mpSend's error.
MpText pixStatus(const std::string& token, std::int64_t chargeId);

// How long Mercado Pago keeps a charge payable: the expiry every charge is created with.
inline constexpr std::chrono::seconds kPixChargeLifetime{1800};

// Asks Mercado Pago to cancel the charge. Returns true when it confirmed the cancel (2xx);
// false when it refused or gave no answer (the charge may still be payable).
bool pixCancel(const std::string& token, std::int64_t chargeId);

// Returns the kiosk status of a payment status: "approved"; "failed" for "rejected",
// "cancelled", "refunded" and "charged_back"; "pending" for anything else, "" included.
std::string pixKioskStatus(const std::string& paymentStatus);

// Returns `instant` as local date and time at `utcOffsetSeconds` from UTC, with milliseconds
// (truncated) and a numeric offset: "2025-03-07T11:35:09.120-03:00" (UTC gives "+00:00").
std::string isoLocalTime(std::chrono::system_clock::time_point instant, int utcOffsetSeconds);

// Returns the offset from UTC, in seconds, of this computer's local time at instant `t`.
int localUtcOffset(std::time_t t);

}  // namespace tamsel
