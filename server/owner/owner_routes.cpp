#include "owner_routes.h"

#include "crypto.h"
#include "encoding.h"
#include "jobs_chart.h"
#include "owner_html.h"
#include "service_http.h"
#include "settings_form.h"
#include "shop_data.h"
#include "shops.h"

namespace tamsel::server {
namespace {

constexpr char kSessionCookie[] = "tamsel_sessao";
constexpr char kFormCookie[] = "tamsel_form";
constexpr std::size_t kFormLimit = 65536;
constexpr char kTooMany[] = "Muitas tentativas. Aguarde alguns minutos e tente de novo.";
constexpr char kExpiredForm[] =
    "O formulário expirou ou não veio desta página. Recarregue a página e tente de novo.";

// Returns the value of cookie `name` in the request's Cookie headers, or "".
std::string cookieOf(const http::Request& req, std::string_view name) {
  for (const auto& [header, value] : req.headers) {
    if (!http::equalsIgnoreCase(header, "Cookie")) continue;
    std::size_t start = 0;
    while (start < value.size()) {
      std::size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string_view pair(value.data() + start, end - start);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
          pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
      start = end + 1;
    }
  }
  return "";
}

// Reads a urlencoded form body of at most kFormLimit bytes; nullopt when too long or broken.
std::optional<std::string> readForm(http::Request& req) {
  if (req.contentLength && *req.contentLength > kFormLimit) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    std::optional<std::size_t> got = req.readBody(buf, sizeof buf);
    if (!got) return std::nullopt;
    if (*got == 0) return text;
    text.append(buf, *got);
    if (text.size() > kFormLimit) return std::nullopt;
  }
}

std::string field(const std::string& form, std::string_view name) {
  return http::queryValue(form, name).value_or("");
}

bool tokensMatch(const std::string& sent, const std::string& expected) {
  return !expected.empty() && sent.size() == expected.size() &&
         crypto::equalConstantTime(sent, expected);
}

std::string newFormToken() {
  return base64Url(crypto::randomBytes(24));
}

http::Response messagePage(int status, const std::string& title, const std::string& text) {
  PageFrame frame;
  frame.title = title;
  return htmlAnswer(
      status,
      renderPage(frame, "<p>" + esc(text) + "</p><p><a href=\"/lojas\">Voltar ao painel</a></p>"));
}

http::Response notFoundPage() {
  return messagePage(404, "Página não encontrada",
                     "Esta página não existe ou não pertence à sua conta.");
}

http::Response internalProblem(const std::string& cause) {
  storageFailure(cause);  // writes the cause to the log
  return messagePage(500, "Serviço indisponível",
                     "Serviço indisponível no momento. Tente de novo.");
}

http::Response methodNotAllowed() {
  return messagePage(405, "Método não permitido", "Este endereço não aceita este pedido.");
}

// Splits "/lojas/<id>/rest" into the id and "rest" (without leading "/").
std::pair<std::string, std::string> splitShopPath(const std::string& path) {
  std::string tail = path.substr(std::string("/lojas/").size());
  std::size_t slash = tail.find('/');
  if (slash == std::string::npos) return {tail, ""};
  return {tail.substr(0, slash), tail.substr(slash + 1)};
}

std::string textField(const char* id, const char* label, const char* type, const std::string& value,
                      const char* autocomplete, bool required = true) {
  return std::string("<div><label for=\"") + id + "\">" + label + "</label><input id=\"" + id +
         "\" name=\"" + id + "\" type=\"" + type + "\" value=\"" + esc(value) +
         "\" autocomplete=\"" + autocomplete + "\"" + (required ? " required" : "") + "></div>";
}

std::string kioskCard(const KioskView& k, const std::string& shopId, std::int64_t now) {
  bool offline = looksOffline(k, now);
  std::string status = offline ? "<span class=\"selo off\">Sem contato há mais de 1 hora</span>"
                               : "<span class=\"selo on\">Conectado</span>";
  return "<article class=\"cartao quiosque\" data-quiosque=\"" + esc(k.storeCode) + "\"><h3>" +
         esc(k.name) + "</h3>" + status + "<dl><dt>Código da loja</dt><dd class=\"codigo\">" +
         esc(k.storeCode) + "</dd><dt>Última sincronização</dt><dd>" +
         formatShopTime(k.lastSyncMs) + "</dd><dt>Versão</dt><dd>" + esc(k.appVersion) +
         "</dd><dt>Sistema</dt><dd>" + esc(k.platform) +
         "</dd><dt>Pendentes na última sincronização</dt><dd>" + std::to_string(k.jobsReported) +
         "</dd></dl><p><a href=\"/lojas/" + esc(shopId) + "/quiosques/" + esc(k.storeCode) +
         "\">Configurações de " + esc(k.name) + "</a></p></article>";
}

bool isShopDay(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Reads the filter from the query; values outside their lists count as no filter.
JobFilter filterOf(const http::Request& req) {
  JobFilter f;
  f.storeCode = normaliseDashedCode(req.query("quiosque").value_or(""), 4);
  f.from = req.query("de").value_or("");
  f.to = req.query("ate").value_or("");
  if (!isShopDay(f.from)) f.from.clear();
  if (!isShopDay(f.to)) f.to.clear();
  f.method = req.query("forma").value_or("");
  if (f.method != "pix" && f.method != "card" && f.method != "voucher" && f.method != "gratis") {
    f.method.clear();
  }
  f.outcome = req.query("resultado").value_or("");
  if (f.outcome != "impresso" && f.outcome != "falhou" && f.outcome != "devolver") {
    f.outcome.clear();
  }
  return f;
}

std::string filterQuery(const JobFilter& f) {
  return "quiosque=" + http::percentEncode(f.storeCode) + "&de=" + http::percentEncode(f.from) +
         "&ate=" + http::percentEncode(f.to) + "&forma=" + http::percentEncode(f.method) +
         "&resultado=" + http::percentEncode(f.outcome);
}

std::string option(const std::string& value, const std::string& label, const std::string& chosen) {
  return "<option value=\"" + esc(value) + "\"" + (value == chosen ? " selected" : "") + ">" +
         esc(label) + "</option>";
}

std::string filterForm(const std::string& shopId, const JobFilter& f,
                       const std::vector<KioskView>& kiosks) {
  std::string kioskOptions = option("", "Todos", f.storeCode);
  for (const KioskView& k : kiosks) kioskOptions += option(k.storeCode, k.name, f.storeCode);
  return "<form class=\"filtros cartao\" method=\"get\" action=\"/lojas/" + esc(shopId) +
         "/trabalhos\"><div><label for=\"quiosque\">Quiosque</label><select id=\"quiosque\""
         " name=\"quiosque\">" +
         kioskOptions +
         "</select></div><div><label for=\"de\">De</label><input id=\"de\" name=\"de\""
         " type=\"date\" value=\"" +
         esc(f.from) +
         "\"></div><div><label for=\"ate\">Até</label><input id=\"ate\" name=\"ate\""
         " type=\"date\" value=\"" +
         esc(f.to) +
         "\"></div><div><label for=\"forma\">Pagamento</label><select id=\"forma\""
         " name=\"forma\">" +
         option("", "Todos", f.method) + option("pix", "PIX", f.method) +
         option("card", "Cartão", f.method) + option("voucher", "Voucher", f.method) +
         option("gratis", "Grátis", f.method) +
         "</select></div><div><label for=\"resultado\">Resultado</label><select"
         " id=\"resultado\" name=\"resultado\">" +
         option("", "Todos", f.outcome) + option("impresso", "Impresso", f.outcome) +
         option("falhou", "Não impresso", f.outcome) +
         option("devolver", "Devolver ao cliente", f.outcome) +
         "</select></div><div class=\"acoes\"><button type=\"submit\">Filtrar</button>"
         "<a class=\"botao secundario\" href=\"/lojas/" +
         esc(shopId) + "/trabalhos.csv?" + esc(filterQuery(f)) +
         "\" download>Exportar CSV</a></div></form>";
}

std::string methodText(const JobView& j) {
  if (j.amountCents <= 0) return "Grátis";
  if (j.method == "pix") return "PIX";
  if (j.method == "card") return "Cartão";
  if (j.method == "voucher") return "Voucher";
  return j.method.empty() ? "—" : j.method;
}

std::string jobRow(const JobView& j, const std::string& shopId, const std::string& csrf) {
  bool refund = needsRefund(j);
  std::string outcome;
  if (j.success) {
    outcome = "Impresso";
  } else if (!refund) {
    outcome = "Não impresso";
  } else {
    outcome =
        "<span class=\"selo dev\">Devolver ao cliente</span><br>Pagamento: <span"
        " class=\"codigo\">" +
        esc(j.paymentId) + "</span><br>";
    if (j.handledMs) {
      outcome += "Devolvido (marcado em " + formatShopTime(j.handledMs) + ")";
    } else {
      outcome += "<form method=\"post\" action=\"/lojas/" + esc(shopId) +
                 "/trabalhos/devolvido\">" + csrfField(csrf) +
                 "<input type=\"hidden\" name=\"quiosque\" value=\"" + esc(j.storeCode) +
                 "\"><input type=\"hidden\" name=\"trabalho\" value=\"" + esc(j.id) +
                 "\"><button type=\"submit\" class=\"secundario\">Marcar como devolvido</button>"
                 "</form>";
    }
  }
  return std::string("<tr") + (refund && !j.handledMs ? " class=\"devolver\"" : "") +
         " data-trabalho=\"" + esc(j.id) + "\"><td data-rotulo=\"Data\">" +
         formatShopTime(j.printedMs) + "</td><td data-rotulo=\"Quiosque\">" + esc(j.kioskName) +
         "</td><td data-rotulo=\"Páginas\" class=\"num\">" + std::to_string(j.pages) + " × " +
         std::to_string(j.copies) + " = " + std::to_string(j.totalPages) +
         "</td><td data-rotulo=\"Valor\" class=\"num\">" + formatReais(j.amountCents) +
         "</td><td data-rotulo=\"Pagamento\">" + methodText(j) +
         "</td><td data-rotulo=\"Resultado\">" + outcome + "</td></tr>";
}

std::string totalsBlock(const JobTotals& t) {
  return "<dl class=\"totais\"><div><dt>Trabalhos</dt><dd id=\"total-trabalhos\">" +
         std::to_string(t.jobs) +
         "</dd></div><div><dt>Páginas impressas</dt><dd id=\"total-paginas\">" +
         std::to_string(t.printedPages) +
         "</dd></div><div><dt>Receita</dt><dd id=\"total-receita\">" + formatReais(t.revenueCents) +
         "</dd></div><div><dt>A devolver</dt><dd"
         " id=\"total-devolver\">" +
         formatReais(t.refundCents) + " (" + std::to_string(t.refundJobs) + ")</dd></div></dl>";
}

constexpr std::size_t kJobsShown = 500;

constexpr int kMostVouchersAtOnce = 100;

std::string voucherState(const VoucherView& v) {
  if (v.disabledMs) return "Desativado";
  return v.balanceCents > 0 ? "Ativo" : "Sem saldo";
}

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

std::vector<std::string> splitCodes(const std::string& list) {
  std::vector<std::string> codes;
  std::size_t start = 0;
  while (start <= list.size() && codes.size() < kMostVouchersAtOnce) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) codes.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return codes;
}

}  // namespace

