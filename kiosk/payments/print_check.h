// The spooler's word on a print, asked by the screen after the browser's print call returns
// and before it reports the print.
#pragma once

#include "app.h"
#include "http_types.h"

namespace tamsel {

// "/api/print/check": body {"since": milliseconds since the Unix epoch when printing began}.
// Waits until the printer's spooler shows the print done or failed (at most about 35 s) and
// answers {"printed": true} or {"printed": false, "message": why}. Never fails otherwise.
http::Response apiPrintCheck(App& app, http::Request& req);

}  // namespace tamsel
