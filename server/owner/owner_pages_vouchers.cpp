/*
 * Serves a shop's vouchers: the list with its creation form, creation itself, one voucher's
 * history with a disable button, printable cards, and disabling. Creation checks amount and
 * quantity, creates the vouchers one at a time and redirects to the list with their codes in the
 * criados query, which the list turns into a count and a link to print them. The list note and the
 * cards page both read comma-separated codes through splitCodes, which drops empty pieces and
 * stops at kMostVouchersAtOnce. Every voucher lookup passes the shop id along with the code.
 */
#include "owner_html.h"
#include "owner_pages.h"
#include "service_http.h"
#include "shop_data.h"
#include "shops.h"

namespace tamsel::server {
namespace {

// Upper bound used by the quantity check on creation and by splitCodes; it matches max="100" on
// the form input.
constexpr int kMostVouchersAtOnce = 100;

// Any non-zero disable time wins over the balance; otherwise a positive balance means active and
// zero or less means no balance left.
std::string voucherState(const VoucherView& v) {
  if (v.disabledMs) return "Desativado";
  return v.balanceCents > 0 ? "Ativo" : "Sem saldo";
}

// The card link uses the same codigos query that voucherCards reads, with just this one code.
std::string voucherRow(const VoucherView& v, const std::string& shopId) {
  std::string base = "/lojas/" + esc(shopId) + "/vouchers/";
  return "<tr data-voucher=\"" + esc(v.code) + "\"><td data-rotulo=\"Código\" class=\"codigo\">" +
         esc(v.code) + "</td><td data-rotulo=\"Valor\" class=\"num\">" +
         formatReais(v.initialCents) + "</td><td data-rotulo=\"Saldo\" class=\"num saldo\">" +
         formatReais(v.balanceCents) + "</td><td data-rotulo=\"Criado em\">" +
         formatShopTime(v.createdMs) + "</td><td data-rotulo=\"Situação\">" + voucherState(v) +
         "</td><td data-rotulo=\"Ações\"><a href=\"" + base + esc(v.code) +
         "\">Histórico<span class=\"visually-hidden\"> de " + esc(v.code) +
         "</span></a> · <a href=\"" + base + "cartoes?codigos=" + esc(v.code) +
         "\">Cartão<span class=\"visually-hidden\"> de " + esc(v.code) + "</span></a></td></tr>";
}

// Example: "A,,B," gives {"A","B"}, because the empty piece between the commas and the one after
// the last comma are skipped; "" gives an empty list.
std::vector<std::string> splitCodes(const std::string& list) {
  std::vector<std::string> codes;
  std::size_t start = 0;
  // When start equals list.size() the pass finds no comma, pushes nothing and moves start past the
  // end, which ends the loop.
  while (start <= list.size() && codes.size() < kMostVouchersAtOnce) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) codes.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return codes;
}

}  // namespace

http::Response vouchersPage(Database& db, const OwnerRequest& who, const OwnedShop& shop,
                            const http::Request& req, int status, const std::string& error) {
  std::string storage;
  std::optional<std::vector<VoucherView>> vouchers = shopVouchers(db, shop.id, &storage);
  if (!vouchers) return internalProblem(storage);
  PageFrame frame{"Vouchers", who.session.email, who.session.csrf, shop.id, shop.name, "vouchers"};
  // criados is set by the redirect from createVouchersForm; it is ignored while an error is shown
  // so a refused form does not repeat the success note.
  std::string made = req.query("criados").value_or("");
  std::string note;
  if (!made.empty() && error.empty()) {
    // The count is capped by splitCodes at kMostVouchersAtOnce, the same cap that limits one
    // creation; the print link passes the whole criados list on to the cards page.
    std::size_t count = splitCodes(made).size();
    note = "<p class=\"aviso ok\" role=\"status\">" +
           (count == 1 ? std::string("Voucher criado.")
                       : std::to_string(count) + " vouchers criados.") +
           " <a href=\"/lojas/" + esc(shop.id) + "/vouchers/cartoes?codigos=" + esc(made) +
           "\">Imprimir " + (count == 1 ? "o cartão" : "os cartões") + "</a></p>";
  }
  std::string rows;
  for (const VoucherView& v : *vouchers) rows += voucherRow(v, shop.id);
  // An empty list shows a paragraph instead of a table with no rows.
  std::string table =
      vouchers->empty()
          ? "<p class=\"cartao\">Nenhum voucher ainda.</p>"
          : "<table class=\"responsiva\" id=\"vouchers\"><caption class=\"visually-hidden\">"
            "Vouchers da loja</caption><thead><tr><th scope=\"col\">Código</th><th scope=\"col\""
            " class=\"num\">Valor</th><th scope=\"col\" class=\"num\">Saldo</th><th"
            " scope=\"col\">Criado em</th><th scope=\"col\">Situação</th><th scope=\"col\">"
            "Ações</th></tr></thead><tbody>" +
                rows + "</tbody></table>";
  std::string body =
      errorNote(error) + note +
      "<h2>Criar vouchers</h2><form class=\"campos cartao\""
      " method=\"post\" action=\"/lojas/" +
      esc(shop.id) + "/vouchers\">" + csrfField(who.session.csrf) +
      "<div><label for=\"valor\">Valor de cada voucher (R$)</label><input id=\"valor\""
      " name=\"valor\" type=\"text\" inputmode=\"decimal\" required></div><div><label"
      " for=\"quantidade\">Quantidade (1 a 100)</label><input id=\"quantidade\""
      " name=\"quantidade\" type=\"number\" min=\"1\" max=\"100\" value=\"1\" required>"
      "</div><div><button type=\"submit\">Criar</button></div></form><h2>Vouchers da loja</h2>" +
      table;
  return htmlAnswer(status, renderPage(frame, body));
}