OwnerRoutes::OwnerRoutes(Database& db, OwnerOptions options)
    : db_(db),
      options_(options),
      signInByAddress_(options.signInFailuresPerAddress, options.window),
      signInByAccount_(options.signInFailuresPerAccount, options.window),
      signUps_(options.signUpsPerAddress, options.window),
      pairingFailures_(options.pairingFailuresPerAccount, options.window) {}

std::string OwnerRoutes::sessionCookie(const std::string& token, std::int64_t maxAgeSeconds) const {
  return std::string(kSessionCookie) + "=" + token +
         "; Path=/; Max-Age=" + std::to_string(maxAgeSeconds) + "; HttpOnly; SameSite=Lax" +
         (options_.secureCookies ? "; Secure" : "");
}

std::string OwnerRoutes::formCookie(const std::string& token) const {
  return std::string(kFormCookie) + "=" + token + "; Path=/; Max-Age=7200; HttpOnly;" +
         " SameSite=Strict" + (options_.secureCookies ? "; Secure" : "");
}

std::optional<OwnerRequest> OwnerRoutes::authorise(http::Request& req, http::Response* refusal) {
  std::string token = cookieOf(req, kSessionCookie);
  std::string error;
  std::optional<OwnerSession> session = sessionOf(db_, token, nowMs(), &error);
  if (!error.empty()) {
    *refusal = internalProblem(error);
    return std::nullopt;
  }
  if (!session) {
    *refusal = seeOther("/entrar");
    return std::nullopt;
  }
  OwnerRequest who{*session, token, ""};
  if (req.method == "GET" || req.method == "HEAD") return who;
  if (req.method != "POST") {
    *refusal = methodNotAllowed();
    return std::nullopt;
  }
  std::optional<std::string> form = readForm(req);
  if (!form) {
    *refusal = messagePage(413, "Pedido recusado", "Pedido grande demais ou interrompido.");
    return std::nullopt;
  }
  if (!tokensMatch(field(*form, "csrf"), session->csrf)) {
    *refusal = messagePage(403, "Pedido recusado", kExpiredForm);
    return std::nullopt;
  }
  who.form = std::move(*form);
  return who;
}

