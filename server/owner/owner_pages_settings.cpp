/*
 * Renders and saves one kiosk's settings for a shop the owner holds. The kiosk is looked up by
 * store code within the shop, and the stored settings fill the form. A valid POST is compared with
 * the stored values and only changed keys are saved, then the browser is redirected with
 * aviso=igual or aviso=salvo so a reload does not post again. An invalid POST redraws the form
 * with what was typed and status 400, and a banner compares the server's config version with the
 * one the kiosk last reported.
 */
#include "owner_html.h"
#include "owner_pages.h"
#include "settings_form.h"
#include "shop_data.h"
#include "shops.h"

namespace tamsel::server {

http::Response settingsPage(Database& db, const OwnerRequest& who, const OwnedShop& shop,
                            const std::string& storeCode, bool post, const std::string& note) {
  std::string storage;
  std::optional<KioskView> kiosk = shopKiosk(db, shop.id, storeCode, &storage);
  // A non-empty storage string means the lookup failed; an empty optional without it means the
  // code is not a kiosk of this shop.
  if (!storage.empty()) return internalProblem(storage);
  if (!kiosk) return notFoundPage();
  OrderedJson shown = settingsShown(db, *kiosk, &storage);
  if (!storage.empty()) return internalProblem(storage);
  std::string action = "/lojas/" + shop.id + "/quiosques/" + kiosk->storeCode;
  std::string error;
  if (post) {
    SettingsForm wanted = readSettingsForm(who.form);
    if (wanted.error.empty()) {
      OrderedJson changed = changedSettings(wanted.values, shown);
      // Nothing differs from what is stored, so changeKioskSettings is not called.
      if (changed.empty()) return seeOther(action + "?aviso=igual");
      ShopResult saved = changeKioskSettings(db, kiosk->storeCode, changed);
      if (!saved.error.empty()) return internalProblem(saved.error);
      return seeOther(action + "?aviso=salvo");
    }
    error = wanted.error;
    // A rejected form shows the typed values, not the stored ones, next to the error.
    shown = wanted.values;
  }
  // Example: configVersion 5 with reportedVersion 4 gives the waiting notice naming both; equal
  // versions give the applied notice.
  std::string applied =
      kiosk->configVersion > kiosk->reportedVersion
          ? "<p class=\"aviso erro\" id=\"situacao-config\">Aguardando o quiosque: ele aplica a"
            " versão " +
                std::to_string(kiosk->configVersion) +
                " na próxima sincronização (está na versão " +
                std::to_string(kiosk->reportedVersion) + ").</p>"
          : "<p class=\"aviso ok\" id=\"situacao-config\">Aplicado pelo quiosque (versão " +
                std::to_string(kiosk->reportedVersion) + ").</p>";
  PageFrame frame{"Configurações de " + kiosk->name,
                  who.session.email,
                  who.session.csrf,
                  shop.id,
                  shop.name,
                  "quiosques"};
  std::string body = errorNote(error) + okNote(note) + applied +
                     "<p>Código da loja: <span class=\"codigo codigo-loja\">" +
                     esc(kiosk->storeCode) +
                     "</span>. Última sincronização: " + formatShopTime(kiosk->lastSyncMs) +
                     ".</p>" + settingsFormHtml(action, who.session.csrf, shown);
  return htmlAnswer(error.empty() ? 200 : 400, renderPage(frame, body));
}

}  // namespace tamsel::server
