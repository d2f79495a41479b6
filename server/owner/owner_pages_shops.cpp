/*
 * Builds the owner's shop list page and one shop's kiosk page. The list links each owned shop and
 * ends with a form that posts a new shop name to /lojas. The kiosk page draws one card per kiosk,
 * with a connection badge, sync details and a settings link, followed by a form that posts a store
 * code and a pairing code to /lojas/<id>/parear. A failed shop or kiosk lookup becomes an
 * internal-problem answer instead of a page.
 */
#include "owner_html.h"
#include "owner_pages.h"
#include "service_http.h"
#include "shop_data.h"

namespace tamsel::server {
namespace {

std::string kioskCard(const KioskView& k, const std::string& shopId, std::int64_t now) {
  // The badge depends only on looksOffline with the clock value passed in by the caller.
  bool offline = looksOffline(k, now);
  std::string status = offline ? "<span class=\"selo off\">Sem contato há mais de 1 hora</span>"
                               : "<span class=\"selo on\">Conectado</span>";
  return "<article class=\"cartao quiosque\" data-quiosque=\"" + esc(k.storeCode) + "\"><h2>" +
         esc(k.name) + "</h2>" + status +
         "<dl><dt>Código da loja</dt><dd class=\"codigo codigo-loja\">" + esc(k.storeCode) +
         "</dd><dt>Última sincronização</dt><dd>" + formatShopTime(k.lastSyncMs) +
         "</dd><dt>Versão</dt><dd>" + esc(k.appVersion) + "</dd><dt>Sistema</dt><dd>" +
         esc(k.platform) + "</dd><dt>Pendentes na última sincronização</dt><dd>" +
         std::to_string(k.jobsReported) + "</dd></dl><p><a href=\"/lojas/" + esc(shopId) +
         "/quiosques/" + esc(k.storeCode) + "\">Configurações de " + esc(k.name) +
         "</a></p></article>";
}

}  // namespace

http::Response shopsPage(Database& db, const OwnerRequest& who, const std::string& error) {
  std::string storage;
  std::optional<std::vector<OwnedShop>> shops = ownedShops(db, who.session.accountId, &storage);
  // An empty optional is treated as a storage failure; an owner with no shops still gets the page
  // with an empty list.
  if (!shops) return internalProblem(storage);
  PageFrame frame{"Minhas lojas", who.session.email, who.session.csrf, "", "", ""};
  std::string list = "<ul class=\"cartao\">";
  for (const OwnedShop& s : *shops) {
    list += "<li><a href=\"/lojas/" + esc(s.id) + "\">" + esc(s.name) + "</a></li>";
  }
  list += "</ul>";
  std::string body = errorNote(error) + list +
                     "<h2>Nova loja</h2><form class=\"campos cartao\" method=\"post\""
                     " action=\"/lojas\">" +
                     csrfField(who.session.csrf) +
                     textField("loja", "Nome da loja", "text", "", "organization") +
                     "<div><button type=\"submit\">Criar loja</button></div></form>";
  // Status is 400 whenever an error message is shown, so a refused new-shop form is not answered
  // with 200.
  return htmlAnswer(error.empty() ? 200 : 400, renderPage(frame, body));
}

http::Response kiosksPage(Database& db, const OwnerRequest& who, const OwnedShop& shop, int status,
                          const std::string& error, const std::string& note) {
  std::string storage;
  std::optional<std::vector<KioskView>> kiosks = shopKiosks(db, shop.id, &storage);
  if (!kiosks) return internalProblem(storage);
  PageFrame frame{"Quiosques", who.session.email, who.session.csrf,
                  shop.id,     shop.name,         "quiosques"};
  // Read once, so every card on the page is judged against the same instant.
  std::int64_t now = nowMs();
  std::string list;
  for (const KioskView& k : *kiosks) list += kioskCard(k, shop.id, now);
  // The card loop produced nothing, so a hint paragraph takes the list's place.
  if (kiosks->empty()) list = "<p class=\"cartao\">Nenhum quiosque vinculado ainda.</p>";
  std::string body =
      errorNote(error) + okNote(note) + "<div class=\"lista-quiosques\">" + list + "</div>" +
      "<h2>Vincular um quiosque</h2><form class=\"campos cartao\" method=\"post\" "
      "action=\"/lojas/" +
      esc(shop.id) + "/parear\">" + csrfField(who.session.csrf) +
      "<p class=\"dica\">Na tela de configurações do quiosque, em “Painel online”, aparecem o"
      " código da loja e o código de pareamento.</p>" +
      textField("loja", "Código da loja (XXXX-XXXX)", "text", "", "off") +
      textField("pareamento", "Código de pareamento (XXX-XXX)", "text", "", "off") +
      "<div><button type=\"submit\">Vincular quiosque</button></div></form>";
  // Status comes from the caller: 200 for a plain view, or the refusal status of a pairing
  // attempt.
  return htmlAnswer(status, renderPage(frame, body));
}

}  // namespace tamsel::server
