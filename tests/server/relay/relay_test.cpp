// The relay over real HTTP on loopback, on both databases: what the kiosk's relay client and
// the phone page rely on, the acceptance rules for files, expiry and the limits.
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "accepted_files.h"
#include "file_store.h"
#include "relay_sessions.h"
#include "server/relay/relay_fixture.h"

namespace tamsel::test {
namespace {

using nlohmann::json;

class RelayTest : public RelayFixture {
 protected:
  void SetUp() override { start(); }

  // Returns how many rows of relay files and pieces of stored bytes are left.
  std::int64_t storedLeft() {
    std::int64_t n = storedRows();
    if (std::filesystem::exists(folder())) {
      for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder())) ++n;
    }
    return n;
  }
};

TEST_P(RelayTest, OpeningGivesAnUnguessableCodeASecretAndThePhoneLink) {
  Session a = open();
  Session b = open();
  EXPECT_TRUE(std::regex_match(a.code, std::regex("[a-km-np-z2-9]{10}"))) << a.code;
  EXPECT_GE(a.secret.size(), 22u);  // 128 bits and more in URL-safe base64
  EXPECT_EQ(a.url, base() + "/r/" + a.code);
  EXPECT_NE(a.code, b.code);
  EXPECT_NE(a.secret, b.secret);
  // Only the secret's hash is stored.
  server::Database::Lease conn = service_->db().lease();
  server::SqlResult stored =
      conn->run("SELECT secret_hash FROM relay_sessions WHERE code = $1", {a.code});
  ASSERT_EQ(stored.rows.size(), 1u);
  EXPECT_EQ(stored.rows[0].text(0).find(a.secret), std::string::npos);
}

TEST_P(RelayTest, PhonePageShowsTheKioskNameEscapedUnderBothPaths) {
  Session s = open("Sol <b>&'; DROP TABLE relay_sessions;--");
  for (const std::string& url : {s.url, s.url + "/"}) {
    HttpResult page = get(url);
    ASSERT_EQ(page.status, 200) << url;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
    std::string shown = "Enviar para Sol &lt;b&gt;&amp;&#39;; DROP TABLE relay_sessions;--";
    EXPECT_NE(page.body.find("<title>" + shown + "</title>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<h1>" + shown + "</h1>"), std::string::npos);
    EXPECT_EQ(page.body.find("{{KIOSK}}"), std::string::npos);
  }
  // A name is kept as the kiosk keeps it: trimmed, at most 40 characters.
  Session long_ = open("  " + std::string(38, 'x') + "ção e mais  ");
  EXPECT_NE(get(long_.url).body.find("<h1>Enviar para " + std::string(38, 'x') + "çã</h1>"),
            std::string::npos);
  HttpResult unknown = get(base() + "/r/aaaaaaaaaa");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Este link expirou"), std::string::npos);
  // A file sent to a link that no longer works names the kiosk's button to start again.
  HttpResult late =
      upload({"aaaaaaaaaa", "", base() + "/r/aaaaaaaaaa"}, "a.pdf", "application/pdf", "%PDF-1.4");
  EXPECT_EQ(late.status, 404);
  EXPECT_NE(late.body.find(
                "Este link expirou. Na tela do quiosque, toque em \\\"Toque para imprimir\\\" e "
                "leia o QR Code de novo."),
            std::string::npos)
      << late.body;
}

struct UploadCase {
  std::string name;
  std::string type;
  int status;
  std::string listedName;  // "" when refused
  std::string servedType;  // the download's Content-Type
  std::string kind;        // what the kiosk makes of the download
};

