/*
 * Sends voucher requests to the dashboard and keeps refunds in the stored state until the
 * dashboard acknowledges them. queueRefund adds a redemption reference to State::PendingRefunds
 * once. deliverRefunds posts each kept reference through postVoucherRequest and removes the ones
 * that voucherAccepted approves. Every store change goes through app.store.Update, and deliveries
 * for all Apps share one process-wide mutex.
 */
#include "refunds.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "http_client.h"
#include "store_codes.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

constexpr char kVoucherPath[] = "/api/kiosk/voucher";
constexpr std::uint64_t kVoucherAnswerLimit = 65536;

// Kept as milliseconds in an atomic, so a test may change it while sync threads read it.
std::atomic<std::int64_t> voucherTimeoutMs{15000};

// Deliveries of every App are serialised: the same refund is never in flight twice.
std::mutex deliveryMu;

}  // namespace

VoucherReply postVoucherRequest(App& app, OrderedJson request) {
  State s = app.store.Read();
  // storeCode and secret are written after the caller's fields, so a request field with either
  // name is overwritten.
  request["storeCode"] = storeCode(app.store.storeID());
  request["secret"] = s.SyncSecret;
  http::ClientRequest call;
  call.method = "POST";
  call.url = dashboardBase() + kVoucherPath;
  call.headers = {{"Content-Type", "application/json"}};
  call.body = dumpJSON(request);
  call.timeout = voucherTimeout();
  call.maxBody = kVoucherAnswerLimit;
  http::ClientResponse res = http::send(call);
  VoucherReply reply;
  reply.answered = res.answered;
  // An answer that is cut off or otherwise incomplete counts as answered but has no body, so
  // voucherAccepted gives false and deliverRefunds keeps the refund.
  if (!res.answered || !res.bodyComplete) return reply;
  std::optional<OrderedJson> body = parseJSON(res.body, false);
  if (body && body->is_object()) reply.body = std::move(body);
  return reply;
}

bool voucherAccepted(const VoucherReply& reply) {
  if (!reply.body) return false;
  auto ok = reply.body->find("ok");
  // A missing, non-boolean or false "ok" counts as refused; for example "ok": "true" and "ok": 1
  // are both refused.
  return ok != reply.body->end() && ok->is_boolean() && ok->get<bool>();
}

std::chrono::milliseconds voucherTimeout() {
  return std::chrono::milliseconds(voucherTimeoutMs.load());
}

void setVoucherTimeoutForTests(std::chrono::milliseconds limit) {
  voucherTimeoutMs.store(limit.count());
}

void queueRefund(App& app, const std::string& ref) {
  app.store.Update([&ref](State& s) {
    if (std::find(s.PendingRefunds.begin(), s.PendingRefunds.end(), ref) ==
        s.PendingRefunds.end()) {
      s.PendingRefunds.push_back(ref);
    }
  });
}

void deliverRefunds(App& app) {
  std::lock_guard<std::mutex> one(deliveryMu);
  for (const std::string& ref : app.store.Read().PendingRefunds) {
    VoucherReply reply = postVoucherRequest(app, OrderedJson{{"action", "refund"}, {"ref", ref}});
    if (!reply.answered) return;            // out of reach: the next sync tries again
    if (!voucherAccepted(reply)) continue;  // refused this time: kept for the next sync
    app.store.Update([&ref](State& s) {
      s.PendingRefunds.erase(std::remove(s.PendingRefunds.begin(), s.PendingRefunds.end(), ref),
                             s.PendingRefunds.end());
    });
  }
}

}  // namespace tamsel
