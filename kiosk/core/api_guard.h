// The checks that run before any handler of the local API.
#pragma once

#include "app.h"
#include "http_types.h"

namespace tamsel {

// The answer to a staff call while the admin window is closed (status 401).
inline constexpr char kAdminLockedMessage[] = "Configurações bloqueadas. Digite o PIN de novo.";

// Who may call a route of the local API.
enum class Access {
  Open,   // anyone on this computer (the page, static files, "/files/" with its own key check)
  Key,    // the kiosk screen: the X-Kiosk-Key header must hold the kiosk key
  Staff,  // the kiosk screen with the admin window open
};

// Returns `handler` behind the kiosk-key check (403 "forbidden") and, for Staff, the admin
// window (401 with the locked message).
http::Handler guard(App& app, Access access, http::Handler handler);

// Returns `handler` behind the Host check: only requests for 127.0.0.1 or localhost at the
// service port pass; any other Host, or none, gets 403 "forbidden". This stops web pages on
// other sites from reaching the API through DNS rebinding.
http::Handler checkHost(std::uint16_t port, http::Handler handler);

// Returns true when `given` equals `key`, comparing in time independent of where they differ.
bool keyMatches(const std::string& given, const std::string& key);

}  // namespace tamsel
