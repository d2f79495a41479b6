// A shop's jobs and money over real HTTP on both databases: newest first, filters, totals,
// the chart of the last 30 days, CSV export and the refunds the owner marks as done.
#include <map>
#include <regex>

#include "civil_time.h"
#include "job_summaries.h"
#include "owner_html.h"
#include "server/owner/owner_fixture.h"

namespace tamsel::test {
namespace {

class JobsTest : public OwnerTest {
 protected:
  void SetUp() override {
    OwnerTest::SetUp();
    // The owner helper fills shop_ with the shop's path; ana_ and shop_ must both be set before
    // the pairing below, which needs them.
    ana_ = std::make_unique<OwnerClient>(owner("ana@example.com", &shop_));
    std::int64_t now = server::nowMs();
    // Turns an age in hours into the text timestamp a kiosk reports: at(48) is now minus
    // 172,800,000 ms.
    auto at = [now](std::int64_t hoursAgo) { return formatUtcMillis(now - hoursAgo * 3600000); };
    // The first kiosk's four jobs all printed. The totals below bear out that the third and fourth
    // arguments are cents and pages: printed revenue is 300 + 150 + 200 + 500 = 1150 cents.
    json a = json::array(
        {job("a1", at(1), 300, 2, true, "pix"), job("a2", at(48), 150, 1, true, "card"),
         job("a3", at(72), 200, 4, true, "voucher"), job("a4", at(40 * 24), 500, 5, true, "pix")});
    // b1 and b3 pass no method and 0 cents, and they are the rows the free filter finds. b2 was
    // paid 250 cents and did not print, so it is the one refund due.
    json b = json::array({job("b1", at(24), 0, 3, true), job("b2", at(5), 250, 2, false, "pix"),
                          job("b3", at(6), 0, 1, false)});
    ASSERT_EQ(sync(store_, secret_, {{"kioskName", "Centro"}}, a).status, 200);
    // A kiosk name starting with "=", which a spreadsheet would evaluate; the filter test checks
    // that it reaches the CSV with a leading quote.
    ASSERT_EQ(sync(otherStore_, otherSecret_, {{"kioskName", "=cmd|' /C calc'!A0"}}, b).status,
              200);
    // The jobs were synced before pairing, yet they show on the shop's pages once the kiosks are
    // paired.
    ASSERT_EQ(pair(*ana_, shop_, store_, secret_).status, 303);
    ASSERT_EQ(pair(*ana_, shop_, otherStore_, otherSecret_).status, 303);
    // The day server::shopDay gives for a2, the only job 48 hours old; it feeds the date filter
    // and the per-day chart checks.
    a2Day_ = server::shopDay(now - 48 * 3600000);
  }

  // Returns the job ids of the table, top to bottom.
  static std::vector<std::string> rowsOf(const std::string& page) {
    // Matches the opening tag of each table row that has a data-trabalho attribute and captures
    // the id. Being static, it is compiled once for all calls.
    static const std::regex row("<tr[^>]* data-trabalho=\"([^\"]+)\"");
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row);
         it != std::sregex_iterator(); ++it) {
      ids.push_back((*it)[1]);
    }
    return ids;
  }

  // Returns the text after the first `open`, up to the next `close`. With no `open` it returns "".
  // With no `close` the length becomes npos - at, so the rest of the page comes back.
  static std::string between(const std::string& page, const std::string& open,
                             const std::string& close) {
    std::size_t at = page.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    return page.substr(at, page.find(close, at) - at);
  }

  // Owner client used by every test, made in SetUp.
  std::unique_ptr<OwnerClient> ana_;
  std::string shop_;
  std::string a2Day_;
};