http::Response createVouchersForm(Database& db, const OwnerRequest& who, const OwnedShop& shop,
                                  const http::Request& req) {
  // The amount in cents must be 1 to 1000000, that is R$ 0,01 to R$ 10.000,00; an amount that does
  // not parse gets the same message.
  std::optional<std::int64_t> cents = parseReais(formField(who.form, "valor"));
  if (!cents || *cents < 1 || *cents > 1000000) {
    return vouchersPage(db, who, shop, req, 400, "O valor vai de R$ 0,01 a R$ 10.000,00.");
  }
  std::string typedCount = formField(who.form, "quantidade");
  int count = 0;
  // Builds the number digit by digit but sets it to 1000 on any non-digit or once it passes 1000,
  // so it cannot overflow and stays at least 1000 from then on, failing the range check. Example:
  // "12a" goes 1, 12, then 1000; "99999" goes 9, 99, 999, 9999, then 1000; "007" gives 7.
  for (char c : typedCount)
    count = c >= '0' && c <= '9' && count <= 1000 ? count * 10 + (c - '0') : 1000;
  // The allowed range is 1 to kMostVouchersAtOnce; an empty field leaves count at 0.
  if (typedCount.empty() || count < 1 || count > kMostVouchersAtOnce) {
    return vouchersPage(db, who, shop, req, 400, "A quantidade vai de 1 a 100.");
  }
  std::string codes;
  for (int i = 0; i < count; ++i) {
    // Each voucher gets its own createVoucher call and timestamp; the code returned in made.value
    // is appended to a comma-separated list.
    ShopResult made = createVoucher(db, shop.id, *cents, "", nowMs());
    if (!made.error.empty()) return internalProblem(made.error);
    codes += (codes.empty() ? "" : ",") + made.value;
  }
  // Redirect after the POST; the codes travel in criados so the list can announce them and link to
  // their cards.
  return seeOther("/lojas/" + shop.id + "/vouchers?criados=" + codes);
}

