#include "api_routes.h"

#include <memory>

#include "http_router.h"
#include "items.h"
#include "static_files.h"

namespace tamsel {

std::vector<ApiRoute> apiRoutes(App& app) {
  auto& a = app;
  return {
      {"/", Access::Open, [&a](http::Request& r) { return serveUi(a, r); }},
      {"/files/", Access::Open, [&a](http::Request& r) { return serveItemFile(a, r); }},
      {"/api/local/add", Access::Key, [&a](http::Request& r) { return apiLocalAdd(a, r); }},
      {"/api/items", Access::Key, [&a](http::Request&) { return apiItems(a); }},
      {"/api/items/remove", Access::Key, [&a](http::Request& r) { return apiItemsRemove(a, r); }},
      {"/api/reset", Access::Key, [&a](http::Request&) { return apiReset(a); }},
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
