// "/api/state": the kiosk screen's view of the service.
#pragma once

#include "app.h"
#include "http_types.h"

namespace tamsel {

// Returns {"pinSet", "pixReady", "printerReady", "settings", "version"} for the screen;
// never fails. "printerReady" is false only while the printer is known unable to print.
http::Response apiState(App& app);

}  // namespace tamsel