http::Response voucherPage(Database& db, const OwnerRequest& who, const OwnedShop& shop,
                           const std::string& code, const http::Request& req) {
  std::string storage;
  // A non-empty storage string means failure; an empty optional without it means the code is not a
  // voucher of this shop.
  std::optional<VoucherView> voucher = shopVoucher(db, shop.id, code, &storage);
  if (!storage.empty()) return internalProblem(storage);
  if (!voucher) return notFoundPage();
  std::optional<std::vector<RedemptionView>> history = voucherHistory(db, shop.id, code, &storage);
  if (!history) return internalProblem(storage);
  std::string rows;
  for (const RedemptionView& r : *history) {
    std::string jobs;
    // A use may name several jobs; they are joined with ", ", and a use with none shows a dash.
    for (const std::string& id : r.jobIds) jobs += (jobs.empty() ? "" : ", ") + esc(id);
    // A refunded use is shown as a credit with "+", any other use as a debit with "-".
    rows += "<tr><td data-rotulo=\"Data\">" + formatShopTime(r.atMs) +
            "</td><td data-rotulo=\"Quiosque\">" + esc(r.kioskName) +
            "</td><td data-rotulo=\"Uso\">" +
            (r.refunded ? "Uso devolvido (impressão falhou)" : "Uso") +
            "</td><td data-rotulo=\"Valor\" class=\"num\">" + (r.refunded ? "+" : "-") +
            formatReais(r.amountCents) + "</td><td data-rotulo=\"Trabalho\" class=\"codigo\">" +
            (jobs.empty() ? "—" : jobs) + "</td></tr>";
  }
  std::string table =
      history->empty()
          ? "<p class=\"cartao\">Este voucher ainda não foi usado.</p>"
          : "<table class=\"responsiva\" id=\"historico\"><caption class=\"visually-hidden\">"
            "Usos do voucher</caption><thead><tr><th scope=\"col\">Data</th><th scope=\"col\">"
            "Quiosque</th><th scope=\"col\">Uso</th><th scope=\"col\" class=\"num\">Valor</th>"
            "<th scope=\"col\">Trabalho</th></tr></thead><tbody>" +
                rows + "</tbody></table>";
  std::string action = "/lojas/" + shop.id + "/vouchers/" + voucher->code;
  // A disabled voucher shows when it was disabled in place of the form. The form posts to
  // <action>/desativar with the session's CSRF token, which shop() routes to disableVoucherForm.
  std::string disable =
      voucher->disabledMs
          ? "<p>Desativado em " + formatShopTime(voucher->disabledMs) + ".</p>"
          : "<form method=\"post\" action=\"" + esc(action) + "/desativar\">" +
                csrfField(who.session.csrf) +
                "<button type=\"submit\" class=\"secundario\">Desativar voucher</button></form>";
  // aviso=desativado is set by the redirect at the end of disableVoucherForm.
  bool disabledNow = req.query("aviso").value_or("") == "desativado";
  PageFrame frame{"Voucher " + voucher->code,
                  who.session.email,
                  who.session.csrf,
                  shop.id,
                  shop.name,
                  "vouchers"};
  std::string body = okNote(disabledNow ? "Voucher desativado." : "") +
                     "<dl class=\"totais\"><div><dt>Saldo</dt><dd id=\"saldo\">" +
                     formatReais(voucher->balanceCents) +
                     "</dd></div><div><dt>Valor inicial</dt><dd>" +
                     formatReais(voucher->initialCents) + "</dd></div><div><dt>Situação</dt><dd>" +
                     voucherState(*voucher) +
                     "</dd></div></dl><div class=\"acoes\"><a class=\"botao\" href=\"/lojas/" +
                     esc(shop.id) + "/vouchers/cartoes?codigos=" + esc(voucher->code) +
                     "\">Imprimir cartão</a>" + disable + "</div><h2>Histórico</h2>" + table;
  return htmlAnswer(200, renderPage(frame, body));
}

http::Response voucherCards(Database& db, const OwnedShop& shop, const http::Request& req) {
  std::string cards;
  std::size_t count = 0;
  // Codes come from the codigos query, already split and capped by splitCodes.
  for (const std::string& code : splitCodes(req.query("codigos").value_or(""))) {
    std::string storage;
    std::optional<VoucherView> v = shopVoucher(db, shop.id, code, &storage);
    if (!storage.empty()) return internalProblem(storage);
    // Codes not found for this shop are skipped without a message.
    if (!v) continue;
    ++count;
    cards += "<article class=\"voucher\"><p>" + esc(shop.name) +
             "</p><p class=\"valor\">Voucher de impressão: " + formatReais(v->initialCents) +
             "</p><p class=\"codigo\">" + esc(v->code) +
             "</p><p>No quiosque, toque em Voucher na hora de pagar e digite este código.</p>"
             "</article>";
  }
  // When none of the codes matched, the answer is a 404 rather than an empty sheet.
  if (count == 0) return notFoundPage();
  // The frame carries only a title; the e-mail, CSRF token and shop fields are left empty.
  PageFrame frame{count == 1 ? "Cartão de voucher" : "Cartões de voucher", "", "", "", "", ""};
  std::string body =
      "<p class=\"nao-imprimir acoes\"><button type=\"button\" data-imprimir>"
      "Imprimir</button> <a href=\"/lojas/" +
      esc(shop.id) + "/vouchers\">Voltar aos vouchers</a></p><div class=\"cartoes\">" + cards +
      "</div>";
  return htmlAnswer(200, renderPage(frame, body));
}

http::Response disableVoucherForm(Database& db, const OwnedShop& shop, const std::string& code) {
  std::string storage;
  // Looking the voucher up first turns an unknown code into a 404 before disableVoucher is called.
  std::optional<VoucherView> v = shopVoucher(db, shop.id, code, &storage);
  if (!storage.empty()) return internalProblem(storage);
  if (!v) return notFoundPage();
  if (std::string e = disableVoucher(db, shop.id, code, nowMs()); !e.empty()) {
    return internalProblem(e);
  }
  // The redirect uses the stored code from the lookup and adds aviso=desativado, which voucherPage
  // shows as a notice.
  return seeOther("/lojas/" + shop.id + "/vouchers/" + v->code + "?aviso=desativado");
}

}  // namespace tamsel::server
