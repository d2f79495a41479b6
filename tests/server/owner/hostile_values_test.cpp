// What kiosks and owners type reaches every owners' page as text: hostile markup in each field
// a kiosk reports through the real sync and voucher routes, and in each field an owner types,
// never comes out raw; stored values of the wrong type read as absent, so no page answers 500.
// Over real HTTP on both databases.
#include "civil_time.h"
#include "server/owner/owner_fixture.h"

namespace tamsel::test {
namespace {

// Markup that would redirect every owner who opens a page, and variants cut to 40 characters.
const std::string kHostile =
    "\"><meta http-equiv=refresh content=\"0;url=https://x.invalid\">'<script>";
const std::string kHostileShort = "\"><meta http-equiv=refresh content=0>";
const std::string kHostileEmail = "\"><script>@x.invalid";

// Returns the first piece of raw markup found in `body`, or "" when there is none.
std::string rawMarkupIn(const std::string& body) {
  for (const std::string& raw : {kHostile, kHostileShort, std::string("<meta http-equiv"),
                                 std::string("<script>"), std::string("\"><script")}) {
    if (body.find(raw) != std::string::npos) return raw;
  }
  return "";
}

class HostileValuesTest : public OwnerTest {
 protected:
  HttpResult syncAs(const json& config, const json& jobs, const std::string& platform,
                    const std::string& appVersion) {
    json body = {{"storeCode", store_},  {"secret", secret_},
                 {"platform", platform}, {"appVersion", appVersion},
                 {"config", config},     {"configVersion", 0},
                 {"jobs", jobs}};
    return postJSON(service_->base() + "/api/kiosk/sync", body.dump());
  }

  HttpResult voucherCall(const std::string& action, const std::string& code, std::int64_t cents,
                         const std::string& ref) {
    json body = {{"action", action}, {"storeCode", store_}, {"secret", secret_}, {"ref", ref}};
    if (action == "redeem") {
      body["code"] = code;
      body["amountCents"] = cents;
    }
    return postJSON(service_->base() + "/api/kiosk/voucher", body.dump());
  }

  // Creates one voucher of R$ 10,00 in `shop`; returns its code.
  static std::string createVoucher(OwnerClient& c, const std::string& shop) {
    c.get(shop + "/vouchers");
    HttpResult r = c.post(shop + "/vouchers", {{"valor", "10"}, {"quantidade", "1"}});
    EXPECT_EQ(r.status, 303) << r.body;
    std::string location = r.header("Location");
    return location.substr(location.find("criados=") + 8);
  }

  // Stores `job` for kiosk store_ as a service of an older version left it: straight in the
  // table, with only the columns every version wrote.
  void storeOldJob(const json& job) {
    server::Database::Lease conn = service_->db().lease();
    SqlResult r = conn->run(
        "INSERT INTO jobs (store_code, job_id, printed_at, amount_cents, total_pages, success,"
        " job, received_at) VALUES ($1, $2, '', 0, 0, 0, $3, $4)"
        " ON CONFLICT (store_code, job_id) DO NOTHING",
        {store_, job["id"].get<std::string>(), job.dump(), server::nowMs()});
    ASSERT_TRUE(r.ok()) << r.error;
  }