http::Response OwnerRoutes::home(http::Request& req) {
  if (req.path != "/") return notFoundPage();
  http::Response refusal;
  std::optional<OwnerRequest> who = authorise(req, &refusal);
  if (!who) return refusal;
  std::string storage;
  std::optional<std::vector<OwnedShop>> list = ownedShops(db_, who->session.accountId, &storage);
  if (!list) return internalProblem(storage);
  return seeOther(list->size() == 1 ? "/lojas/" + list->front().id : "/lojas");
}

http::Response OwnerRoutes::signInPage(int status, const std::string& email,
                                       const std::string& error, std::string formToken) {
  if (formToken.empty()) formToken = newFormToken();
  PageFrame frame;
  frame.title = "Entrar";
  std::string body =
      errorNote(error) + "<form class=\"campos cartao\" method=\"post\" action=\"/entrar\">" +
      csrfField(formToken) + textField("email", "E-mail", "email", email, "username") +
      textField("senha", "Senha", "password", "", "current-password") +
      "<div><button type=\"submit\">Entrar</button></div></form>"
      "<p>Ainda não tem conta? <a href=\"/cadastro\">Criar conta</a></p>";
  http::Response res = htmlAnswer(status, renderPage(frame, body));
  res.headers.emplace_back("Set-Cookie", formCookie(formToken));
  return res;
}

