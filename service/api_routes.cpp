#include "api_routes.h"

#include <memory>

#include "http_router.h"
#include "static_files.h"

namespace tamsel {

std::vector<ApiRoute> apiRoutes(App& app) {
  auto& a = app;
  return {
      {"/", Access::Open, [&a](http::Request& r) { return serveUi(a, r); }},
  };
}

http::Handler buildApiHandler(App& app, std::vector<ApiRoute> routes) {
  std::vector<http::Route> table;
  for (ApiRoute& r : routes) {
    table.push_back({r.pattern, guard(app, r.access, std::move(r.handler))});
  }
  auto router = std::make_shared<http::Router>(std::move(table));
  return checkHost(app.port, [router](http::Request& req) { return router->dispatch(req); });
}

}  // namespace tamsel
