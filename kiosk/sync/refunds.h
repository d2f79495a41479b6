// Voucher requests to the dashboard, and the refunds it has not acknowledged yet: kept in the
// state and sent again until it answers "ok": true.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app.h"
#include "json_codec.h"

namespace tamsel {

// What one voucher request brought back.
struct VoucherReply {
  bool answered = false;            // false: no answer at all (network, refused, time limit)
  std::optional<OrderedJson> body;  // the answer when it was one JSON object within 64 KiB
};

// Posts `request` ("action" and its fields) with "storeCode" and "secret" added to the
// dashboard's voucher endpoint, waiting at most voucherTimeout(). Never throws.
VoucherReply postVoucherRequest(App& app, OrderedJson request);

// Returns true when the answer of `reply` holds "ok": true (the status is not consulted).
bool voucherAccepted(const VoucherReply& reply);

// Returns the time limit of one voucher request (15 seconds unless a test changed it).
std::chrono::milliseconds voucherTimeout();

// Test-only: sets the time limit of voucher requests.
void setVoucherTimeoutForTests(std::chrono::milliseconds limit);

// Keeps the refund of redemption `ref` in the state (once, however often it is asked).
void queueRefund(App& app, const std::string& ref);

// Sends the kept refunds, oldest first, and forgets each one the dashboard acknowledges. Stops
// at the first that gets no answer (the dashboard is out of reach). One delivery runs at a
// time; a second caller waits for it. Blocks up to voucherTimeout() per refund.
void deliverRefunds(App& app);

}  // namespace tamsel