http::Response OwnerRoutes::signIn(http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") {
    std::string error;
    if (sessionOf(db_, cookieOf(req, kSessionCookie), nowMs(), &error)) return seeOther("/");
    return signInPage(200, "", "", "");
  }
  if (req.method != "POST") return methodNotAllowed();
  std::optional<std::string> form = readForm(req);
  if (!form) return messagePage(413, "Pedido recusado", "Pedido grande demais ou interrompido.");
  std::string email = field(*form, "email");
  if (!tokensMatch(field(*form, "csrf"), cookieOf(req, kFormCookie))) {
    return signInPage(403, email, kExpiredForm, "");
  }
  std::string byAddress = clientAddress(req, options_.trustProxy);
  std::string byAccount = normaliseEmail(email);
  if (byAccount.empty()) byAccount = "?";
  // The attempt takes its place as a failure before the check, so that attempts sent at the
  // same time cannot all pass the limit; a right password gives the place back.
  AccountResult checked;
  {
    Attempt fromAddress(signInByAddress_, byAddress);
    if (!fromAddress.taken()) return signInPage(429, email, kTooMany, "");
    Attempt forAccount(signInByAccount_, byAccount);
    if (!forAccount.taken()) return signInPage(429, email, kTooMany, "");
    checked = checkSignIn(db_, email, field(*form, "senha"));
    if (!checked.ok() && checked.storageError.empty() && !checked.busy) {
      fromAddress.failed();
      forAccount.failed();
    }
  }
  if (!checked.storageError.empty()) return internalProblem(checked.storageError);
  if (!checked.ok()) return signInPage(checked.busy ? 503 : 401, email, checked.error, "");
  AccountResult session = openSession(db_, checked.value, nowMs());
  if (!session.ok()) return internalProblem(session.storageError);
  http::Response res = seeOther("/");
  res.headers.emplace_back("Set-Cookie", sessionCookie(session.value, kSessionLifeMs / 1000));
  return res;
}

http::Response OwnerRoutes::signUpPage(int status, const std::string& email,
                                       const std::string& shopName, const std::string& error,
                                       std::string formToken) {
  if (formToken.empty()) formToken = newFormToken();
  PageFrame frame;
  frame.title = "Criar conta";
  std::string body =
      errorNote(error) + "<form class=\"campos cartao\" method=\"post\" action=\"/cadastro\">" +
      csrfField(formToken) + textField("email", "E-mail", "email", email, "username") +
      "<div><label for=\"senha\">Senha <span class=\"dica\">(pelo menos 8 caracteres)</span>"
      "</label><input id=\"senha\" name=\"senha\" type=\"password\" minlength=\"8\""
      " autocomplete=\"new-password\" required></div>" +
      textField("loja", "Nome da loja", "text", shopName, "organization", false) +
      "<div><button type=\"submit\">Criar conta</button></div></form>"
      "<p>Já tem conta? <a href=\"/entrar\">Entrar</a></p>";
  http::Response res = htmlAnswer(status, renderPage(frame, body));
  res.headers.emplace_back("Set-Cookie", formCookie(formToken));
  return res;
}

http::Response OwnerRoutes::signUp(http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return signUpPage(200, "", "", "", "");
  if (req.method != "POST") return methodNotAllowed();
  std::optional<std::string> form = readForm(req);
  if (!form) return messagePage(413, "Pedido recusado", "Pedido grande demais ou interrompido.");
  std::string email = field(*form, "email");
  std::string shopName = field(*form, "loja");
  if (!tokensMatch(field(*form, "csrf"), cookieOf(req, kFormCookie))) {
    return signUpPage(403, email, shopName, kExpiredForm, "");
  }
  if (!signUps_.take(clientAddress(req, options_.trustProxy))) {
    return signUpPage(429, email, shopName, kTooMany, "");
  }
  AccountResult made = createAccount(db_, email, field(*form, "senha"), shopName, nowMs());
  if (!made.storageError.empty()) return internalProblem(made.storageError);
  if (!made.ok()) return signUpPage(made.busy ? 503 : 400, email, shopName, made.error, "");
  AccountResult session = openSession(db_, made.value, nowMs());
  if (!session.ok()) return internalProblem(session.storageError);
  http::Response res = seeOther("/");
  res.headers.emplace_back("Set-Cookie", sessionCookie(session.value, kSessionLifeMs / 1000));
  return res;
}