// The relay applies the kiosk's rule for relay files (the name first, then a PDF type may turn
// a picture into a PDF), so that every file the phone sees "Enviado" for becomes an item on
// the kiosk; the type served is the kind's, never the phone's word.
TEST_P(RelayTest, UploadsFollowTheKiosksRelayRulesAndListInArrivalOrder) {
  std::string longName(125, 'a');
  const UploadCase cases[] = {
      {"foto", "image/jpeg", 422, "", "", ""},
      {"IMG_0001.HEIC", "application/octet-stream", 200, "IMG_0001.HEIC", "image/heic", "image"},
      {"IMG_0001", "application/octet-stream", 422, "", "", ""},
      {"scan.xyz", "application/pdf", 422, "", "", ""},
      {"desenho", "image/svg+xml", 422, "", "", ""},
      {"desenho.svg", "image/svg+xml", 422, "", "", ""},
      {longName + ".pdf", "application/octet-stream", 422, "", "", ""},
      {longName + ".pdf", "application/pdf", 422, "", "", ""},  // the cut took the extension
      {"pasta.2024/relatorio", "application/pdf", 422, "", "", ""},
      {"", "image/png", 422, "", "", ""},
      {"planilha.xlsm", "application/vnd.ms-excel", 422, "", "", ""},
      {"  foto'; DROP TABLE relay_files; --.jpg  ", "image/jpeg", 200,
       "foto'; DROP TABLE relay_files; --.jpg", "image/jpeg", "image"},
      {"relatorio.pdf", "application/octet-stream", 200, "relatorio.pdf", "application/pdf", "pdf"},
      {"digitalizado.png", "application/pdf", 200, "digitalizado.png", "application/pdf", "pdf"},
      {"Foto.JPEG", "text/html", 200, "Foto.JPEG", "image/jpeg", "image"},
      {"doc.PDF", "image/png", 200, "doc.PDF", "application/pdf", "pdf"},
      {"a.webp", "", 200, "a.webp", "image/webp", "image"},
      {"b.gif", "image/gif; charset=binary", 200, "b.gif", "image/gif", "image"},
      {"c.bmp", "image/x-ms-bmp", 200, "c.bmp", "image/bmp", "image"},
      {"d.heif", "application/octet-stream", 200, "d.heif", "image/heif", "image"},
      {"e.png", "image/png", 200, "e.png", "image/png", "image"},
  };
  Session s = open();
  std::vector<std::pair<const UploadCase*, std::string>> accepted;  // case, body
  int n = 0;
  for (const UploadCase& c : cases) {
    std::string body = "bytes of file " + std::to_string(++n);
    HttpResult r = upload(s, c.name, c.type, body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    json answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.value("message", ""),
              c.status == 200 ? "Enviado"
                              : "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint.")
        << c.name;
    EXPECT_EQ(answer.value("ok", false), c.status == 200);
    EXPECT_EQ(r.body.find("\"message\""), 1u) << "message comes first: " << r.body;
    if (c.status == 200) accepted.emplace_back(&c, body);
  }
  json files = listed(s);
  ASSERT_EQ(files.size(), accepted.size()) << files.dump();
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const UploadCase& c = *accepted[i].first;
    EXPECT_EQ(files[i]["name"], c.listedName);
    EXPECT_EQ(files[i]["size"], accepted[i].second.size());
    HttpResult got =
        kiosk("GET", s, "/file?p=" + http::percentEncode(files[i]["pathname"].get<std::string>()));
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body, accepted[i].second);
    EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(got.header("Content-Type"), c.servedType) << c.name;
    // The kiosk's two checks: the listed name alone, then the name with the served type.
    EXPECT_NE(kindOf(c.listedName, ""), "") << c.name;
    EXPECT_EQ(kindOf(c.listedName, got.header("Content-Type")), c.kind) << c.name;
  }
}

TEST_P(RelayTest, SizeLimitsAreCheckedBeforeTheBodyIsRead) {
  Session s = open();
  std::string path = s.url.substr(s.url.find("/r/")) + "/upload?name=a.pdf";
  std::uint16_t port = service_->service().port();
  std::string tooBig =
      rawExchange(port, "POST " + path +
                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/pdf\r\n"
                            "Content-Length: 52428801\r\n\r\n");
  EXPECT_NE(tooBig.find("413"), std::string::npos) << tooBig;
  EXPECT_NE(tooBig.find("Arquivo grande demais. O limite é 50 MB."), std::string::npos);
  std::string chunked =
      rawExchange(port, "POST " + path +
                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/pdf\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("411"), std::string::npos) << chunked;
  EXPECT_NE(chunked.find("Envio inválido. Tente de novo."), std::string::npos);
  HttpResult empty = upload(s, "a.pdf", "application/pdf", "");
  EXPECT_EQ(empty.status, 411);
  // Exactly the limit is accepted and comes back whole.
  std::string limit(52428800, 'x');
  HttpResult big = upload(s, "grande.pdf", "application/pdf", limit);
  ASSERT_EQ(big.status, 200) << big.body;
  json files = listed(s);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["size"], 52428800);
  HttpResult back = kiosk("GET", s, "/file?p=" + files[0]["pathname"].get<std::string>());
  EXPECT_EQ(back.body.size(), limit.size());
  EXPECT_TRUE(back.body == limit);
}

