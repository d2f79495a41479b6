// The route table of the local API on 127.0.0.1.
#pragma once

#include <string>
#include <vector>

#include "api_guard.h"
#include "app.h"
#include "http_types.h"

namespace tamsel {

struct ApiRoute {
  std::string pattern;  // an exact path, or a subtree ending in "/"; "/" catches the rest
  Access access;
  http::Handler handler;
};

// Returns the kiosk's route table.
std::vector<ApiRoute> apiRoutes(App& app);

// Returns the request handler for `routes`: the Host check, then path cleaning and dispatch,
// then each route's guard and handler.
http::Handler buildApiHandler(App& app, std::vector<ApiRoute> routes);

}  // namespace tamsel