TEST_P(JobsTest, NewestFirstWithTotalsAndTheChartOfTheLast30Days) {
  HttpResult page = ana_->get(shop_ + "/trabalhos");
  ASSERT_EQ(page.status, 200);
  // Newest first across both kiosks: a1 (1h), b2 (5h), b3 (6h), b1 (24h), a2 (48h), a3 (72h), a4
  // (40 days).
  EXPECT_EQ(rowsOf(page.body),
            (std::vector<std::string>{"a1", "b2", "b3", "b1", "a2", "a3", "a4"}));
  EXPECT_EQ(between(page.body, "id=\"total-trabalhos\">", "<"), "7");
  // Only printed pages count: 2 + 1 + 4 + 5 + 3 = 15, leaving out b2's 2 and b3's 1.
  EXPECT_EQ(between(page.body, "id=\"total-paginas\">", "<"), "15");
  // Only printed jobs count: 300 + 150 + 200 + 500 + 0 = 1150 cents. b2's 250 goes to the refund
  // total instead.
  EXPECT_EQ(between(page.body, "id=\"total-receita\">", "<"), "R$ 11,50");
  EXPECT_EQ(between(page.body, "id=\"total-devolver\">", "<"), "R$ 2,50 (1)");
  // The chart leaves out the job of 40 days ago and the ones that did not print.
  std::string revenue = between(page.body, "id=\"grafico-receita\"", "</figure>");
  std::string pages = between(page.body, "id=\"grafico-paginas\"", "</figure>");
  // Printed within 30 days: 300 + 150 + 200 + 0 = 650 cents, and 2 + 1 + 4 + 3 = 10 pages.
  EXPECT_TRUE(shows(revenue, "data-total=\"650\""));
  EXPECT_TRUE(shows(revenue, "<strong class=\"total\">R$ 6,50</strong>"));
  EXPECT_TRUE(shows(pages, "<strong class=\"total\">10 páginas</strong>"));
  std::size_t bars = 0;
  for (std::size_t at = revenue.find("<rect"); at != std::string::npos;
       at = revenue.find("<rect", at + 1)) {
    ++bars;
  }
  // One bar for each of the 30 days, days without jobs included.
  EXPECT_EQ(bars, 30u);
  // a2 is alone on its day, so that bar holds exactly its 150 cents and its one page.
  EXPECT_TRUE(shows(revenue, "data-dia=\"" + a2Day_ + "\" data-valor=\"150\""));
  EXPECT_TRUE(shows(pages, "data-dia=\"" + a2Day_ + "\" data-valor=\"1\""));
  // The paid job that did not print stands out, with its payment id and the action.
  std::string b2 = between(page.body, "data-trabalho=\"b2\"", "</tr>");
  EXPECT_TRUE(shows(page.body, "<tr class=\"devolver\" data-trabalho=\"b2\""));
  EXPECT_TRUE(shows(b2, "Devolver ao cliente"));
  EXPECT_TRUE(shows(b2, "pay-b2"));
  EXPECT_TRUE(shows(b2, "Marcar como devolvido"));
  // b3 failed but cost nothing, so its row offers no refund.
  EXPECT_FALSE(shows(between(page.body, "data-trabalho=\"b3\"", "</tr>"), "Devolver"));
}

TEST_P(JobsTest, FiltersNarrowTheTableTheTotalsAndTheCsv) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // A method the service does not know narrows nothing: the last case, a percent-encoded piece of
  // SQL, still lists all seven jobs.
  const Case cases[] = {
      {"quiosque=" + store_, {"a1", "a2", "a3", "a4"}},
      {"quiosque=mfrggzdf", {"b2", "b3", "b1"}},
      {"forma=pix", {"a1", "b2", "a4"}},
      {"forma=card", {"a2"}},
      {"forma=gratis", {"b3", "b1"}},
      {"resultado=devolver", {"b2"}},
      {"resultado=falhou", {"b2", "b3"}},
      {"resultado=impresso&forma=voucher", {"a3"}},
      {"de=" + a2Day_ + "&ate=" + a2Day_, {"a2"}},
      {"forma=%27%3B%20DROP%20TABLE%20jobs%3B", {"a1", "b2", "b3", "b1", "a2", "a3", "a4"}},
  };
  for (const Case& c : cases) {
    HttpResult page = ana_->get(shop_ + "/trabalhos?" + c.query);
    ASSERT_EQ(page.status, 200) << c.query;
    EXPECT_EQ(rowsOf(page.body), c.ids) << c.query;
    EXPECT_EQ(between(page.body, "id=\"total-trabalhos\">", "<"), std::to_string(c.ids.size()))
        << c.query;
    HttpResult csv = ana_->get(shop_ + "/trabalhos.csv?" + c.query);
    ASSERT_EQ(csv.status, 200) << c.query;
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    std::size_t lines = 0;
    for (char ch : csv.body) lines += ch == '\n';
    // CSV rows end in \r\n, so counting '\n' gives the rows plus the header line.
    EXPECT_EQ(lines, c.ids.size() + 1) << c.query << "\n" << csv.body;
    for (const std::string& id : c.ids) EXPECT_TRUE(shows(csv.body, ";" + id + ";")) << id;
  }
  HttpResult csv = ana_->get(shop_ + "/trabalhos.csv?resultado=devolver");
  // The refund row has 250 cents with a comma as decimal mark, then the method, the state and the
  // payment id, split by semicolons.
  EXPECT_TRUE(shows(csv.body, ";2,50;PIX;Devolver ao cliente;pay-b2;"));
  // A kiosk name that a spreadsheet would run as a formula stays text.
  EXPECT_TRUE(shows(csv.body, ";'=cmd|' /C calc'!A0;"));
  // No field may start with "=" straight after a separator.
  EXPECT_FALSE(shows(csv.body, ";=cmd"));
}

