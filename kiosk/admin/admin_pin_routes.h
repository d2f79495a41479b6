// Routes of the staff PIN and the admin window: set the PIN, unlock, lock.
#pragma once

#include "app.h"
#include "http_types.h"

namespace tamsel {

// "/api/admin/pin": stores a new PIN from `pin` and `confirm` and opens the admin window;
// 401 when a PIN exists and the window is closed, 200 {"error"} for a refused PIN.
http::Response apiSetPin(App& app, http::Request& req);

// "/api/admin/unlock": opens the admin window for the right `pin`; 200 {"error"} when no PIN
// is set or the check refuses it.
http::Response apiUnlock(App& app, http::Request& req);

// "/api/admin/lock": closes the admin window; always {"ok": true}.
http::Response apiLock(App& app);

}  // namespace tamsel