TEST_P(RelayTest, AnUploadCutShortLeavesNothingBehind) {
  Session s = open();
  std::string path = s.url.substr(s.url.find("/r/")) + "/upload?name=a.pdf";
  std::string answer = rawExchange(service_->service().port(),
                                   "POST " + path +
                                       " HTTP/1.1\r\nHost: x\r\nContent-Type: application/pdf\r\n"
                                       "Content-Length: 1000\r\n\r\n" +
                                       std::string(600, 'x'),
                                   std::chrono::milliseconds(3000), true);
  EXPECT_TRUE(answer.empty() || answer.find("O envio foi interrompido") != std::string::npos)
      << answer;
  // The handler may still be finishing: wait for its clean-up.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (storedLeft() != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(storedLeft(), 0);
  EXPECT_EQ(listed(s).size(), 0u);
}

TEST_P(RelayTest, KioskRequestsNeedTheSessionsOwnSecret) {
  Session s = open();
  Session other = open();
  ASSERT_EQ(upload(s, "a.pdf", "application/pdf", "pdf").status, 200);
  for (const std::string& secret :
       {std::string("wrong"), other.secret, s.secret.substr(0, s.secret.size() - 1), s.secret + "x",
        std::string()}) {
    for (const char* suffix : {"/files", "/file?p=x"}) {
      HttpResult r = kiosk("GET", s, suffix, secret);
      EXPECT_EQ(r.status, 401) << secret << suffix;
      EXPECT_NE(json::parse(r.body, nullptr, false).value("error", ""), "");
    }
    EXPECT_EQ(kiosk("DELETE", s, "", secret).status, 401);
  }
  HttpResult noHeader = get(base() + "/api/relay/session/" + s.code + "/files");
  EXPECT_EQ(noHeader.status, 401);
  // The session is untouched.
  EXPECT_EQ(listed(s).size(), 1u);
  Session unknown{"aaaaaaaaaa", s.secret, ""};
  EXPECT_EQ(kiosk("GET", unknown, "/files").status, 404);
}

TEST_P(RelayTest, DeletedFilesAndEndedSessionsAreGoneAtOnce) {
  Session s = open();
  ASSERT_EQ(upload(s, "a.pdf", "application/pdf", std::string(3 << 20, 'a')).status, 200);
  ASSERT_EQ(upload(s, "b.jpg", "image/jpeg", "jpeg").status, 200);
  json files = listed(s);
  ASSERT_EQ(files.size(), 2u);
  std::string first = files[0]["pathname"];
  EXPECT_EQ(kiosk("DELETE", s, "/file?p=" + first).status, 200);
  EXPECT_EQ(kiosk("GET", s, "/file?p=" + first).status, 404);
  ASSERT_EQ(listed(s).size(), 1u);
  EXPECT_EQ(kiosk("DELETE", s, "").status, 200);
  EXPECT_EQ(storedLeft(), 0);
  EXPECT_EQ(kiosk("GET", s, "/files").status, 404);
  EXPECT_EQ(get(s.url).status, 404);
  HttpResult late = upload(s, "c.pdf", "application/pdf", "pdf");
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(storedLeft(), 0);
}

TEST_P(RelayTest, IdleSessionsExpireAndTheSweeperDeletesTheirFiles) {
  server::ServerOptions options;
  options.relayIdleSeconds = 1;
  start(options);
  Session s = open();
  ASSERT_EQ(upload(s, "a.pdf", "application/pdf", "pdf").status, 200);
  // Every request to the session counts as activity, so nothing may ask until the idle time
  // has surely passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(kiosk("GET", s, "/files").status, 404);
  EXPECT_EQ(get(s.url).status, 404);
  // The periodic sweeper may have been first.
  EXPECT_GE(service_->service().sweepNow(), 0);
  EXPECT_EQ(storedLeft(), 0);
  server::Database::Lease conn = service_->db().lease();
  EXPECT_EQ(conn->run("SELECT COUNT(*) FROM relay_sessions", {}).rows[0].integer(0), 0);
}