// Each job's printed pages in colour and in black and white, on the table, in the totals, the
// chart and the CSV; a job that does not tell them apart counts as colour.
TEST_P(JobsTest, ColourAndBlackAndWhitePagesAreShownApart) {
  std::int64_t now = server::nowMs();
  // Builds a 100-cent pix job from two hours ago with explicit colour and gray counts, which the
  // fixture's jobs do not give.
  auto split = [&](const std::string& id, std::int64_t pages, std::int64_t colour,
                   std::int64_t gray, bool success) {
    json j = job(id, formatUtcMillis(now - 2 * 3600000), 100, pages, success, "pix");
    j["colorPages"] = colour;
    j["grayPages"] = gray;
    return j;
  };
  // c1 splits its 6 pages as 4 + 2; c2 did not print; c3 claims 99 gray pages out of 3.
  ASSERT_EQ(sync(store_, secret_, {{"kioskName", "Centro"}},
                 json::array({split("c1", 6, 4, 2, true), split("c2", 5, 0, 5, false),
                              split("c3", 3, 0, 99, true)}))
                .status,
            200);
  // The kiosk filter keeps the second kiosk's jobs out of every count below.
  HttpResult page = ana_->get(shop_ + "/trabalhos?quiosque=" + store_);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(shows(between(page.body, "data-trabalho=\"c1\"", "</tr>"),
                    "data-rotulo=\"Cores\" class=\"cores\">4 coloridas, 2 P&amp;B<"));
  EXPECT_TRUE(
      shows(between(page.body, "data-trabalho=\"a1\"", "</tr>"), ">2 coloridas, 0 P&amp;B<"));
  // c3's gray count is shown capped at its 3 pages, with colour 0.
  EXPECT_TRUE(
      shows(between(page.body, "data-trabalho=\"c3\"", "</tr>"), ">0 coloridas, 3 P&amp;B<"));
  // Printed: a1 2, a2 1, a3 4, a4 5 (all colour), c1 4 + 2, c3 0 + 3.
  EXPECT_EQ(between(page.body, "id=\"total-paginas\">", "<"), "21");
  // Colour 16 = a1 2 + a2 1 + a3 4 + a4 5 + c1 4. Gray 5 = c1 2 + c3 3. c2 adds nothing, as it did
  // not print.
  EXPECT_EQ(between(page.body, "id=\"total-coloridas\">", "<"), "16");
  EXPECT_EQ(between(page.body, "id=\"total-pb\">", "<"), "5");
  // The chart leaves out a4 (40 days ago).
  std::string chart = between(page.body, "id=\"grafico-paginas\"", "</figure>");
  // The chart has 16 − a4's 5 = 11 colour pages, and gray is still 5.
  EXPECT_TRUE(
      shows(chart, "<span class=\"coloridas\">11</span> coloridas, <span class=\"pb\">5</span>"))
      << chart;
  EXPECT_TRUE(shows(chart, "data-pb=\"5\"")) << chart;
  HttpResult csv = ana_->get(shop_ + "/trabalhos.csv?quiosque=" + store_);
  ASSERT_EQ(csv.status, 200);
  // The two page columns come last, after the refund column.
  EXPECT_TRUE(shows(csv.body, ";devolucao_resolvida;paginas_coloridas;paginas_pb\r\n"));
  // c1's row ends in 4;2. a1 gives no split, so its row ends in 2;0.
  EXPECT_TRUE(shows(csv.body, ";c1;1;6;1;6;1,00;PIX;Impresso;pay-c1;;4;2\r\n")) << csv.body;
  EXPECT_TRUE(shows(csv.body, ";a1;1;2;1;2;3,00;PIX;Impresso;pay-a1;;2;0\r\n")) << csv.body;
}

