#include "server_routes.h"

#include "service_http.h"

namespace tamsel::server {

std::vector<http::Route> serviceRoutes(RelayRoutes& relay, DashboardRoutes& dashboard,
                                       OwnerRoutes& owner, ServiceStatus& status) {
  return {
      {"/health", [&status](http::Request& r) { return status.health(r); }},
      {"/metrics", [&status](http::Request& r) { return status.metrics(r); }},
      {"/api/relay/session", [&relay](http::Request& r) { return relay.openSession(r); }},
      {"/api/relay/session/", [&relay](http::Request& r) { return relay.sessionRequest(r); }},
      {"/r/", [&relay](http::Request& r) { return relay.phoneRequest(r); }},
      {"/api/kiosk/sync", [&dashboard](http::Request& r) { return dashboard.sync(r); }},
      {"/api/kiosk/voucher", [&dashboard](http::Request& r) { return dashboard.voucher(r); }},
      {"/painel/", [&dashboard](http::Request& r) { return dashboard.kioskPage(r); }},
      {"/entrar", [&owner](http::Request& r) { return owner.signIn(r); }},
      {"/cadastro", [&owner](http::Request& r) { return owner.signUp(r); }},
      {"/sair", [&owner](http::Request& r) { return owner.signOut(r); }},
      {"/conta", [&owner](http::Request& r) { return owner.account(r); }},
      {"/lojas", [&owner](http::Request& r) { return owner.shops(r); }},
      {"/lojas/", [&owner](http::Request& r) { return owner.shop(r); }},
      {"/painel.css", [&owner](http::Request& r) { return owner.stylesheet(r); }},
      {"/painel.js", [&owner](http::Request& r) { return owner.script(r); }},
      {"/",
       [&owner](http::Request& r) {
         if (r.path == "/") return owner.home(r);
         return errorAnswer(404, "Não encontrado.");
       }},
  };
}

}  // namespace tamsel::server