// Sweeping scans every stored piece of every file: it runs once per period, never because
// requests come and go.
TEST_P(RelayTest, TheSweeperKeepsToItsPeriodWhateverTheTraffic) {
  server::ServerOptions options;
  options.relayIdleSeconds = 1;
  options.sweepSeconds = 3600;
  start(options);
  Session s = open();
  ASSERT_EQ(upload(s, "a.pdf", "application/pdf", "pdf").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto stored = [&] {
    server::Database::Lease conn = service_->db().lease();
    return conn->run("SELECT COUNT(*) FROM relay_sessions WHERE code = $1", {s.code})
        .rows[0]
        .integer(0);
  };
  for (int i = 0; i < 20; ++i) {
    open();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(stored(), 1) << "swept after request " << i;
  }
  EXPECT_GE(service_->service().sweepNow(), 1);  // the sessions opened meanwhile expire too
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(storedLeft(), 0);
}

TEST_P(RelayTest, FilesPerSessionAreLimited) {
  server::RelayOptions relay;
  relay.maxFiles = 2;
  start(relay);
  Session s = open();
  EXPECT_EQ(upload(s, "1.pdf", "application/pdf", "1").status, 200);
  EXPECT_EQ(upload(s, "2.pdf", "application/pdf", "2").status, 200);
  HttpResult third = upload(s, "3.pdf", "application/pdf", "3");
  EXPECT_EQ(third.status, 422);
  EXPECT_EQ(json::parse(third.body)["message"], "Limite de itens atingido no quiosque.");
  EXPECT_EQ(listed(s).size(), 2u);
}

TEST_P(RelayTest, UploadsSentAllAtOnceStillStopAtTheLimit) {
  server::RelayOptions relay;
  relay.maxFiles = 3;
  start(relay);
  Session s = open();
  std::vector<std::future<long>> answers;
  for (int i = 0; i < 12; ++i) {
    answers.push_back(std::async(std::launch::async, [this, &s, i] {
      return upload(s, std::to_string(i) + ".pdf", "application/pdf", "pdf").status;
    }));
  }
  std::map<long, int> statuses;
  for (auto& answer : answers) ++statuses[answer.get()];
  EXPECT_EQ(statuses, (std::map<long, int>{{200, 3}, {422, 9}}));
  EXPECT_EQ(listed(s).size(), 3u);
}

TEST_P(RelayTest, OpeningsUploadsAndWrongCodesAreRateLimitedPerClient) {
  server::RelayOptions relay;
  relay.opensPerWindow = 3;
  relay.uploadsPerWindow = 2;
  relay.failuresPerWindow = 3;
  start(relay);
  Session s = open();
  open();
  open();
  HttpResult fourth = postJSON(base() + "/api/relay/session", "{}");
  EXPECT_EQ(fourth.status, 429);
  EXPECT_NE(json::parse(fourth.body).value("error", ""), "");

  EXPECT_EQ(upload(s, "1.pdf", "application/pdf", "1").status, 200);
  EXPECT_EQ(upload(s, "2.pdf", "application/pdf", "2").status, 200);
  EXPECT_EQ(upload(s, "3.pdf", "application/pdf", "3").status, 429);

  // Guessing codes: after three misses further misses are refused for a while, while a live
  // code and the kiosk's secret still prove themselves.
  for (const char* guess : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}) {
    EXPECT_EQ(get(base() + "/r/" + guess).status, 404);
  }
  EXPECT_EQ(get(base() + "/r/dddddddddd").status, 429);
  EXPECT_EQ(kiosk("GET", s, "/files", "wrong-secret").status, 429);
  EXPECT_EQ(get(s.url).status, 200);
  EXPECT_EQ(kiosk("GET", s, "/files").status, 200);
}

// A neighbour behind the same public address (the shop's Wi-Fi, a carrier's NAT) guessing
// codes does not stop the kiosk's polling nor the phone page of a live session, nor its upload.
TEST_P(RelayTest, ANeighboursUnknownCodesNeverStopTheKioskOrItsPhones) {
  Session s = open();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(get(base() + "/r/zzzzzzz" + std::to_string(100 + i)).status, 404) << i;
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(get(base() + "/r/yyyyyyy" + std::to_string(100 + i)).status, 429) << i;
  }
  EXPECT_EQ(kiosk("GET", s, "/files").status, 200);
  EXPECT_EQ(get(s.url).status, 200);
  EXPECT_EQ(upload(s, "foto.jpg", "image/jpeg", "jpeg").status, 200);
  EXPECT_EQ(listed(s).size(), 1u);
  // Wrong secrets at this session's code, from any address, refuse only wrong secrets.
  for (int i = 0; i < 30; ++i) {
    HttpResult wrong = fetch({"GET",
                              base() + "/api/relay/session/" + s.code + "/files",
                              {{"Authorization", "Bearer wrong-" + std::to_string(i)}},
                              std::nullopt,
                              "127.0.0.2"});
    EXPECT_EQ(wrong.status, 401) << i;
  }
  EXPECT_EQ(fetch({"GET",
                   base() + "/api/relay/session/" + s.code + "/files",
                   {{"Authorization", "Bearer wrong-again"}},
                   std::nullopt,
                   "127.0.0.3"})
                .status,
            429);
  EXPECT_EQ(kiosk("GET", s, "/files").status, 200);
}