TEST_P(JobsTest, ARefundMarkedDoneLeavesTheHighlightAndTheTotal) {
  // Loads the page before posting, as each form post in these tests follows a get of its page.
  ana_->get(shop_ + "/trabalhos");
  HttpResult done =
      ana_->post(shop_ + "/trabalhos/devolvido", {{"quiosque", otherStore_}, {"trabalho", "b2"}});
  ASSERT_EQ(done.status, 303) << done.body;
  // Follows the 303 to the page it names, which carries the notice.
  HttpResult page = ana_->get(done.header("Location"));
  EXPECT_TRUE(shows(page.body, "Devolução marcada como feita."));
  EXPECT_FALSE(shows(page.body, "<tr class=\"devolver\""));
  EXPECT_TRUE(shows(between(page.body, "data-trabalho=\"b2\"", "</tr>"),
                    "<span class=\"selo on\">Devolvido em "));
  EXPECT_FALSE(shows(between(page.body, "data-trabalho=\"b2\"", "</tr>"), "Devolver ao cliente"));
  // b2's 250 cents was the only refund due, so the total falls to zero jobs.
  EXPECT_EQ(between(page.body, "id=\"total-devolver\">", "<"), "R$ 0,00 (0)");
  // Only a job that needs a refund can be marked.
  EXPECT_EQ(
      ana_->post(shop_ + "/trabalhos/devolvido", {{"quiosque", store_}, {"trabalho", "a1"}}).status,
      404);
  // An id that no job has answers 404 too, like the printed a1 above.
  EXPECT_EQ(ana_->post(shop_ + "/trabalhos/devolvido",
                       {{"quiosque", otherStore_}, {"trabalho", "nenhum"}})
                .status,
            404);
}

// A print that failed while its PIX payment stayed open for another try, then the visit ended:
// the kiosk reports the attempt (no amount, naming the payment) and the payment to refund.
TEST_P(JobsTest, AFailedAttemptShowsUnderItsPaymentAndAMarkedRefundLeavesTheRefundList) {
  std::int64_t now = server::nowMs();
  // b4 is one minute older than b2, with 0 cents and 2 pages, and it did not print; it names b2's
  // payment.
  json attempt = job("b4", formatUtcMillis(now - 5 * 3600000 - 60000), 0, 2, false);
  attempt["paymentMethod"] = "pix";
  attempt["paymentId"] = "pay-b2";
  ASSERT_EQ(
      sync(otherStore_, otherSecret_, {{"kioskName", "Balcão"}}, json::array({attempt})).status,
      200);
  HttpResult page = ana_->get(shop_ + "/trabalhos");
  ASSERT_EQ(page.status, 200);
  std::string b4 = between(page.body, "data-trabalho=\"b4\"", "</tr>");
  // A row with no amount that names a payment is shown as an attempt: neither free nor a refund.
  EXPECT_TRUE(shows(page.body, "<tr class=\"tentativa\" data-trabalho=\"b4\""));
  EXPECT_TRUE(shows(b4, "Tentativa não impressa"));
  EXPECT_TRUE(shows(b4, "PIX<br>Pagamento: <span class=\"codigo\">pay-b2</span>"));
  EXPECT_FALSE(shows(b4, "Grátis"));
  EXPECT_FALSE(shows(b4, "Devolver"));
  // The money is counted once, on the payment's own row.
  EXPECT_EQ(between(page.body, "id=\"total-receita\">", "<"), "R$ 11,50");
  // Both totals match the fixture: b4's 0 cents adds nothing, and b2's 250 is still the one
  // refund.
  EXPECT_EQ(between(page.body, "id=\"total-devolver\">", "<"), "R$ 2,50 (1)");

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Its method puts b4 under pix, not under free despite 0 cents. It counts as failed but not as a
  // refund due.
  const Case before[] = {
      {"forma=gratis", {"b3", "b1"}},
      {"forma=pix", {"a1", "b2", "b4", "a4"}},
      {"resultado=devolver", {"b2"}},
      {"resultado=falhou", {"b2", "b4", "b3"}},
  };
  for (const Case& c : before) {
    HttpResult filtered = ana_->get(shop_ + "/trabalhos?" + c.query);
    EXPECT_EQ(rowsOf(filtered.body), c.ids) << c.query;
  }
  HttpResult csv = ana_->get(shop_ + "/trabalhos.csv");
  // The attempt's row has 0,00 and the attempt state, beside b2's refund row with the same payment
  // id.
  EXPECT_TRUE(shows(csv.body, ";b4;1;2;1;2;0,00;PIX;Tentativa não impressa;pay-b2;;2;0\r\n"))
      << csv.body;
  EXPECT_TRUE(shows(csv.body, ";b2;1;2;1;2;2,50;PIX;Devolver ao cliente;pay-b2;;2;0\r\n"))
      << csv.body;

  // Marked as refunded (twice: a second tap changes nothing), the job leaves the refund list.
  for (int i = 0; i < 2; ++i) {
    // Both posts answer 303: marking a refund already marked is accepted, not refused.
    HttpResult done =
        ana_->post(shop_ + "/trabalhos/devolvido", {{"quiosque", otherStore_}, {"trabalho", "b2"}});
    ASSERT_EQ(done.status, 303) << done.body;
  }
  HttpResult refunds = ana_->get(shop_ + "/trabalhos?resultado=devolver");
  // With b2 marked, the refund filter lists nothing and its totals are zero.
  EXPECT_EQ(rowsOf(refunds.body), std::vector<std::string>{});
  EXPECT_EQ(between(refunds.body, "id=\"total-trabalhos\">", "<"), "0");
  EXPECT_EQ(between(refunds.body, "id=\"total-devolver\">", "<"), "R$ 0,00 (0)");
  HttpResult all = ana_->get(shop_ + "/trabalhos");
  std::string b2 = between(all.body, "data-trabalho=\"b2\"", "</tr>");
  // The badge shows when the mark was made, as dd/mm/yyyy hh:mm.
  EXPECT_TRUE(std::regex_search(b2, std::regex("Devolvido em \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d<")))
      << b2;
  EXPECT_EQ(between(all.body, "id=\"total-devolver\">", "<"), "R$ 0,00 (0)");
  HttpResult csvAfter = ana_->get(shop_ + "/trabalhos.csv");
  // The CSV state changes from the refund action to "Devolvido".
  EXPECT_TRUE(shows(csvAfter.body, ";b2;1;2;1;2;2,50;PIX;Devolvido;pay-b2;")) << csvAfter.body;
  HttpResult csvRefunds = ana_->get(shop_ + "/trabalhos.csv?resultado=devolver");
  EXPECT_FALSE(shows(csvRefunds.body, ";b2;"));
}