http::Response OwnerRoutes::signOut(http::Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  http::Response refusal;
  std::optional<OwnerRequest> who = authorise(req, &refusal);
  if (!who) return refusal;
  if (std::string error = endSession(db_, who->sessionToken); !error.empty()) {
    return internalProblem(error);
  }
  http::Response res = seeOther("/entrar");
  res.headers.emplace_back("Set-Cookie", sessionCookie("", 0));
  return res;
}

http::Response OwnerRoutes::accountPage(const OwnerRequest& who, int status,
                                        const std::string& error, const std::string& note) {
  PageFrame frame{"Trocar senha", who.session.email, who.session.csrf, "", "", ""};
  std::string body =
      errorNote(error) + okNote(note) +
      "<form class=\"campos cartao\" method=\"post\" action=\"/conta\">" +
      csrfField(who.session.csrf) +
      textField("atual", "Senha atual", "password", "", "current-password") +
      "<div><label for=\"nova\">Nova senha <span class=\"dica\">(pelo menos 8 caracteres)</span>"
      "</label><input id=\"nova\" name=\"nova\" type=\"password\" minlength=\"8\""
      " autocomplete=\"new-password\" required></div>"
      "<div><button type=\"submit\">Trocar senha</button></div></form>";
  return htmlAnswer(status, renderPage(frame, body));
}

http::Response OwnerRoutes::account(http::Request& req) {
  http::Response refusal;
  std::optional<OwnerRequest> who = authorise(req, &refusal);
  if (!who) return refusal;
  if (req.method != "POST") {
    bool changed = req.query("aviso").value_or("") == "senha";
    return accountPage(*who, 200, "", changed ? "Senha trocada." : "");
  }
  std::string next = field(who->form, "nova");
  if (std::string problem = passwordProblem(next); !problem.empty()) {
    return accountPage(*who, 400, problem, "");
  }
  // A wrong current password is a wrong guess at the account's password, as at sign-in.
  AccountResult r;
  {
    Attempt fromAddress(signInByAddress_, clientAddress(req, options_.trustProxy));
    if (!fromAddress.taken()) return accountPage(*who, 429, kTooMany, "");
    Attempt forAccount(signInByAccount_, who->session.email);
    if (!forAccount.taken()) return accountPage(*who, 429, kTooMany, "");
    r = changePassword(db_, who->session.accountId, field(who->form, "atual"), next,
                       who->sessionToken);
    if (!r.ok() && r.storageError.empty() && !r.busy) {
      fromAddress.failed();
      forAccount.failed();
    }
  }
  if (!r.storageError.empty()) return internalProblem(r.storageError);
  if (!r.ok()) return accountPage(*who, r.busy ? 503 : 400, r.error, "");
  return seeOther("/conta?aviso=senha");
}

http::Response OwnerRoutes::shopsPage(const OwnerRequest& who, const std::string& error) {
  std::string storage;
  std::optional<std::vector<OwnedShop>> shops = ownedShops(db_, who.session.accountId, &storage);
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
  return htmlAnswer(error.empty() ? 200 : 400, renderPage(frame, body));
}

http::Response OwnerRoutes::shops(http::Request& req) {
  http::Response refusal;
  std::optional<OwnerRequest> who = authorise(req, &refusal);
  if (!who) return refusal;
  if (req.method == "POST") {
    AccountResult made =
        addOwnedShop(db_, who->session.accountId, field(who->form, "loja"), nowMs());
    if (!made.ok()) return internalProblem(made.storageError);
    return seeOther("/lojas/" + made.value);
  }
  return shopsPage(*who, "");
}

http::Response OwnerRoutes::kiosksPage(const OwnerRequest& who, const OwnedShop& shop, int status,
                                       const std::string& error, const std::string& note) {
  std::string storage;
  std::optional<std::vector<KioskView>> kiosks = shopKiosks(db_, shop.id, &storage);
  if (!kiosks) return internalProblem(storage);
  PageFrame frame{"Quiosques", who.session.email, who.session.csrf,
                  shop.id,     shop.name,         "quiosques"};
  std::int64_t now = nowMs();
  std::string list;
  for (const KioskView& k : *kiosks) list += kioskCard(k, shop.id, now);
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
  return htmlAnswer(status, renderPage(frame, body));
}

