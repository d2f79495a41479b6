/*
 * Builds the local API: apiRoutes lists each path with its Access level and a handler bound to the
 * one App, and buildApiHandler turns that list into a single handler. A request first meets the
 * Host check. The router then picks the route, and the route's guard checks the kiosk key and, for
 * Staff routes, the admin window. Only then does the handler run.
 */
#include "api_routes.h"

#include <memory>

#include "admin_console.h"
#include "admin_pin_routes.h"
#include "http_router.h"
#include "items.h"
#include "kiosk_state.h"
#include "payments.h"
#include "print_check.h"
#include "print_jobs.h"
#include "vouchers.h"
#include "static_files.h"
#include "upload_session.h"

namespace tamsel {
namespace {

// "/api/reset": settles what the ending visit paid for and did not print, then clears it.
http::Response resetVisit(App& app) {
  // Settling must come before apiReset, because after the reset the visit being settled is gone.
  settleUnprintedPayments(app);
  return apiReset(app);
}

}  // namespace

std::vector<ApiRoute> apiRoutes(App& app) {
  // Every lambda captures App by reference, so App must outlive the handler built from this table.
  auto& a = app;
  // The PIN, unlock and lock routes use Key rather than Staff because they must work while the
  // admin window is closed; apiSetPin checks the window itself once a PIN exists. "/" is the
  // catch-all for the page.
  return {
      {"/", Access::Open, [&a](http::Request& r) { return serveUi(a, r); }},
      {"/files/", Access::Open, [&a](http::Request& r) { return serveItemFile(a, r); }},
      {"/api/wifi-qr", Access::Key, [&a](http::Request&) { return apiWifiQr(a); }},
      {"/api/upload/open", Access::Key, [&a](http::Request&) { return apiUploadOpen(a); }},
      {"/api/upload/close", Access::Key, [&a](http::Request&) { return apiUploadClose(a); }},
      {"/api/local/add", Access::Key, [&a](http::Request& r) { return apiLocalAdd(a, r); }},
      {"/api/items", Access::Key, [&a](http::Request&) { return apiItems(a); }},
      {"/api/items/remove", Access::Key, [&a](http::Request& r) { return apiItemsRemove(a, r); }},
      {"/api/reset", Access::Key, [&a](http::Request&) { return resetVisit(a); }},
      {"/api/state", Access::Key, [&a](http::Request&) { return apiState(a); }},
      {"/api/methods", Access::Key, [&a](http::Request&) { return apiMethods(a); }},
      {"/api/checkout", Access::Key, [&a](http::Request& r) { return apiCheckout(a, r); }},
      {"/api/pay/status", Access::Key, [&a](http::Request& r) { return apiPayStatus(a, r); }},
      {"/api/pay/cancel", Access::Key, [&a](http::Request& r) { return apiPayCancel(a, r); }},
      {"/api/print/done", Access::Key, [&a](http::Request& r) { return apiPrintDone(a, r); }},
      {"/api/print/check", Access::Key, [&a](http::Request& r) { return apiPrintCheck(a, r); }},
      {"/api/admin/pin", Access::Key, [&a](http::Request& r) { return apiSetPin(a, r); }},
      {"/api/admin/unlock", Access::Key, [&a](http::Request& r) { return apiUnlock(a, r); }},
      {"/api/admin/lock", Access::Key, [&a](http::Request&) { return apiLock(a); }},
      {"/api/voucher/redeem", Access::Key, [&a](http::Request& r) { return apiVoucherRedeem(a, r); }},
      {"/api/admin/info", Access::Staff, [&a](http::Request&) { return apiAdminInfo(a); }},
      {"/api/admin/settings", Access::Staff, [&a](http::Request& r) { return apiAdminSettings(a, r); }},
      {"/api/admin/token", Access::Staff, [&a](http::Request& r) { return apiAdminToken(a, r); }},
      {"/api/admin/test-mp", Access::Staff, [&a](http::Request&) { return apiAdminTestMp(a); }},
      {"/api/admin/sync", Access::Staff, [&a](http::Request&) { return apiAdminSync(a); }},
      {"/api/admin/printer", Access::Staff, [&a](http::Request& r) { return apiAdminPrinter(a, r); }},
      {"/api/admin/autostart", Access::Staff, [&a](http::Request& r) { return apiAdminAutostart(a, r); }},
      {"/api/admin/point/list", Access::Staff, [&a](http::Request&) { return apiAdminPointList(a); }},
      {"/api/admin/point/set", Access::Staff, [&a](http::Request& r) { return apiAdminPointSet(a, r); }},
      {"/api/admin/quit", Access::Staff, [&a](http::Request&) { return apiAdminQuit(a); }},
  };
}

http::Handler buildApiHandler(App& app, std::vector<ApiRoute> routes) {
  std::vector<http::Route> table;
  for (ApiRoute& r : routes) {
    // Handlers are moved out of routes, which is taken by value, so the caller's list is left as
    // it was.
    table.push_back({r.pattern, guard(app, r.access, std::move(r.handler))});
  }
  // Held by shared_ptr so that the lambda stays copyable, as http::Handler (a std::function)
  // requires, while every copy dispatches through one router.
  auto router = std::make_shared<http::Router>(std::move(table));
  // The Host check wraps the router, so a wrong Host gets 403 before any path matching or key
  // check.
  return checkHost(app.port, [router](http::Request& req) { return router->dispatch(req); });
}

}  // namespace tamsel