TEST_P(JobsTest, JobsFoldedIntoMonthlySummariesStillCountInTheTotalsAndTheChart) {
  std::int64_t now = server::nowMs();
  // a4's month as yyyy-mm. A filter from its first day to 2100 covers every fixture job in whole
  // months.
  std::string a4Month = server::shopDay(now - 40LL * 24 * 3600000).substr(0, 7);
  // Filters whose totals the summaries can keep: by kiosk, by printed or not, and days that
  // cover whole months.
  const std::string queries[] = {"",
                                 "quiosque=" + store_,
                                 "quiosque=" + otherStore_,
                                 "resultado=impresso",
                                 "resultado=falhou",
                                 "quiosque=" + store_ + "&resultado=impresso",
                                 "de=" + a4Month + "-01&ate=2100-12-31",
                                 "de=2000-01-01&ate=2100-12-31&resultado=impresso"};
  // Count, pages and revenue: the three totals compared before and after the fold.
  auto totalsOf = [&](const std::string& body) {
    return std::vector<std::string>{between(body, "id=\"total-trabalhos\">", "<"),
                                    between(body, "id=\"total-paginas\">", "<"),
                                    between(body, "id=\"total-receita\">", "<")};
  };
  std::map<std::string, std::vector<std::string>> before;
  for (const std::string& q : queries) {
    HttpResult page = ana_->get(shop_ + "/trabalhos?" + q);
    ASSERT_EQ(page.status, 200) << q;
    before[q] = totalsOf(page.body);
  }
  HttpResult first = ana_->get(shop_ + "/trabalhos");
  std::string chartBefore = between(first.body, "id=\"grafico-receita\"", "</figure>");
  // 650 cents, as in the first test, before anything is folded.
  ASSERT_TRUE(shows(chartBefore, "data-total=\"650\"")) << chartBefore;
  {
    // Every job of the first kiosk folded, as a sync does beyond the kiosk's cap.
    server::Database::Lease conn = service_->db().lease();
    // The fold runs in a transaction committed before any page is read.
    server::Transaction tx(*conn);
    ASSERT_EQ(tx.error(), "");
    // With both limits 0, all four of store_'s jobs are folded, as the rows checked below show.
    ASSERT_EQ(server::keepNewestJobs(*conn, store_, 0, 0), "");
    ASSERT_EQ(tx.commit(), "");
  }
  // Totals now come from the summaries plus the rows left, and must equal the ones read before.
  for (const std::string& q : queries) {
    HttpResult page = ana_->get(shop_ + "/trabalhos?" + q);
    ASSERT_EQ(page.status, 200) << q;
    EXPECT_EQ(totalsOf(page.body), before[q]) << q;
  }
  HttpResult page = ana_->get(shop_ + "/trabalhos");
  // Only the rows left are listed, on one page, and the page says what the totals hold.
  EXPECT_EQ(rowsOf(page.body), (std::vector<std::string>{"b2", "b3", "b1"}));
  // Three rows fit on one page, so there is no next link.
  EXPECT_FALSE(shows(page.body, "rel=\"next\""));
  EXPECT_EQ(between(page.body, "id=\"total-resumidos\">", "<"),
            "Os totais incluem 4 trabalhos antigos resumidos por mês, que não aparecem na lista.");
  EXPECT_EQ(between(page.body, "id=\"total-devolver\">", "<"), "R$ 2,50 (1)");
  // The chart keeps the folded jobs of each month that begins within its 30 days (the days of
  // an earlier month's jobs are no longer known), in its totals, not in its bars.
  std::string firstDay = server::shopDay(now - 29LL * 24 * 3600000);
  // Rebuilds the expected chart total. A folded job counts only when the first day of its month
  // falls on or after the chart's first day, 29 days ago. Days as yyyy-mm-dd compare as text in
  // date order.
  std::int64_t kept = 0;
  for (auto [hoursAgo, cents] :
       {std::pair<std::int64_t, std::int64_t>{1, 300}, {48, 150}, {72, 200}}) {
    // Say today is mid-month: the chart starts mid last month, and a1, a2 and a3 fall in this
    // month, whose 1st is later, so kept is 650. Say today is the 2nd: a2 and a3 fall last month,
    // whose 1st is too early, so kept is 300. a4 never counts.
    if (server::shopDay(now - hoursAgo * 3600000).substr(0, 7) + "-01" >= firstDay) kept += cents;
  }
  std::string revenue = between(page.body, "id=\"grafico-receita\"", "</figure>");
  EXPECT_TRUE(shows(revenue, "data-total=\"" + std::to_string(kept) + "\"")) << revenue;
  // Before the fold a2's 150 had its own bar; folded, it has no day and no bar.
  EXPECT_FALSE(shows(revenue, "data-valor=\"150\"")) << revenue;
  // The note on summarised jobs appears only when some folded money is in the chart.
  if (kept > 0) {
    EXPECT_TRUE(shows(revenue, "de trabalhos antigos resumidos por mês, sem dia)")) << revenue;
  }
}

