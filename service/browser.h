// The kiosk browser: full screen, silent printing, restarted whenever it closes.
#pragma once

#include <string>

#include "app.h"

namespace tamsel {

// Keeps a kiosk browser showing `url` until the service quits; run on a task of its own.
void runBrowser(App& app, const std::string& url);

}  // namespace tamsel
