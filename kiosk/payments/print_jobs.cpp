#include "print_jobs.h"

#include "api_json.h"
#include "civil_time.h"
#include "cloud.h"
#include "ids.h"
#include "log.h"
#include "payments.h"
#include "report_limits.h"
#include "vouchers.h"

#include <algorithm>
#include <vector>

namespace tamsel {
namespace {

struct PrintReport {
  bool success = false;
  std::int64_t items = 0;
  std::int64_t pages = 0;
  std::optional<std::int64_t> colorPages;  // of `pages`; a screen that does not tell: all
  std::int64_t copies = 0;
  std::string paymentId;
};

// What a report consumed: the payment's fields for the job, or nothing.
struct Consumed {
  std::string ref;
  std::string method;
  std::int64_t cents = 0;
};

std::optional<Consumed> consume(App& app, const std::shared_ptr<Payment>& p, bool success) {
  std::lock_guard<std::mutex> lock(app.mu);
  if (!p || !p->paid || p->done || !success) return std::nullopt;
  p->done = true;
  return Consumed{p->ref, p->method, p->cents};
}

// Returns the paid payment that a failed print leaves open for another try, or nothing.
std::optional<Consumed> attemptedWith(App& app, const std::shared_ptr<Payment>& p, bool success) {
  std::lock_guard<std::mutex> lock(app.mu);
  if (!p || !p->paid || p->done || success) return std::nullopt;
  return Consumed{p->ref, p->method, 0};
}

// Closes a paid voucher payment that no print consumed. Returns true when it did: only then
// is the credit given back, so repeated failed reports refund it once.
bool takeBackVoucher(App& app, const std::shared_ptr<Payment>& p) {
  std::lock_guard<std::mutex> lock(app.mu);
  if (!p || p->method != "voucher" || !p->paid || p->done) return false;
  p->done = true;
  return true;
}

PrintJob buildJob(App& app, const PrintReport& r, const std::optional<Consumed>& paid) {
  PrintJob job;
  job.ID = newUUID();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(app.now().time_since_epoch());
  job.PrintedAt = formatUtcMillis(ms.count());
  // Reported counts are kept as they come within the dashboard's bounds and cut to them
  // beyond: a job it refused would hold back every later job of the queue.
  job.Items = std::clamp<std::int64_t>(r.items, 0, kMaxReportedCount);
  job.Pages = std::clamp<std::int64_t>(r.pages, 0, kMaxReportedCount);
  job.Copies = std::clamp<std::int64_t>(r.copies, 0, kMaxReportedCount);
  job.TotalPages = job.Pages * job.Copies;  // fits: both are bounded
  job.ColorPages =
      std::clamp<std::int64_t>(r.colorPages.value_or(job.Pages), 0, job.Pages) * job.Copies;
  job.GrayPages = job.TotalPages - job.ColorPages;
  if (paid) {
    job.AmountCents = paid->cents;
    job.PaymentMethod = paid->method;
    job.PaymentID = paid->ref;
    job.PaidWithPix = paid->method == "pix";
    if (job.PaidWithPix) job.PixPaymentID = paid->ref;
  }
  job.Success = r.success;
  return job;
}

// Returns the job of a print that failed with `attempted` paid and not consumed: it names the
// payment and holds no amount, since a later print may still consume the payment.
PrintJob buildAttemptJob(App& app, const PrintReport& r, const Consumed& attempted) {
  PrintJob job = buildJob(app, r, std::nullopt);
  job.PaymentMethod = attempted.method;
  job.PaymentID = attempted.ref;
  return job;
}

}  // namespace

void recordJob(App& app, PrintJob job) {
  app.store.Update([&job](State& s) {
    s.Queue.push_back(std::move(job));
    if (s.Queue.size() > kMaxQueuedJobs) {
      s.Queue.erase(s.Queue.begin(), s.Queue.end() - kMaxQueuedJobs);
    }
  });
  startSync(app);
}

namespace {

// Records `p` as paid, done and not printed unless it was done; returns whether it recorded it.
bool recordNotPrinted(App& app, const std::shared_ptr<Payment>& p) {
  {
    std::lock_guard<std::mutex> lock(app.mu);
    if (p->done) return false;
    p->paid = true;
    p->done = true;
  }
  PrintReport r;
  r.pages = p->pages;
  r.colorPages = p->colorPages;
  r.copies = p->copies;
  recordJob(app, buildJob(app, r, Consumed{p->ref, p->method, p->cents}));
  return true;
}

}  // namespace

void recordUnprintedPayment(App& app, const std::shared_ptr<Payment>& p) {
  if (recordNotPrinted(app, p)) {
    logLine("pagamento " + p->method + " " + p->ref +
            " aprovado depois que a tela desistiu dele; nada foi impresso");
  }
}

void settleUnprintedPayments(App& app) {
  std::vector<std::shared_ptr<Payment>> left;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    for (const auto& [ref, p] : app.payments) {
      if (p->paid && !p->done) left.push_back(p);
    }
  }
  for (const std::shared_ptr<Payment>& p : left) {
    if (p->method == "voucher") {
      if (takeBackVoucher(app, p)) refundVoucher(app, p->ref);
    } else if (recordNotPrinted(app, p)) {
      logLine("pagamento " + p->method + " " + p->ref +
              " recebido e a visita terminou sem imprimir");
    }
  }
}

http::Response apiPrintDone(App& app, http::Request& req) {
  PrintReport r;
  readJSON(req, JsonFields()
                    .boolean("Success", &r.success)
                    .integer("Items", &r.items)
                    .integer("Pages", &r.pages)
                    .optionalInteger("ColorPages", &r.colorPages)
                    .integer("Copies", &r.copies)
                    .text("PaymentID", &r.paymentId));
  std::shared_ptr<Payment> p = paymentByRef(app, r.paymentId);
  std::optional<Consumed> paid = consume(app, p, r.success);
  std::optional<Consumed> attempted = attemptedWith(app, p, r.success);
  if (!r.success && takeBackVoucher(app, p)) refundVoucher(app, p->ref);
  recordJob(app, attempted ? buildAttemptJob(app, r, *attempted) : buildJob(app, r, paid));
  return writeJSON(200, SortedJson{{"ok", true}});
}

}  // namespace tamsel