http::Response OwnerRoutes::pairKioskForm(const OwnerRequest& who, const OwnedShop& shop,
                                          const std::string& client) {
  // Each attempt takes its place before the check (see signIn); only a refused pairing keeps it.
  Attempt forAccount(pairingFailures_, "account:" + who.session.accountId);
  if (!forAccount.taken()) return kiosksPage(who, shop, 429, kTooMany, "");
  Attempt fromAddress(pairingFailures_, "addr:" + client);
  if (!fromAddress.taken()) return kiosksPage(who, shop, 429, kTooMany, "");
  std::string store = normaliseDashedCode(field(who.form, "loja"), 4);
  std::string pairing = normaliseDashedCode(field(who.form, "pareamento"), 3);
  if (store.empty()) {
    return kiosksPage(who, shop, 400, "O código da loja tem 8 letras e números (XXXX-XXXX).", "");
  }
  if (pairing.empty()) {
    return kiosksPage(who, shop, 400, "O código de pareamento tem 6 letras e números (XXX-XXX).",
                      "");
  }
  ShopResult paired = pairKiosk(db_, shop.id, store, pairing);
  if (!paired.error.empty()) {
    forAccount.failed();
    fromAddress.failed();
    return kiosksPage(who, shop, 400, paired.error, "");
  }
  return seeOther("/lojas/" + shop.id + "?aviso=pareado");
}

http::Response OwnerRoutes::jobsPage(const OwnerRequest& who, const OwnedShop& shop,
                                     const http::Request& req) {
  std::string storage;
  std::optional<std::vector<KioskView>> kiosks = shopKiosks(db_, shop.id, &storage);
  if (!kiosks) return internalProblem(storage);
  std::optional<std::vector<JobView>> all = shopJobList(db_, shop.id, &storage);
  if (!all) return internalProblem(storage);
  JobFilter filter = filterOf(req);
  JobFilter kioskOnly;
  kioskOnly.storeCode = filter.storeCode;
  std::vector<JobView> jobs = filterJobs(*all, filter);
  PageFrame frame{
      "Trabalhos e receita", who.session.email, who.session.csrf, shop.id, shop.name, "trabalhos"};
  std::string rows;
  for (std::size_t i = 0; i < jobs.size() && i < kJobsShown; ++i) {
    rows += jobRow(jobs[i], shop.id, who.session.csrf);
  }
  std::string table =
      jobs.empty()
          ? "<p class=\"cartao\">Nenhum trabalho neste filtro.</p>"
          : "<table class=\"responsiva\" id=\"trabalhos\"><caption class=\"visually-hidden\">"
            "Trabalhos, do mais recente ao mais antigo</caption><thead><tr><th scope=\"col\">"
            "Data</th><th scope=\"col\">Quiosque</th><th scope=\"col\" class=\"num\">Páginas"
            "</th><th scope=\"col\" class=\"num\">Valor</th><th scope=\"col\">Pagamento</th>"
            "<th scope=\"col\">Resultado</th></tr></thead><tbody>" +
                rows + "</tbody></table>";
  if (jobs.size() > kJobsShown) {
    table += "<p>Mostrando os " + std::to_string(kJobsShown) +
             " mais recentes; exporte o CSV para ver todos.</p>";
  }
  bool handled = req.query("aviso").value_or("") == "devolvido";
  std::string body = okNote(handled ? "Devolução marcada como feita." : "") +
                     filterForm(shop.id, filter, *kiosks) +
                     dailyChartHtml(dailyTotals(filterJobs(*all, kioskOnly), nowMs(), 30)) +
                     "<h2>Trabalhos</h2>" + totalsBlock(totalsOf(jobs)) + table;
  return htmlAnswer(200, renderPage(frame, body));
}

http::Response OwnerRoutes::jobsCsvAnswer(const OwnedShop& shop, const http::Request& req) {
  std::string storage;
  std::optional<std::vector<JobView>> all = shopJobList(db_, shop.id, &storage);
  if (!all) return internalProblem(storage);
  http::Response res;
  res.setHeader("Content-Type", "text/csv; charset=utf-8");
  res.setHeader("Content-Disposition", "attachment; filename=\"trabalhos.csv\"");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = jobsCsv(filterJobs(*all, filterOf(req)));
  return res;
}

http::Response OwnerRoutes::markHandledForm(const OwnerRequest& who, const OwnedShop& shop) {
  std::string storage;
  std::string refused = markJobHandled(db_, shop.id, who.session.accountId,
                                       normaliseDashedCode(field(who.form, "quiosque"), 4),
                                       field(who.form, "trabalho"), nowMs(), &storage);
  if (!storage.empty()) return internalProblem(storage);
  if (!refused.empty()) return notFoundPage();
  return seeOther("/lojas/" + shop.id + "/trabalhos?aviso=devolvido");
}

