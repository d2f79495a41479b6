// Where the vendor's web service (dashboard and relay) is reached.
#pragma once

#include <string>

namespace tamsel {

// Returns the dashboard base URL: TAMSEL_SERVER as read at the first call (start-up), used
// unchanged, else the built-in address.
std::string dashboardBase();

// Test-only: makes dashboardBase() return `url` from now on, so a test can point the kiosk at
// a fake dashboard after TAMSEL_SERVER was read; "" restores the normal address.
void setDashboardBaseForTests(std::string url);

// Returns the relay base URL, read anew on every call: TAMSEL_RELAY_URL without trailing
// "/", else the built-in address.
std::string relayBase();

}  // namespace tamsel
