/*
 * Serves a shop's job list, its CSV export and the form that marks a refund as done. The query
 * string becomes a JobFilter, which drives the totals, one page of rows and the export link. The
 * 30-day chart follows only the filter's kiosk. jobsPage reads kiosks, totals, the page of jobs,
 * daily totals and the undated summary in that order, and returns the 500 page at the first
 * storage failure. filterQuery turns the filter back into a query string, so the CSV link and the
 * page links keep the same filter.
 */
#include <algorithm>
#include <cstdio>
#include <memory>

#include "jobs_chart.h"
#include "owner_html.h"
#include "owner_pages.h"
#include "service_http.h"
#include "shop_data.h"

namespace tamsel::server {
namespace {

// Checks the shape only: four digits, a dash, two digits, a dash, two digits. It does not check
// that the month or day exists.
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
  // A date that does not have the day shape means no bound on that side.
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

// Always writes all five keys, even empty ones, each percent-encoded. Callers escape the result
// again for the href attribute, which turns & into &amp;.
std::string filterQuery(const JobFilter& f) {
  return "quiosque=" + http::percentEncode(f.storeCode) + "&de=" + http::percentEncode(f.from) +
         "&ate=" + http::percentEncode(f.to) + "&forma=" + http::percentEncode(f.method) +
         "&resultado=" + http::percentEncode(f.outcome);
}

std::string option(const std::string& value, const std::string& label, const std::string& chosen) {
  return "<option value=\"" + esc(value) + "\"" + (value == chosen ? " selected" : "") + ">" +
         esc(label) + "</option>";
}

// The form uses GET, so the filter lives in the URL. The export link carries the same query, so
// the CSV matches what the list shows.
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

// An amount of zero or less shows "Grátis", except for an unprinted attempt, which keeps its
// method. An unknown method is escaped. An empty one shows a dash.
std::string methodText(const JobView& j) {
  if (j.amountCents <= 0 && !isUnprintedAttempt(j)) return "Grátis";
  if (j.method == "pix") return "PIX";
  if (j.method == "card") return "Cartão";
  if (j.method == "voucher") return "Voucher";
  return j.method.empty() ? "—" : esc(j.method);
}

std::string paymentLine(const JobView& j) {
  return "Pagamento: <span class=\"codigo\">" + esc(j.paymentId) + "</span>";
}

// The refund's state: still to do (with the button that marks it done) or done.
std::string refundCell(const JobView& j, const std::string& shopId, const std::string& csrf) {
  // A nonzero handledMs means the refund is done. The form posts the kiosk code and job id as
  // "quiosque" and "trabalho", which markHandledForm reads.
  if (j.handledMs) {
    return "<span class=\"selo on\">Devolvido em " + formatShopTime(j.handledMs) + "</span><br>" +
           paymentLine(j);
  }
  return "<span class=\"selo dev\">Devolver ao cliente</span><br>" + paymentLine(j) +
         "<br><form method=\"post\" action=\"/lojas/" + esc(shopId) + "/trabalhos/devolvido\">" +
         csrfField(csrf) + "<input type=\"hidden\" name=\"quiosque\" value=\"" + esc(j.storeCode) +
         "\"><input type=\"hidden\" name=\"trabalho\" value=\"" + esc(j.id) +
         "\"><button type=\"submit\" class=\"secundario\">Marcar como devolvido</button></form>";
}

// Returns the colour split of a job's printed pages: "4 coloridas, 2 P&B".
std::string colourText(const JobView& j) {
  // Uses the singular only for exactly one colour page. "P&amp;B" is already escaped markup.
  return std::to_string(j.colorPages) + (j.colorPages == 1 ? " colorida, " : " coloridas, ") +
         std::to_string(j.grayPages) + " P&amp;B";
}

// The outcome is chosen in order: printed, then unprinted attempt, then failed with no refund due,
// then the refund cell. The data-rotulo attributes label cells in the narrow layout.
std::string jobRow(const JobView& j, const std::string& shopId, const std::string& csrf) {
  bool refund = needsRefund(j);
  bool attempt = isUnprintedAttempt(j);
  std::string outcome;
  if (j.success) {
    outcome = "Impresso";
  } else if (attempt) {
    outcome = "<span class=\"selo tentativa\">Tentativa não impressa</span>";
  } else if (!refund) {
    outcome = "Não impresso";
  } else {
    outcome = refundCell(j, shopId, csrf);
  }
  // An attempt shows under its payment: the money is in the payment's own row.
  std::string payment = methodText(j) + (attempt ? "<br>" + paymentLine(j) : "");
  // An attempt's amount shows a dash, since the money belongs to the payment's own row.
  std::string amount = attempt ? "—" : formatReais(j.amountCents);
  // A row stays highlighted as "devolver" only while its refund is pending. After it is handled
  // the row has no class.
  std::string rowClass = refund && !j.handledMs ? "devolver" : attempt ? "tentativa" : "";
  return std::string("<tr") + (rowClass.empty() ? "" : " class=\"" + rowClass + "\"") +
         " data-trabalho=\"" + esc(j.id) + "\"><td data-rotulo=\"Data\">" +
         formatShopTime(j.printedMs) + "</td><td data-rotulo=\"Quiosque\">" + esc(j.kioskName) +
         "</td><td data-rotulo=\"Páginas\" class=\"num\">" + std::to_string(j.pages) + " × " +
         std::to_string(j.copies) + " = " + std::to_string(j.totalPages) +
         "</td><td data-rotulo=\"Cores\" class=\"cores\">" + colourText(j) +
         "</td><td data-rotulo=\"Valor\" class=\"num\">" + amount +
         "</td><td data-rotulo=\"Pagamento\">" + payment + "</td><td data-rotulo=\"Resultado\">" +
         outcome + "</td></tr>";
}

// Colour pages are derived as printed minus gray: 120 printed with 80 gray shows 40. The note is
// added when summarised jobs exist, because they count in the totals but never appear as rows.
std::string totalsBlock(const JobTotals& t) {
  return "<dl class=\"totais\"><div><dt>Trabalhos</dt><dd id=\"total-trabalhos\">" +
         std::to_string(t.jobs) +
         "</dd></div><div><dt>Páginas impressas</dt><dd id=\"total-paginas\">" +
         std::to_string(t.printedPages) +
         "</dd></div><div><dt>Coloridas</dt><dd id=\"total-coloridas\">" +
         std::to_string(t.printedPages - t.printedGrayPages) +
         "</dd></div><div><dt>P&amp;B</dt><dd id=\"total-pb\">" +
         std::to_string(t.printedGrayPages) +
         "</dd></div><div><dt>Receita</dt><dd id=\"total-receita\">" + formatReais(t.revenueCents) +
         "</dd></div><div><dt>A devolver</dt><dd"
         " id=\"total-devolver\">" +
         formatReais(t.refundCents) + " (" + std::to_string(t.refundJobs) + ")</dd></div></dl>" +
         (t.summarisedJobs > 0
              ? "<p id=\"total-resumidos\">Os totais incluem " + std::to_string(t.summarisedJobs) +
                    " trabalhos antigos resumidos por mês, que não aparecem na lista.</p>"
              : "");
}

constexpr std::size_t kJobsPerPage = 100;

// Returns the page number of the query: 1 when missing or not a number, at most 10^9.
std::int64_t pageOf(const http::Request& req) {
  constexpr std::int64_t kLargest = 1000000000;
  std::string typed = req.query("pagina").value_or("");
  std::int64_t page = 0;
  for (char c : typed) {
    if (c < '0' || c > '9') return 1;
    // Clamping at every step keeps a long digit string from overflowing: "99999999999" stops at
    // 10^9. An empty value or "0" ends as page 1.
    page = std::min(page * 10 + (c - '0'), kLargest);
  }
  return page < 1 ? 1 : page;
}

// Returns nothing for a single page or none. Lower page numbers hold newer jobs, hence the link
// labels. The base is escaped, and &amp; is written as markup.
std::string pageLinks(const std::string& shopId, const JobFilter& f, std::int64_t page,
                      std::int64_t pages) {
  if (pages <= 1) return "";
  std::string base = "/lojas/" + esc(shopId) + "/trabalhos?" + esc(filterQuery(f)) + "&amp;pagina=";
  std::string html = "<nav class=\"paginas\" aria-label=\"Páginas\">";
  if (page > 1) {
    html += "<a rel=\"prev\" href=\"" + base + std::to_string(page - 1) + "\">Mais recentes</a> ";
  }
  html += "<span>Página " + std::to_string(page) + " de " + std::to_string(pages) + "</span>";
  if (page < pages) {
    html += " <a rel=\"next\" href=\"" + base + std::to_string(page + 1) + "\">Mais antigos</a>";
  }
  return html + "</nav>";
}

}  // namespace

http::Response jobsPage(Database& db, const OwnerRequest& who, const OwnedShop& shop,
                        const http::Request& req) {
  std::string storage;
  std::optional<std::vector<KioskView>> kiosks = shopKiosks(db, shop.id, &storage);
  if (!kiosks) return internalProblem(storage);
  JobFilter filter = filterOf(req);
  std::optional<JobTotals> totals = shopJobTotals(db, shop.id, filter, &storage);
  if (!totals) return internalProblem(storage);
  // Only these jobs can be listed; summarised jobs are counted in the totals alone.
  std::int64_t listed = totals->jobs - totals->summarisedJobs;
  // Ceiling division: 250 listed jobs give (250+99)/100 = 3 pages, and 0 listed give 0 pages.
  std::int64_t pages = (listed + std::int64_t(kJobsPerPage) - 1) / std::int64_t(kJobsPerPage);
  // An out-of-range page falls back to the last one: page 7 of 3 becomes 3. With 0 pages the page
  // is 1.
  std::int64_t page = std::min(pageOf(req), std::max<std::int64_t>(pages, 1));
  // The offset skips (page-1)*100 rows. Example: page 3 starts at row 200.
  std::optional<std::vector<JobView>> jobs = findShopJobs(
      db, shop.id, filter, (page - 1) * std::int64_t(kJobsPerPage), kJobsPerPage, &storage, listed);
  if (!jobs) return internalProblem(storage);
  // The chart covers the 30 days up to now and follows only the kiosk filter, not the dates,
  // method or outcome.
  std::optional<std::vector<DayTotal>> days =
      shopDailyTotals(db, shop.id, filter.storeCode, nowMs(), 30, &storage);
  if (!days) return internalProblem(storage);
  std::optional<DayTotal> undated =
      summarisedInDays(db, shop.id, filter.storeCode, *days, &storage);
  if (!undated) return internalProblem(storage);
  PageFrame frame{
      "Trabalhos e receita", who.session.email, who.session.csrf, shop.id, shop.name, "trabalhos"};
  std::string rows;
  for (const JobView& j : *jobs) rows += jobRow(j, shop.id, who.session.csrf);
  std::string table =
      jobs->empty()
          ? "<p class=\"cartao\">Nenhum trabalho neste filtro.</p>"
          : "<table class=\"responsiva\" id=\"trabalhos\"><caption class=\"visually-hidden\">"
            "Trabalhos, do mais recente ao mais antigo</caption><thead><tr><th scope=\"col\">"
            "Data</th><th scope=\"col\">Quiosque</th><th scope=\"col\" class=\"num\">Páginas"
            "</th><th scope=\"col\">Cores</th><th scope=\"col\" class=\"num\">Valor</th><th "
            "scope=\"col\">Pagamento</th>"
            "<th scope=\"col\">Resultado</th></tr></thead><tbody>" +
                rows + "</tbody></table>";
  // markHandledForm redirects with aviso=devolvido, and that value turns on this confirmation.
  bool handled = req.query("aviso").value_or("") == "devolvido";
  // Body order: confirmation, filter form, chart, then the heading with totals, table and page
  // links.
  std::string body = okNote(handled ? "Devolução marcada como feita." : "") +
                     filterForm(shop.id, filter, *kiosks) + dailyChartHtml(*days, *undated) +
                     "<h2>Trabalhos</h2>" + totalsBlock(*totals) + table +
                     pageLinks(shop.id, filter, page, pages);
  return htmlAnswer(200, renderPage(frame, body));
}

http::Response jobsCsvAnswer(Database& db, const OwnedShop& shop, const http::Request& req) {
  // A temporary file has no name: it goes away when the answer has been sent and closed.
  std::shared_ptr<std::FILE> file(std::tmpfile(), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  if (!file) return internalProblem("no temporary file for the CSV");
  if (std::string e = writeJobsCsv(db, shop.id, filterOf(req), file.get()); !e.empty()) {
    return internalProblem(e);
  }
  // The position after writing is taken as the length, so writeJobsCsv must leave the file at its
  // end.
  long size = std::ftell(file.get());
  if (size < 0) return internalProblem("no size of the CSV's temporary file");
  http::Response res;
  res.setHeader("Content-Type", "text/csv; charset=utf-8");
  res.setHeader("Content-Disposition", "attachment; filename=\"trabalhos.csv\"");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  // The body is a slice from byte 0 of that length, holding the same shared file.
  res.body = http::FileSlice{file, 0, std::uint64_t(size)};
  return res;
}

// Checks the storage error first, so a database failure gives the 500 page. A refusal gives the
// 404 page. On success the browser is sent back to the list with the confirmation flag but without
// the previous filter.
http::Response markHandledForm(Database& db, const OwnerRequest& who, const OwnedShop& shop) {
  std::string storage;
  std::string refused = markJobHandled(db, shop.id, who.session.accountId,
                                       normaliseDashedCode(formField(who.form, "quiosque"), 4),
                                       formField(who.form, "trabalho"), nowMs(), &storage);
  if (!storage.empty()) return internalProblem(storage);
  if (!refused.empty()) return notFoundPage();
  return seeOther("/lojas/" + shop.id + "/trabalhos?aviso=devolvido");
}

}  // namespace tamsel::server