// A second owner gets 404 for Ana's shop, pages, CSV and refund action, and no page shows her
// payment ids.
TEST_P(JobsTest, AnotherAccountCannotReachTheJobsByGuessingIds) {
  std::string biaShop;
  OwnerClient bia = owner("bia@example.com", &biaShop);
  for (const std::string& path : {shop_, shop_ + "/trabalhos", shop_ + "/trabalhos.csv",
                                  shop_ + "/trabalhos?quiosque=" + store_}) {
    HttpResult r = bia.get(path);
    EXPECT_EQ(r.status, 404) << path;
    // The body is checked too, so b2's payment id appears in none of these answers.
    EXPECT_FALSE(shows(r.body, "pay-b2")) << path;
  }
  EXPECT_EQ(
      bia.post(shop_ + "/trabalhos/devolvido", {{"quiosque", otherStore_}, {"trabalho", "b2"}})
          .status,
      404);
  // Naming Ana's kiosk and job from her own shop does not reach them either.
  EXPECT_EQ(
      bia.post(biaShop + "/trabalhos/devolvido", {{"quiosque", otherStore_}, {"trabalho", "b2"}})
          .status,
      404);
  // Filtering Bia's own shop by Ana's kiosk code finds no rows.
  EXPECT_EQ(rowsOf(bia.get(biaShop + "/trabalhos?quiosque=" + store_).body).size(), 0u);
  // b2 is still due, so none of Bia's posts marked it.
  EXPECT_TRUE(shows(ana_->get(shop_ + "/trabalhos").body, "<tr class=\"devolver\""));
}