  using SqlResult = server::SqlResult;
};

TEST_P(HostileValuesTest, MarkupFromKiosksAndOwnersIsTextOnEveryPage) {
  OwnerClient ana(service_->base());
  ASSERT_EQ(ana.signUp(kHostileEmail, "segredo-forte-1", kHostile).status, 303);
  std::string shop = ana.shopPath();
  ana.get(shop);
  ana.get("/lojas");
  ASSERT_EQ(ana.post("/lojas", {{"loja", kHostile}}).status, 303);

  json config = {{"kioskName", kHostile},
                 {"payerEmail", kHostile},
                 {"wifiName", kHostile},
                 {"wifiPassword", kHostile},
                 {"pricePerPageCents", kHostile},
                 {"maxCopies", kHostile},
                 {"maxItems", kHostile},
                 {"idleTimeoutSeconds", kHostile},
                 {"paymentTimeoutSeconds", kHostile}};
  ASSERT_EQ(syncAs(config, json::array(), kHostileShort, kHostileShort).status, 200);
  ASSERT_EQ(pair(ana, shop, store_, secret_).status, 303);
  std::string code = createVoucher(ana, shop);
  voucherCall("redeem", code, 300, kHostile);  // the service may refuse such a reference

  std::string now = formatUtcMillis(server::nowMs() - 60000);
  json failed = job(kHostile, now, 500, 2, false, "pix");
  failed["paymentMethod"] = kHostile;
  failed["paymentId"] = kHostile;
  failed["pixPaymentId"] = kHostile;
  json printed = job(kHostile + "2", now, 300, 1, true, "voucher");
  printed["paymentId"] = kHostile;
  json odd = job(kHostile + "3", kHostile, 200, 1, true, "card");
  odd["paymentMethod"] = kHostile;
  // Text where a number belongs is refused at the door, so none of it is stored.
  json typedWrong = odd;
  for (const char* key : {"items", "pages", "copies", "totalPages"}) typedWrong[key] = kHostile;
  ASSERT_EQ(syncAs(config, json::array({typedWrong}), kHostileShort, kHostile).status, 400);
  ASSERT_EQ(syncAs(config, json::array({failed, printed, odd}), kHostileShort, kHostile).status,
            200);
  // A kiosk's store code and the codes of other shops' vouchers go through the same pages.
  std::string kiosk = "/quiosques/" + store_;
  std::string q = http::percentEncode(kHostile);
  const std::vector<std::string> pages = {
      "/lojas",
      shop,
      shop + "/trabalhos",
      shop + "/trabalhos?quiosque=" + q + "&de=" + q + "&ate=" + q + "&forma=" + q +
          "&resultado=" + q + "&pagina=" + q,
      shop + "/trabalhos?resultado=devolver",
      shop + "/trabalhos?forma=voucher",
      shop + "/trabalhos?aviso=" + q,
      shop + "/vouchers",
      shop + "/vouchers?criados=" + q,
      shop + "/vouchers?criados=" + code + "," + q,
      shop + "/vouchers/" + code,
      shop + "/vouchers/" + q,
      shop + "/vouchers/cartoes?codigos=" + code + "," + q,
      shop + kiosk,
      shop + kiosk + "?aviso=" + q,
      "/conta",
  };
  for (const std::string& path : pages) {
    HttpResult page = ana.get(path);
    EXPECT_TRUE(page.status >= 200 && page.status < 500) << path << " " << page.status;
    EXPECT_EQ(rawMarkupIn(page.body), "") << path << "\n" << page.body;
  }
  // The fields came through: escaped, not dropped.
  std::string jobs = ana.get(shop + "/trabalhos").body;
  EXPECT_NE(jobs.find(http::escapeHtml(kHostile)), std::string::npos) << jobs;
  EXPECT_NE(ana.get(shop).body.find(http::escapeHtml(kHostile)), std::string::npos);
  // The CSV is a download, never a page a browser would run.
  HttpResult csv = ana.get(shop + "/trabalhos.csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(csv.header("Content-Disposition").rfind("attachment", 0), 0u);
  // Forms that show back what was typed: the owner's settings, sign-in and sign-up.
  ana.get(shop + kiosk);
  HttpResult settings = ana.post(shop + kiosk, {{"kioskName", kHostile},
                                                {"pricePerPageCents", kHostile},
                                                {"payerEmail", kHostile},
                                                {"wifiName", kHostile},
                                                {"wifiPassword", kHostile}});
  EXPECT_EQ(rawMarkupIn(settings.body), "") << settings.body;
  OwnerClient stranger(service_->base());
  stranger.get("/entrar");
  HttpResult signIn = stranger.post("/entrar", {{"email", kHostile}, {"senha", kHostile}});
  EXPECT_EQ(signIn.status, 401);
  EXPECT_EQ(rawMarkupIn(signIn.body), "") << signIn.body;
  HttpResult signUp = stranger.signUp(kHostileEmail, "segredo-forte-1", kHostile);
  EXPECT_EQ(signUp.status, 400);
  EXPECT_EQ(rawMarkupIn(signUp.body), "") << signUp.body;
}

TEST_P(HostileValuesTest, StoredValuesOfTheWrongTypeReadAsAbsent) {
  std::string shop;
  OwnerClient ana = owner("ana@example.com", &shop);
  json config = {
      {"kioskName", 5},       {"payerEmail", json::array()}, {"wifiName", json::object()},
      {"wifiPassword", true}, {"pricePerPageCents", "x"},    {"maxCopies", json::array({1})},
      {"maxItems", nullptr},  {"idleTimeoutSeconds", "90"},  {"paymentTimeoutSeconds", 1e300}};
  ASSERT_EQ(syncAs(config, json::array(), "Windows", "1.0.0").status, 200);
  ASSERT_EQ(pair(ana, shop, store_, secret_).status, 303);
  std::string code = createVoucher(ana, shop);

  // Each field of a paid job that did not print, in turn of a wrong type; the kiosk's sync may
  // refuse such a job, and an older service stored it as it came.
  const json wrong[] = {"x", json::object(), json::array({1}), true, nullptr, 1e300, -1};
  const char* keys[] = {"printedAt",     "items",       "pages",       "copies",
                        "totalPages",    "amountCents", "paidWithPix", "pixPaymentId",
                        "paymentMethod", "paymentId",   "success"};
  std::string now = formatUtcMillis(server::nowMs() - 60000);
  std::vector<std::string> ids;
  for (const char* key : keys) {
    for (std::size_t i = 0; i < std::size(wrong); ++i) {
      std::string id = std::string("w-") + key + "-" + std::to_string(i);
      json j = job(id, now, 400, 2, false, "pix");
      j[key] = wrong[i];
      syncAs(config, json::array({j}), "Windows", "1.0.0");
      storeOldJob(j);
      ids.push_back(id);
    }
  }
  json byVoucher = job("w-voucher", now, 300, 1, true, "voucher");
  byVoucher["paymentId"] = "ref-w";
  byVoucher["paidWithPix"] = "x";
  storeOldJob(byVoucher);
  ASSERT_EQ(json::parse(voucherCall("redeem", code, 300, "ref-w").body)["ok"], true);

  for (const std::string& path :
       {shop, shop + "/trabalhos", shop + "/trabalhos?resultado=devolver",
        shop + "/trabalhos?forma=pix", shop + "/trabalhos?resultado=impresso",
        shop + "/trabalhos.csv", shop + "/trabalhos.csv?forma=gratis", shop + "/vouchers",
        shop + "/vouchers/" + code, shop + "/vouchers/cartoes?codigos=" + code,
        shop + "/quiosques/" + store_}) {
    HttpResult page = ana.get(path);
    EXPECT_EQ(page.status, 200) << path << "\n" << page.body;
  }
  HttpResult csv = ana.get(shop + "/trabalhos.csv");
  for (const std::string& id : ids)
    EXPECT_NE(csv.body.find(";" + id + ";"), std::string::npos) << id;
  EXPECT_NE(ana.get(shop + "/vouchers/" + code).body.find("w-voucher"), std::string::npos);
  ana.get(shop + "/trabalhos");
  for (const std::string& id : ids) {
    HttpResult marked =
        ana.post(shop + "/trabalhos/devolvido", {{"quiosque", store_}, {"trabalho", id}});
    EXPECT_TRUE(marked.status == 303 || marked.status == 404) << id << " " << marked.status;
  }
  // The job whose only odd field is "paidWithPix" still needs its refund, and gets it marked:
  // it then shows as refunded and leaves the list of refunds to make.
  HttpResult page = ana.get(shop + "/trabalhos");
  std::size_t row = page.body.find("data-trabalho=\"w-paidWithPix-0\"");
  ASSERT_NE(row, std::string::npos) << page.body;
  EXPECT_NE(page.body.substr(row, page.body.find("</tr>", row) - row).find("Devolvido em "),
            std::string::npos);
  HttpResult refunds = ana.get(shop + "/trabalhos?resultado=devolver");
  EXPECT_EQ(refunds.body.find("data-trabalho=\"w-paidWithPix-0\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, HostileValuesTest,
                         testing::Values(Backend::sqlite, Backend::postgres), backendName);

}  // namespace
}  // namespace tamsel::test
