// The vendor service's route table: one line per route.
#pragma once

#include <vector>

#include "dashboard_routes.h"
#include "http_router.h"
#include "owner_routes.h"
#include "relay_routes.h"
#include "release_routes.h"
#include "service_status.h"

namespace tamsel::server {

// Returns every route of the service.
std::vector<http::Route> serviceRoutes(RelayRoutes& relay, ReleaseRoutes& releases,
                                       DashboardRoutes& dashboard, OwnerRoutes& owner,
                                       ServiceStatus& status);

}  // namespace tamsel::server