http::Response OwnerRoutes::settingsPage(const OwnerRequest& who, const OwnedShop& shop,
                                         const std::string& storeCode, bool post,
                                         const std::string& note) {
  std::string storage;
  std::optional<KioskView> kiosk = shopKiosk(db_, shop.id, storeCode, &storage);
  if (!storage.empty()) return internalProblem(storage);
  if (!kiosk) return notFoundPage();
  OrderedJson shown = settingsShown(db_, *kiosk, &storage);
  if (!storage.empty()) return internalProblem(storage);
  std::string action = "/lojas/" + shop.id + "/quiosques/" + kiosk->storeCode;
  std::string error;
  if (post) {
    SettingsForm wanted = readSettingsForm(who.form);
    if (wanted.error.empty()) {
      OrderedJson changed = changedSettings(wanted.values, shown);
      if (changed.empty()) return seeOther(action + "?aviso=igual");
      ShopResult saved = changeKioskSettings(db_, kiosk->storeCode, changed);
      if (!saved.error.empty()) return internalProblem(saved.error);
      return seeOther(action + "?aviso=salvo");
    }
    error = wanted.error;
    shown = wanted.values;
  }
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
                     "<p>Código da loja: <span class=\"codigo\">" + esc(kiosk->storeCode) +
                     "</span>. Última sincronização: " + formatShopTime(kiosk->lastSyncMs) +
                     ".</p>" + settingsFormHtml(action, who.session.csrf, shown);
  return htmlAnswer(error.empty() ? 200 : 400, renderPage(frame, body));
}

