// Prepaid vouchers, whose balances the vendor's dashboard keeps.
#pragma once

#include <optional>
#include <string>

#include "app.h"
#include "http_types.h"
#include "json_codec.h"

namespace tamsel {

struct VoucherAnswer {
  OrderedJson body;             // the dashboard's answer object when "ok" was true
  std::string error;            // otherwise the message for the customer
  bool outcomeUnknown = false;  // no answer, or not a JSON object: the dashboard may have acted
};

// Sends `request` ("action" and its fields) to the dashboard's voucher endpoint with the store
// code and sync secret added. Only a body with "ok": true succeeds, whatever the status.
VoucherAnswer voucherCall(App& app, OrderedJson request);

// Keeps the refund of voucher redemption `ref` in the state and sends it on a task of its own;
// it is sent again with every sync until the dashboard acknowledges it.
void refundVoucher(App& app, const std::string& ref);

// "/api/voucher/redeem": takes the print's price from the voucher and registers a paid payment;
// {"status": "approved", "id", "balanceCents"} or {"error"}.
http::Response apiVoucherRedeem(App& app, http::Request& req);

}  // namespace tamsel