TEST_P(JobsTest, TenThousandJobsAtTheLargestAmountArePagedAndAddUpExactly) {
  // Stored as the sync stores them, in one transaction: 10 days ago, 1 ms apart.
  constexpr std::int64_t kJobs = 10000;
  // 1,000,000,000 cents is R$ 10.000.000,00 a job. 10,000 of them make 10^13 cents, well past 32
  // bits.
  constexpr std::int64_t kCents = 1000000000;
  // All these jobs sit within 10 seconds, ten days ago, so the chart puts them on one day.
  std::int64_t newest = server::nowMs() - 10LL * 24 * 3600 * 1000;
  {
    server::Database::Lease conn = service_->db().lease();
    server::Transaction tx(*conn);
    ASSERT_EQ(tx.error(), "");
    for (std::int64_t i = 0; i < kJobs; ++i) {
      // m100000 is the newest, and each next id is 1 ms older.
      std::string id = "m" + std::to_string(100000 + i);
      json j = job(id, formatUtcMillis(newest - i), kCents, 100000, true, "card");
      // Fills the newer columns too (print time in ms, method, payment id), so these rows already
      // have them.
      server::SqlResult r = conn->run(
          "INSERT INTO jobs (store_code, job_id, printed_at, amount_cents, total_pages, success,"
          " job, received_at, printed_ms, method, payment_id) VALUES ($1, $2, $3, $4, $5, 1, $6,"
          " $7, $8, 'card', $9)",
          {store_, id, j["printedAt"].get<std::string>(), kCents, std::int64_t(100000), j.dump(),
           newest, newest - i, "pay-" + id});
      ASSERT_TRUE(r.ok()) << r.error;
    }
    ASSERT_EQ(tx.commit(), "");
  }
  HttpResult page = ana_->get(shop_ + "/trabalhos");
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> rows = rowsOf(page.body);
  // 100 rows per page.
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 7),
            (std::vector<std::string>{"a1", "b2", "b3", "b1", "a2", "a3", "m100000"}));
  // The six fixture jobs newer than ten days come first, then 94 m jobs, m100000 to m100093.
  EXPECT_EQ(rows.back(), "m100093");
  // 10,007 jobs at 100 a page is 100.07, rounded up to 101 pages.
  EXPECT_TRUE(shows(page.body, "Página 1 de 101"));
  // The next link carries every filter, even empty ones, with & written as &amp; in the HTML.
  EXPECT_TRUE(shows(page.body, "rel=\"next\" href=\"" + shop_ +
                                   "/trabalhos?quiosque=&amp;de=&amp;ate=&amp;forma=&amp;"
                                   "resultado=&amp;pagina=2\">Mais antigos</a>"));
  EXPECT_FALSE(shows(page.body, "rel=\"prev\""));
  // 10,000 × R$ 10.000.000,00 and the seven jobs of the fixture.
  EXPECT_EQ(between(page.body, "id=\"total-trabalhos\">", "<"), "10007");
  // Pages: 10,000 × 100,000 + 15 = 1,000,000,015. Revenue: 10^13 + 1150 cents.
  EXPECT_EQ(between(page.body, "id=\"total-paginas\">", "<"), "1000000015");
  EXPECT_EQ(between(page.body, "id=\"total-receita\">", "<"), "R$ 100.000.000.011,50");
  std::string revenue = between(page.body, "id=\"grafico-receita\"", "</figure>");
  // All 10,000 m jobs share a day, so one bar holds 10^13 cents.
  EXPECT_TRUE(shows(revenue, "data-valor=\"10000000000000\"")) << revenue;
  // The second page goes on where the first ended; the last holds the oldest jobs, and a
  // page past the end shows the last.
  std::vector<std::string> second = rowsOf(ana_->get(shop_ + "/trabalhos?pagina=2").body);
  ASSERT_EQ(second.size(), 100u);
  // Row 100 in newest-first order is the 95th m job, m100094.
  EXPECT_EQ(second.front(), "m100094");
  // A page number past the end shows the last page instead of an empty one.
  for (std::string query : {"pagina=101", "pagina=999999999999", "forma=card&pagina=101"}) {
    HttpResult last = ana_->get(shop_ + "/trabalhos?" + query);
    std::vector<std::string> ids = rowsOf(last.body);
    ASSERT_FALSE(ids.empty()) << query;
    EXPECT_TRUE(shows(last.body, "rel=\"prev\"")) << query;
    EXPECT_FALSE(shows(last.body, "rel=\"next\"")) << query;
    // Page 101 holds rows 10,000 to 10,006: m109994 to m109999, then a4 from 40 days ago.
    if (query == "pagina=101") {
      EXPECT_EQ(ids, (std::vector<std::string>{"m109994", "m109995", "m109996", "m109997",
                                               "m109998", "m109999", "a4"}));
    }
  }
  // Card jobs are a2 plus the 10,000 m jobs, 10,001 rows, so their page 101 holds only the oldest,
  // m109999.
  EXPECT_EQ(rowsOf(ana_->get(shop_ + "/trabalhos?forma=card&pagina=101").body).back(), "m109999");
  // Pages on both sides of the middle (found from either end) hold exactly their rows.
  auto idAt = [](std::int64_t i) {
    // Row i in newest-first order: the fixture at 0–5, the m jobs at 6–10,005, a4 at 10,006.
    static const std::vector<std::string> fixture = {"a1", "b2", "b3", "b1", "a2", "a3"};
    if (i < 6) return fixture[std::size_t(i)];
    return i < 10006 ? "m" + std::to_string(100000 + i - 6) : std::string("a4");
  };
  // Page 51 is the middle of 101; 50 and 52 sit on either side, and 100 is next to last.
  for (std::int64_t n : {50, 51, 52, 100}) {
    std::vector<std::string> expected;
    // Page n holds rows (n−1)×100 to n×100−1, so page 100 is m109894 to m109993.
    for (std::int64_t i = (n - 1) * 100; i < n * 100; ++i) expected.push_back(idAt(i));
    EXPECT_EQ(rowsOf(ana_->get(shop_ + "/trabalhos?pagina=" + std::to_string(n)).body), expected)
        << n;
  }
  // The CSV holds every job, in the same order.
  HttpResult csv = ana_->get(shop_ + "/trabalhos.csv");
  ASSERT_EQ(csv.status, 200);
  std::size_t lines = 0;
  for (char ch : csv.body) lines += ch == '\n';
  // 10,007 rows plus the header.
  EXPECT_EQ(lines, 10008u);
  EXPECT_LT(csv.body.find(";m100000;"), csv.body.find(";m109999;"));
  EXPECT_LT(csv.body.find(";m109999;"), csv.body.find(";a4;"));
  // m104321's 10^9 cents is written 10000000,00, with no thousands marks in the CSV.
  EXPECT_TRUE(shows(csv.body, ";10000000,00;Cartão;Impresso;pay-m104321;"));
}