http::Response OwnerRoutes::vouchersPage(const OwnerRequest& who, const OwnedShop& shop,
                                         const http::Request& req, int status,
                                         const std::string& error) {
  std::string storage;
  std::optional<std::vector<VoucherView>> vouchers = shopVouchers(db_, shop.id, &storage);
  if (!vouchers) return internalProblem(storage);
  PageFrame frame{"Vouchers", who.session.email, who.session.csrf, shop.id, shop.name, "vouchers"};
  std::string made = req.query("criados").value_or("");
  std::string note;
  if (!made.empty() && error.empty()) {
    std::size_t count = splitCodes(made).size();
    note = "<p class=\"aviso ok\" role=\"status\">" +
           (count == 1 ? std::string("Voucher criado.")
                       : std::to_string(count) + " vouchers criados.") +
           " <a href=\"/lojas/" + esc(shop.id) + "/vouchers/cartoes?codigos=" + esc(made) +
           "\">Imprimir " + (count == 1 ? "o cartão" : "os cartões") + "</a></p>";
  }
  std::string rows;
  for (const VoucherView& v : *vouchers) rows += voucherRow(v, shop.id);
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

http::Response OwnerRoutes::createVouchersForm(const OwnerRequest& who, const OwnedShop& shop,
                                               const http::Request& req) {
  std::optional<std::int64_t> cents = parseReais(field(who.form, "valor"));
  if (!cents || *cents < 1 || *cents > 1000000) {
    return vouchersPage(who, shop, req, 400, "O valor vai de R$ 0,01 a R$ 10.000,00.");
  }
  std::string typedCount = field(who.form, "quantidade");
  int count = 0;
  for (char c : typedCount)
    count = c >= '0' && c <= '9' && count <= 1000 ? count * 10 + (c - '0') : 1000;
  if (typedCount.empty() || count < 1 || count > kMostVouchersAtOnce) {
    return vouchersPage(who, shop, req, 400, "A quantidade vai de 1 a 100.");
  }
  std::string codes;
  for (int i = 0; i < count; ++i) {
    ShopResult made = createVoucher(db_, shop.id, *cents, "", nowMs());
    if (!made.error.empty()) return internalProblem(made.error);
    codes += (codes.empty() ? "" : ",") + made.value;
  }
  return seeOther("/lojas/" + shop.id + "/vouchers?criados=" + codes);
}

http::Response OwnerRoutes::voucherPage(const OwnerRequest& who, const OwnedShop& shop,
                                        const std::string& code, const http::Request& req) {
  std::string storage;
  std::optional<VoucherView> voucher = shopVoucher(db_, shop.id, code, &storage);
  if (!storage.empty()) return internalProblem(storage);
  if (!voucher) return notFoundPage();
  std::optional<std::vector<RedemptionView>> history = voucherHistory(db_, shop.id, code, &storage);
  if (!history) return internalProblem(storage);
  std::string rows;
  for (const RedemptionView& r : *history) {
    std::string jobs;
    for (const std::string& id : r.jobIds) jobs += (jobs.empty() ? "" : ", ") + esc(id);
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
  std::string disable =
      voucher->disabledMs
          ? "<p>Desativado em " + formatShopTime(voucher->disabledMs) + ".</p>"
          : "<form method=\"post\" action=\"" + esc(action) + "/desativar\">" +
                csrfField(who.session.csrf) +
                "<button type=\"submit\" class=\"secundario\">Desativar voucher</button></form>";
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

http::Response OwnerRoutes::voucherCards(const OwnedShop& shop, const http::Request& req) {
  std::string cards;
  std::size_t count = 0;
  for (const std::string& code : splitCodes(req.query("codigos").value_or(""))) {
    std::string storage;
    std::optional<VoucherView> v = shopVoucher(db_, shop.id, code, &storage);
    if (!storage.empty()) return internalProblem(storage);
    if (!v) continue;
    ++count;
    cards += "<article class=\"voucher\"><p>" + esc(shop.name) +
             "</p><p class=\"valor\">Voucher de impressão: " + formatReais(v->initialCents) +
             "</p><p class=\"codigo\">" + esc(v->code) +
             "</p><p>No quiosque, toque em Voucher na hora de pagar e digite este código.</p>"
             "</article>";
  }
  if (count == 0) return notFoundPage();
  PageFrame frame{count == 1 ? "Cartão de voucher" : "Cartões de voucher", "", "", "", "", ""};
  std::string body =
      "<p class=\"nao-imprimir acoes\"><button type=\"button\" data-imprimir>"
      "Imprimir</button> <a href=\"/lojas/" +
      esc(shop.id) + "/vouchers\">Voltar aos vouchers</a></p><div class=\"cartoes\">" + cards +
      "</div>";
  return htmlAnswer(200, renderPage(frame, body));
}

http::Response OwnerRoutes::shop(http::Request& req) {
  http::Response refusal;
  std::optional<OwnerRequest> who = authorise(req, &refusal);
  if (!who) return refusal;
  auto [shopId, rest] = splitShopPath(req.path);
  std::string storage;
  std::optional<OwnedShop> shop = ownedShop(db_, who->session.accountId, shopId, &storage);
  if (!storage.empty()) return internalProblem(storage);
  if (!shop) return notFoundPage();
  bool post = req.method == "POST";
  if (rest.empty() && !post) {
    bool paired = req.query("aviso").value_or("") == "pareado";
    return kiosksPage(*who, *shop, 200, "", paired ? "Quiosque vinculado à loja." : "");
  }
  if (rest == "parear" && post) {
    return pairKioskForm(*who, *shop, clientAddress(req, options_.trustProxy));
  }
  if (rest == "trabalhos" && !post) return jobsPage(*who, *shop, req);
  if (rest == "trabalhos.csv" && !post) return jobsCsvAnswer(*shop, req);
  if (rest == "trabalhos/devolvido" && post) return markHandledForm(*who, *shop);
  if (rest == "vouchers") {
    return post ? createVouchersForm(*who, *shop, req) : vouchersPage(*who, *shop, req, 200, "");
  }
  if (rest == "vouchers/cartoes" && !post) return voucherCards(*shop, req);
  if (rest.rfind("vouchers/", 0) == 0) {
    std::string code = rest.substr(9);
    bool disabling = code.size() > 10 && code.substr(code.size() - 10) == "/desativar";
    if (disabling && post) {
      code = code.substr(0, code.size() - 10);
      std::optional<VoucherView> v = shopVoucher(db_, shop->id, code, &storage);
      if (!storage.empty()) return internalProblem(storage);
      if (!v) return notFoundPage();
      if (std::string e = disableVoucher(db_, shop->id, code, nowMs()); !e.empty()) {
        return internalProblem(e);
      }
      return seeOther("/lojas/" + shop->id + "/vouchers/" + v->code + "?aviso=desativado");
    }
    if (!post && !disabling) return voucherPage(*who, *shop, code, req);
    return notFoundPage();
  }
  if (rest.rfind("quiosques/", 0) == 0) {
    std::string storeCode = normaliseDashedCode(rest.substr(10), 4);
    std::string aviso = req.query("aviso").value_or("");
    std::string note = aviso == "salvo" ? "Configurações salvas. O quiosque as recebe na próxima"
                                          " sincronização."
                       : aviso == "igual" ? "Nada mudou."
                                          : "";
    return settingsPage(*who, *shop, storeCode, post, post ? "" : note);
  }
  return notFoundPage();
}

http::Response OwnerRoutes::stylesheet(http::Request&) {
  http::Response res;
  res.setHeader("Content-Type", "text/css; charset=utf-8");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = kOwnerCss;
  return res;
}

http::Response OwnerRoutes::script(http::Request&) {
  http::Response res;
  res.setHeader("Content-Type", "text/javascript; charset=utf-8");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = kOwnerJs;
  return res;
}

}  // namespace tamsel::server
