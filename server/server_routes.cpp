/*
 * Builds the service's route table, pairing each path with a lambda that forwards the request to
 * one of the route objects. The objects are captured by reference, so they must outlive the
 * returned routes and any router built from them. Entries ending in "/" sit beside exact paths.
 * The final "/" entry answers only the home page itself.
 */
#include "server_routes.h"

#include "phone_pages.h"
#include "service_http.h"

namespace tamsel::server {
namespace {

// The product's icon, for every page's tab (the phone pages embed it with the rest of ui/).
http::Response icon() {
  // Serves the embedded icon with a day of public caching (86400 s), and with nosniff so browsers
  // keep to the declared SVG type.
  http::Response res;
  res.setHeader("Content-Type", "image/svg+xml");
  res.setHeader("Cache-Control", "public, max-age=86400");
  res.setHeader("X-Content-Type-Options", "nosniff");
  // If the embedded file is missing, the body is empty rather than an error, and the same headers
  // are still sent.
  res.body = findEmbeddedFile("icon.svg").value_or("");
  return res;
}

}  // namespace

std::vector<http::Route> serviceRoutes(RelayRoutes& relay, ReleaseRoutes& releases,
                                       DashboardRoutes& dashboard, OwnerRoutes& owner,
                                       ServiceStatus& status) {
  // Each lambda holds only the one route object it forwards to; both favicon paths share the same
  // icon builder.
  return {
      {"/health", [&status](http::Request& r) { return status.health(r); }},
      {"/metrics", [&status](http::Request& r) { return status.metrics(r); }},
      {"/api/relay/session", [&relay](http::Request& r) { return relay.openSession(r); }},
      {"/api/relay/session/", [&relay](http::Request& r) { return relay.sessionRequest(r); }},
      {"/r/", [&relay](http::Request& r) { return relay.phoneRequest(r); }},
      {"/api/kiosk/sync", [&dashboard](http::Request& r) { return dashboard.sync(r); }},
      {"/api/kiosk/voucher", [&dashboard](http::Request& r) { return dashboard.voucher(r); }},
      {kReleasePathPrefix, [&releases](http::Request& r) { return releases.download(r); }},
      {"/api/kiosk/convert",
       [&dashboard](http::Request& r) { return dashboard.convertDocument(r); }},
      {"/painel/", [&dashboard](http::Request& r) { return dashboard.kioskPage(r); }},
      {"/entrar", [&owner](http::Request& r) { return owner.signIn(r); }},
      {"/cadastro", [&owner](http::Request& r) { return owner.signUp(r); }},
      {"/sair", [&owner](http::Request& r) { return owner.signOut(r); }},
      {"/conta", [&owner](http::Request& r) { return owner.account(r); }},
      {"/lojas", [&owner](http::Request& r) { return owner.shops(r); }},
      {"/lojas/", [&owner](http::Request& r) { return owner.shop(r); }},
      {"/painel.css", [&owner](http::Request& r) { return owner.stylesheet(r); }},
      {"/painel.js", [&owner](http::Request& r) { return owner.script(r); }},
      {"/favicon.svg", [](http::Request&) { return icon(); }},
      {"/favicon.ico", [](http::Request&) { return icon(); }},
      {"/",
       [&owner](http::Request& r) {
         // Checks the exact path, so any other path handed to this entry gets the 404 page instead
         // of the home page.
         if (r.path == "/") return owner.home(r);
         return errorAnswer(404, "Não encontrado.");
       }},
  };
}

}  // namespace tamsel::server