TEST_P(JobsTest, JobsStoredBeforeTheColumnsExistedAreReadOnceAndShowTheSame) {
  // 1,227 jobs as an older service stored them (its columns only), and the fixture's seven
  // with the newer columns cleared: 1,234 in all, more than one batch.
  constexpr std::int64_t kOld = 1227;
  // Fifty days ago, older than every fixture job, so these rows follow a4.
  std::int64_t newest = server::nowMs() - 50LL * 24 * 3600 * 1000;
  {
    server::Database::Lease conn = service_->db().lease();
    server::Transaction tx(*conn);
    ASSERT_EQ(tx.error(), "");
    for (std::int64_t i = 0; i < kOld; ++i) {
      std::string id = "o" + std::to_string(10000 + i);
      // Even i printed: 0, 2, …, 1226 is 614 jobs. The 613 odd ones failed, each paid 100 cents by
      // pix.
      json j = job(id, formatUtcMillis(newest - i * 1000), 100, 1, i % 2 == 0, "pix");
      server::SqlResult r = conn->run(
          "INSERT INTO jobs (store_code, job_id, printed_at, amount_cents, total_pages, success,"
          " job, received_at) VALUES ($1, $2, $3, 100, 1, $4, $5, $6)",
          {store_, id, j["printedAt"].get<std::string>(), std::int64_t(i % 2 == 0), j.dump(),
           newest});
      ASSERT_TRUE(r.ok()) << r.error;
    }
    // Clears the newer columns on every row, the fixture's seven included, so all 1,234 rows must
    // be read from their stored JSON.
    ASSERT_TRUE(
        conn->run("UPDATE jobs SET printed_ms = NULL, method = NULL, payment_id = NULL", {}).ok());
    ASSERT_EQ(tx.commit(), "");
  }
  HttpResult page = ana_->get(shop_ + "/trabalhos");
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> rows = rowsOf(page.body);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 8),
            (std::vector<std::string>{"a1", "b2", "b3", "b1", "a2", "a3", "a4", "o10000"}));
  EXPECT_EQ(between(page.body, "id=\"total-trabalhos\">", "<"), "1234");
  // 614 of the older jobs printed (R$ 1,00 each); 613 did not and wait for their refund.
  EXPECT_EQ(between(page.body, "id=\"total-receita\">", "<"), "R$ 625,50");
  // Revenue is 1150 + 614 × 100 = 62,550 cents. Refunds due are 613 × 100 + b2's 250 = 61,550
  // cents over 614 jobs.
  EXPECT_EQ(between(page.body, "id=\"total-devolver\">", "<"), "R$ 615,50 (614)");
  // 1,234 rows at 100 a page make 13 pages.
  EXPECT_TRUE(shows(page.body, "Página 1 de 13"));
  // b2 is the newest refund due, ahead of the 613 older ones.
  EXPECT_EQ(rowsOf(ana_->get(shop_ + "/trabalhos?resultado=devolver").body).front(), "b2");
  server::Database::Lease conn = service_->db().lease();
  // No row still lacks its print time, so reading the pages wrote the columns back.
  EXPECT_EQ(conn->run("SELECT job_id FROM jobs WHERE printed_ms IS NULL", {}).rows.size(), 0u);
}

// Runs every test once on SQLite and once on PostgreSQL, with backendName naming each run.
INSTANTIATE_TEST_SUITE_P(Backends, JobsTest, testing::Values(Backend::sqlite, Backend::postgres),
                         backendName);

}  // namespace
}  // namespace tamsel::test
