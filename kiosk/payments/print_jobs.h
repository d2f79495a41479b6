// Reports of finished prints, and the job queue the dashboard receives.
#pragma once

#include <memory>

#include "app.h"
#include "http_types.h"
#include "print_job.h"

namespace tamsel {

// The most jobs the queue keeps while the dashboard is out of reach; the oldest go first.
inline constexpr std::size_t kMaxQueuedJobs = 2000;

// Appends `job` to the queue (keeping the newest kMaxQueuedJobs) and starts a sync in the
// background; returns at once.
void recordJob(App& app, PrintJob job);

// Records `payment`, found paid after the screen had given up on it, as a print that did not
// happen (success false, with its amount, method and reference, for a refund by the shop), marks
// it paid and done, and logs it. Does nothing when it was already done.
void recordUnprintedPayment(App& app, const std::shared_ptr<Payment>& payment);

// Ends the payments left paid and not printed when a visit ends: a voucher's amount goes back
// to it, a PIX or card payment is recorded as a print that did not happen (for a refund by the
// shop). Each payment is settled once.
void settleUnprintedPayments(App& app);

// "/api/print/done": consumes the paid payment of a successful print, gives a voucher back
// after a failed one, and records the job. Always {"ok": true}.
http::Response apiPrintDone(App& app, http::Request& req);

}  // namespace tamsel