// Each lookup takes its place in the limit before the check: wrong codes sent all at once cannot
// all pass a limit that none of them has reached yet, and right ones give their place back.
// A file is recorded only in a session that still exists and has a place left; a refusal
// records nothing.
TEST_P(RelayTest, AFileIsRecordedOnlyInALiveSessionWithAPlaceLeft) {
  std::unique_ptr<server::FileStore> store = server::makeChunkStore(service_->db(), 1024, 1);
  server::RelaySessions sessions(service_->db(), *store, 60000);
  server::NewSession s = sessions.open("Loja Centro", 1000);
  ASSERT_EQ(s.error, "");
  auto begin = [&](const std::string& id) {
    return sessions.beginFile(s.code, {id, "a.pdf", "application/pdf", 0}, "127.0.0.1", 1000, 2,
                              {1 << 30, 1 << 30});
  };
  EXPECT_EQ(begin("first").begun, server::Begun::recorded);
  EXPECT_EQ(begin("second").begun, server::Begun::recorded);
  server::BeginResult full = begin("third");
  EXPECT_EQ(full.begun, server::Begun::full);
  EXPECT_EQ(full.error, "");
  ASSERT_EQ(sessions.end(s.code), "");
  server::BeginResult gone = begin("fourth");
  EXPECT_EQ(gone.begun, server::Begun::gone);
  EXPECT_EQ(gone.error, "");
  EXPECT_EQ(storedLeft(), 0);
}

TEST_P(RelayTest, WrongCodesSentAllAtOnceStillStopAtTheLimit) {
  server::RelayOptions relay;
  relay.failuresPerWindow = 3;
  start(relay);
  Session s = open();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(s.url).status, 200);
  std::vector<std::future<long>> answers;
  for (int i = 0; i < 24; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return get(base() + "/r/" + std::string(9, 'a') + "abcdefghijkmnpqrstuvwxyz2"[i]).status;
    }));
  }
  std::map<long, int> statuses;
  for (auto& answer : answers) ++statuses[answer.get()];
  EXPECT_EQ(statuses, (std::map<long, int>{{404, 3}, {429, 21}}));
}

// Behind a trusted reverse proxy each phone is counted by the address the proxy saw; from any
// other peer the header is the client's own word and is ignored: the peer itself is counted.
TEST_P(RelayTest, LimitsCountTheForwardedAddressOnlyFromATrustedProxy) {
  for (const char* proxy : {"127.0.0.0/8", "::1", "192.0.2.1"}) {
    bool trusted = std::string(proxy) == "127.0.0.0/8";
    server::RelayOptions relay;
    relay.opensPerWindow = 1;
    server::ServerOptions options;
    options.trustProxy.networks.push_back(*server::parseProxyNetwork(proxy));
    service_ =
        std::make_unique<TestService>(GetParam(), relay, server::DashboardOptions{}, options);
    ASSERT_EQ(service_->error(), "");
    auto openFrom = [&](const std::string& forwardedFor) {
      return fetch({"POST",
                    base() + "/api/relay/session",
                    {{"Content-Type", "application/json"}, {"X-Forwarded-For", forwardedFor}},
                    std::string("{}")})
          .status;
    };
    EXPECT_EQ(openFrom("198.51.100.7, 203.0.113.1"), 200) << proxy;
    EXPECT_EQ(openFrom("203.0.113.1"), 429) << proxy;
    // A forged entry to the left changes nothing; a new client behind the proxy is new.
    EXPECT_EQ(openFrom("198.51.100.8, 203.0.113.1"), 429) << proxy;
    EXPECT_EQ(openFrom("203.0.113.1, 203.0.113.2"), trusted ? 200 : 429) << proxy;
    // Through a second trusted hop (127.0.0.5) the client is the address before it.
    EXPECT_EQ(openFrom("203.0.113.3, 127.0.0.5"), trusted ? 200 : 429) << proxy;
    EXPECT_EQ(openFrom("203.0.113.3"), 429) << proxy;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RelayTest, testing::Values(Backend::sqlite, Backend::postgres),
                         backendName);

}  // namespace
}  // namespace tamsel::test
