// "/api/state": the kiosk screen's view of the service.
#pragma once

#include "app.h"
#include "http_types.h"

namespace tamsel {

// Returns {"pinSet", "pixReady", "settings", "version"} for the screen; never fails.
http::Response apiState(App& app);

}  // namespace tamsel
