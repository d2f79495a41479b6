/*
 * Builds the kiosk's local HTTP API from a list of routes, each a URL pattern, an access level and
 * a handler bound to the shared App. `apiRoutes` lists the routes and `buildApiHandler` turns them
 * into one handler: each route's handler goes through `guard` with its access level, the router
 * dispatches among them, and `checkHost` wraps the whole router.
 */
#include "api_routes.h"

#include <memory>

#include "http_router.h"
#include "items.h"
#include "kiosk_state.h"
#include "payments.h"
#include "print_jobs.h"
#include "vouchers.h"
#include "static_files.h"
#include "upload_session.h"

namespace tamsel {

// Every lambda holds a reference to `app`, so the App must outlive the routes and any handler
// built from them.
std::vector<ApiRoute> apiRoutes(App& app) {
  auto& a = app;
  return {
      {"/", Access::Open, [&a](http::Request& r) { return serveUi(a, r); }},
      {"/files/", Access::Open, [&a](http::Request& r) { return serveItemFile(a, r); }},
      {"/api/wifi-qr", Access::Key, [&a](http::Request&) { return apiWifiQr(a); }},
      {"/api/upload/open", Access::Key, [&a](http::Request&) { return apiUploadOpen(a); }},
      {"/api/upload/close", Access::Key, [&a](http::Request&) { return apiUploadClose(a); }},
      {"/api/local/add", Access::Key, [&a](http::Request& r) { return apiLocalAdd(a, r); }},
      {"/api/items", Access::Key, [&a](http::Request&) { return apiItems(a); }},
      {"/api/items/remove", Access::Key, [&a](http::Request& r) { return apiItemsRemove(a, r); }},
      {"/api/reset", Access::Key, [&a](http::Request&) { return apiReset(a); }},
      {"/api/state", Access::Key, [&a](http::Request&) { return apiState(a); }},
      {"/api/methods", Access::Key, [&a](http::Request&) { return apiMethods(a); }},
      {"/api/checkout", Access::Key, [&a](http::Request& r) { return apiCheckout(a, r); }},
      {"/api/pay/status", Access::Key, [&a](http::Request& r) { return apiPayStatus(a, r); }},
      {"/api/pay/cancel", Access::Key, [&a](http::Request& r) { return apiPayCancel(a, r); }},
      {"/api/print/done", Access::Key, [&a](http::Request& r) { return apiPrintDone(a, r); }},
      {"/api/voucher/redeem", Access::Key, [&a](http::Request& r) { return apiVoucherRedeem(a, r); }},
  };
}

http::Handler buildApiHandler(App& app, std::vector<ApiRoute> routes) {
  std::vector<http::Route> table;
  for (ApiRoute& r : routes) {
    // The handler is moved out of the route, so `routes` must not be used after this loop.
    table.push_back({r.pattern, guard(app, r.access, std::move(r.handler))});
  }
  // Shared ownership lets each copy of the returned handler reach one router.
  auto router = std::make_shared<http::Router>(std::move(table));
  // `checkHost` is the outermost layer, so it sees each request before any route or guard does.
  return checkHost(app.port, [router](http::Request& req) { return router->dispatch(req); });
}

}  // namespace tamsel
