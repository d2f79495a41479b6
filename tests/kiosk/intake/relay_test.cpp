/*
 * Tests the relay upload path. `openRelay` posts the kiosk name to the relay and keeps the code,
 * secret and link it gets back. A poller then lists the session's files once per period, using the
 * secret as a bearer token, and handles each file in list order. Each file is refused by name,
 * size or item limit before any download, or downloaded, checked and stored as an item. Either way
 * the file is then deleted on the relay, and `closeRelay` ends the session with one DELETE.
 * `FakeRelay` plays the relay and records every request. The fixture points `TAMSEL_RELAY_URL` at
 * it and, in TearDown, waits for every opened session's poller and its end request.
 */
#include "relay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_relay.h"
#include "support/kiosk_fixture.h"
#include "support/office_files.h"
#include "support/upload_client.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::BodyShape;
using test::FakeFile;
using test::FakeRelay;

// The messages are compared exactly, both with what the screen gets and with what the log holds.
constexpr char kNoInternet[] =
    "Sem conexão com a internet. Confira a internet deste aparelho e tente de novo.";
constexpr char kOpenFailed[] = "Não foi possível abrir o recebimento de arquivos. Tente de novo.";
constexpr char kInterrupted[] = "O download foi interrompido.";

// Quick enough for tests, long enough for 50 MB over loopback in a sanitizer build.
constexpr RelayTiming kFast{5000ms, 50ms};
// For answers that never come: the client gives up after this.
constexpr RelayTiming kImpatient{400ms, 50ms};

// Polls `done` every 10 ms until it holds or `limit` passes. Returns whether it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Fields that are not set here, such as the download status, listed size and body shape, keep
// their `FakeFile` defaults for each test to override.
FakeFile fakeFile(std::string pathname, std::string name, std::string content,
                  std::string contentType = "application/octet-stream") {
  FakeFile file;
  file.pathname = std::move(pathname);
  file.name = std::move(name);
  file.content = std::move(content);
  file.contentType = std::move(contentType);
  return file;
}

class RelayTest : public test::KioskFixture {
 protected:
  void SetUp() override {
    // Two trailing slashes: both must go before the paths are added.
    ::setenv("TAMSEL_RELAY_URL", (fake.baseURL() + "//").c_str(), 1);
    // The timing is global; TearDown puts the default back so later tests do not inherit it.
    setRelayTiming(kFast);
    KioskFixture::SetUp();
  }

  void TearDown() override {
    // Closing first makes every poller stop, so none is still running or writing when the base
    // fixture tears down.
    closeRelay(app());
    for (const auto& session : opened) {
      EXPECT_TRUE(session->waitForPollerEnd(5000ms)) << session->code;
      // The end request reads the environment; let it do so before the variable goes.
      waitUntil([&] { return fake.count("DELETE", sessionPath(*session)) > 0; }, 2000ms);
    }
    KioskFixture::TearDown();
    ::unsetenv("TAMSEL_RELAY_URL");
    setRelayTiming(RelayTiming{});
  }

  // Opens a session with `timing`; TearDown waits for its poller.
  std::shared_ptr<RelayUpload> open(const RelayTiming& timing = kFast) {
    // The timing is set just before `openRelay`, so the new session polls at this period and gives
    // up after this limit.
    setRelayTiming(timing);
    OpenRelayResult result = openRelay(app());
    EXPECT_EQ(result.error, "");
    // Only sessions that opened are tracked, so TearDown never waits on a failed opening.
    if (result.relay) opened.push_back(result.relay);
    return result.relay;
  }

  static std::string sessionPath(const RelayUpload& session, const std::string& suffix = "") {
    return "/api/relay/session/" + session.code + suffix;
  }

  // Returns true once the relay was asked to delete `pathname` in `session`.
  bool deletedOnRelay(const RelayUpload& session, const std::string& pathname) {
    // Counts DELETE requests on the file path whose pathname parameter equals `pathname`.
    return fake.count("DELETE", sessionPath(session, "/file"), pathname) > 0;
  }

  std::size_t downloads(const RelayUpload& session, const std::string& pathname) {
    return fake.count("GET", sessionPath(session, "/file"), pathname);
  }

  std::size_t lists(const RelayUpload& session) {
    return fake.count("GET", sessionPath(session, "/files"));
  }

  bool logged(const std::string& name, const std::string& message) {
    // This is the exact shape of the line logged for a refused phone file.
    std::string line = "arquivo do celular recusado (" + name + "): " + message + "\n";
    return test::readFile(data.file("tamsel.log")).find(line) != std::string::npos;
  }

  // Waits for the log line of a refused file: it is written after the relay's delete.
  bool waitLogged(const std::string& name, const std::string& message) {
    return waitUntil([&] { return logged(name, message); });
  }

  std::vector<Item> items() {
    // Items are copied under `mu` because the poller adds them from its own thread.
    std::lock_guard<std::mutex> lock(app().mu);
    return app().items;
  }

  // Stored files are named by item ID, so a leftover download shows up here as an extra name.
  std::vector<std::string> storedFiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(app().jobsDir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  FakeRelay fake;
  std::vector<std::shared_ptr<RelayUpload>> opened;
};

TEST_F(RelayTest, OpeningPostsTheKioskNameBelowTheBaseWithoutItsSlashes) {
  app().store.Update([](State& s) { s.Settings.KioskName = "Loja <1> & Cia \"Centro\""; });
  fake.addSession({"K7Q-2b", "segredo-aberto", "https://relay.example/s/K7Q-2b"});
  auto session = open();
  ASSERT_TRUE(session);

  std::vector<test::RelayRequest> requests = fake.requests();
  ASSERT_GE(requests.size(), 1u);
  const test::RelayRequest& first = requests.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/relay/session");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // Opening is the only request sent without the bearer header, since no secret exists yet.
  EXPECT_EQ(first.header("Authorization"), "");
  // With exceptions turned off, a body that is not JSON parses to a discarded value and the
  // comparison fails instead of throwing.
  auto body = nlohmann::json::parse(first.body, nullptr, false);
  // The kiosk name goes out unchanged inside JSON, with no HTML escaping.
  EXPECT_EQ(body, nlohmann::json({{"kioskName", "Loja <1> & Cia \"Centro\""}})) << first.body;

  EXPECT_EQ(session->code, "K7Q-2b");
  EXPECT_EQ(session->secret, "segredo-aberto");
  EXPECT_EQ(session->URL, "https://relay.example/s/K7Q-2b");
  std::lock_guard<std::mutex> lock(app().mu);
  EXPECT_EQ(app().relay, session);
}

TEST_F(RelayTest, ListsOnePeriodAfterOpeningWithTheSecretAsBearer) {
  fake.addSession({"ab12", "s3nha de sessao", "https://relay.example/s/ab12"});
  auto session = open({5000ms, 600ms});
  ASSERT_TRUE(session);
  // Right after opening, no list has been sent yet.
  EXPECT_EQ(lists(*session), 0u) << "the first list waits one period";

  // A second list proves the poller repeats, not just the first request.
  ASSERT_TRUE(waitUntil([&] { return lists(*session) >= 2; }));
  for (const test::RelayRequest& r : fake.requests()) {
    if (r.path != sessionPath(*session, "/files")) continue;
    EXPECT_EQ(r.target, "/api/relay/session/ab12/files");
    EXPECT_EQ(r.header("Authorization"), "Bearer s3nha de sessao");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(RelayTest, FetchesDeletesAndEndsWithTheEncodedPathNameAndBearer) {
  fake.addSession({"c0de", "segredo", "https://relay.example/s/c0de"});
  fake.addFile(fakeFile("a b&c", "contrato.pdf", test::kTinyPdf, "application/pdf"));
  auto session = open();
  ASSERT_TRUE(session);
  // The delete comes after the download, so seeing it means the whole file was handled.
  ASSERT_TRUE(waitUntil([&] { return deletedOnRelay(*session, "a b&c"); }));

  std::vector<test::RelayRequest> requests = fake.requests();
  std::vector<std::string> fileRequests;
  for (const test::RelayRequest& r : requests) {
    if (r.path != "/api/relay/session/c0de/file") continue;
    fileRequests.push_back(r.method + " " + r.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer segredo");
    EXPECT_EQ(r.body, "");
  }
  // The pathname is form-encoded: the space becomes '+' and '&' becomes "%26". The download comes
  // before the delete.
  EXPECT_EQ(fileRequests,
            (std::vector<std::string>{"GET /api/relay/session/c0de/file?p=a+b%26c",
                                      "DELETE /api/relay/session/c0de/file?p=a+b%26c"}));

  std::vector<Item> got = items();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "contrato");
  EXPECT_EQ(got[0].Kind, "pdf");
  EXPECT_EQ(got[0].ID.size(), 10u);
  // The file is stored under the item's 10-character ID inside `jobsDir`.
  EXPECT_EQ(got[0].path, (std::filesystem::path(app().jobsDir) / got[0].ID).string());
  EXPECT_EQ(test::readFile(got[0].path), test::kTinyPdf);

  // Closing twice tells the relay once.
  closeRelay(app());
  closeRelay(app());
  EXPECT_TRUE(session->waitForPollerEnd(5000ms));
  ASSERT_TRUE(waitUntil([&] { return fake.count("DELETE", "/api/relay/session/c0de") > 0; }));
  for (const test::RelayRequest& r : fake.requests()) {
    if (r.path != "/api/relay/session/c0de") continue;
    EXPECT_EQ(r.target, "/api/relay/session/c0de");
    EXPECT_EQ(r.header("Authorization"), "Bearer segredo");
  }
  // Only one end request goes out, so the second `closeRelay` sends nothing.
  EXPECT_EQ(fake.count("DELETE", "/api/relay/session/c0de"), 1u);
  std::lock_guard<std::mutex> lock(app().mu);
  EXPECT_EQ(app().relay, nullptr);
}

TEST_F(RelayTest, StoresFilesInListOrderUnderTheirShownNameAndKind) {
  struct Case {
    std::string name, content, contentType, shown, kind;
  };
  const std::vector<Case> cases = {
      {"  Praia 2024.JPG ", test::kTinyJpeg, "image/jpeg", "Praia 2024", "image"},
      {"scan.png", test::kTinyPdf, "application/pdf", "scan", "pdf"},
      {"foto.heic", "heic bytes", "application/octet-stream", "foto", "image"},
      {"recibo.pdf", test::kTinyPdf, "text/plain", "recibo", "pdf"},
      {"pasta.v2/cupom.webp", test::kTinyPng, "", "pasta.v2/cupom", "image"},
      // A relay that converts sends the document as its PDF, under the customer's name.
      {"curriculo.docx", test::kTinyPdf, "application/pdf", "curriculo.docx", "pdf"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fake.addFile(
        fakeFile("p" + std::to_string(i), cases[i].name, cases[i].content, cases[i].contentType));
  }
  ASSERT_TRUE(open());
  ASSERT_TRUE(waitUntil([&] { return items().size() == cases.size(); }));
  std::vector<Item> got = items();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].Name, cases[i].shown) << cases[i].name;
    EXPECT_EQ(got[i].Kind, cases[i].kind) << cases[i].name;
    EXPECT_EQ(test::readFile(got[i].path), cases[i].content) << cases[i].name;
    // None of these needs a conversion, so none is marked as converting.
    EXPECT_FALSE(got[i].converting) << cases[i].name;
  }
}

TEST_F(RelayTest, ADocumentFromARelayThatDoesNotConvertIsConvertedHere) {
  fake.addFile(fakeFile("d1", "curriculo.docx", test::wordDocument({"Primeira", "Segunda"}),
                        "application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
  fake.addFile(fakeFile("p1", "foto.jpg", test::kTinyJpeg, "image/jpeg"));
  auto session = open();
  ASSERT_TRUE(session);
  // The document is added at once while it converts, so it comes first in the list, ahead of the
  // photo.
  ASSERT_TRUE(waitUntil([&] { return items().size() == 2; }, 60000ms));
  ASSERT_TRUE(waitUntil([&] { return !items()[0].converting; }, 180000ms));
  Item document = items()[0];
  EXPECT_EQ(document.Name, "curriculo.docx");
  EXPECT_EQ(document.Kind, "pdf");
  std::string pdf = test::readFile(document.path);
  EXPECT_EQ(test::pdfPageCount(pdf), 2);
  EXPECT_NE(test::pdfText(pdf).find("Segunda"), std::string::npos);
  EXPECT_EQ(items()[1].Name, "foto");
  // The downloaded document is gone; the PDF and the photo stay.
  EXPECT_EQ(storedFiles().size(), 2u);
  EXPECT_TRUE(deletedOnRelay(*session, "d1"));
}

// When a reply has no usable secret, the relay's own "error" text goes to the screen if it sent
// one. Otherwise a missing or empty secret, a status other than 200 or a body that is not JSON all
// give the generic open message. No connection, or no reply within the limit, gives the
// no-internet message.
TEST_F(RelayTest, FailedOpeningsGiveTheScreenAMessageAndOpenNothing) {
  struct Case {
    const char* what;
    std::function<void(FakeRelay&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"port closed", [](FakeRelay& f) { f.stopListening(); }, kNoInternet},
      {"answer past the limit", [](FakeRelay& f) { f.holdEveryAnswer(3000ms); }, kNoInternet},
      {"no secret",
       [](FakeRelay& f) { f.setOpenAnswer(200, R"({"code":"c1","url":"https://r.example/s"})"); },
       kOpenFailed},
      {"no secret, the relay's text",
       [](FakeRelay& f) {
         f.setOpenAnswer(
             200, R"({"code":"c1","url":"https://r.example/s","error":"Relay em manutenção"})");
       },
       "Relay em manutenção"},
      {"empty secret",
       [](FakeRelay& f) { f.setOpenAnswer(200, R"({"code":"c1","secret":"","url":"u"})"); },
       kOpenFailed},
      {"refused with a text",
       [](FakeRelay& f) { f.setOpenAnswer(503, R"({"error":"Limite de sessões atingido"})"); },
       "Limite de sessões atingido"},
      {"complete but not 200",
       [](FakeRelay& f) { f.setOpenAnswer(500, R"({"code":"c","secret":"s","url":"u"})"); },
       kOpenFailed},
      {"not JSON", [](FakeRelay& f) { f.setOpenAnswer(200, "<html>ok</html>"); }, kOpenFailed},
  };
  // With a 400 ms limit, the case that holds every answer for 3000 ms must time out.
  setRelayTiming(kImpatient);
  for (const Case& c : cases) {
    // Each case gets its own relay, torn down at the end of the iteration. A failed opening adds
    // nothing to `opened`.
    FakeRelay relay;
    c.script(relay);
    ::setenv("TAMSEL_RELAY_URL", relay.baseURL().c_str(), 1);
    OpenRelayResult result = openRelay(app());
    EXPECT_EQ(result.relay, nullptr) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
    std::lock_guard<std::mutex> lock(app().mu);
    EXPECT_EQ(app().relay, nullptr) << c.what;
  }
}

TEST_F(RelayTest, ASecondOpeningEndsTheFirstSession) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->code, second->code);
  // The first session's poller stops and its end request is sent exactly once, while the second
  // keeps listing.
  EXPECT_TRUE(first->waitForPollerEnd(5000ms));
  EXPECT_TRUE(waitUntil([&] { return fake.count("DELETE", sessionPath(*first)) == 1; }));
  EXPECT_TRUE(waitUntil([&] { return lists(*second) >= 2; }));
  // A 0 ms wait that returns false means the second poller is still running.
  EXPECT_FALSE(second->waitForPollerEnd(0ms));
  std::lock_guard<std::mutex> lock(app().mu);
  EXPECT_EQ(app().relay, second);
}

// The 401, 500 and non-JSON answers keep the poller listing. A 404 stops it after its one list but
// leaves `app().relay` set until the next close. In no case is the listed file downloaded.
TEST_F(RelayTest, OnlyA404ListAnswerEndsThePolling) {
  struct Case {
    int status;
    std::string body;
    bool ends;
  };
  const std::vector<Case> cases = {
      {401, R"({"error":"não autorizado"})", false},
      {500, "{}", false},
      {200, "isto não é JSON", false},
      {404, R"({"error":"sessão encerrada"})", true},
  };
  fake.addFile(fakeFile("f1", "foto.jpg", test::kTinyJpeg));
  for (const Case& c : cases) {
    fake.setListAnswer(c.status, c.body);
    // Each open ends the session from the previous iteration.
    auto session = open();
    ASSERT_TRUE(session) << c.status;
    if (c.ends) {
      EXPECT_TRUE(session->waitForPollerEnd(5000ms)) << c.status;
      EXPECT_EQ(lists(*session), 1u) << c.status;
      std::lock_guard<std::mutex> lock(app().mu);
      EXPECT_EQ(app().relay, session) << "the record stays until the next close";
    } else {
      EXPECT_TRUE(waitUntil([&] { return lists(*session) >= 3; })) << c.status;
      EXPECT_FALSE(session->waitForPollerEnd(0ms)) << c.status;
    }
    EXPECT_EQ(downloads(*session, "f1"), 0u) << c.status;
  }
}

TEST_F(RelayTest, AHandledFileIsNeverFetchedAgain) {
  // The fake keeps listing files after they are deleted, so only the poller's own record of
  // handled files stops them being fetched again.
  fake.keepDeletedListed(true);
  fake.addFile(fakeFile("f1", "foto.jpg", test::kTinyJpeg));
  fake.addFile(fakeFile("f2", "relatorio.docm", "docx bytes"));
  FakeFile failing = fakeFile("f3", "scan.pdf", test::kTinyPdf);
  failing.downloadStatus = 500;
  fake.addFile(failing);
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil([&] {
    return deletedOnRelay(*session, "f1") && deletedOnRelay(*session, "f2") &&
           deletedOnRelay(*session, "f3");
  }));
  std::size_t listed = lists(*session);
  // Three more lists after the deletes show that no handled file is fetched again.
  ASSERT_TRUE(waitUntil([&] { return lists(*session) >= listed + 3; }));

  EXPECT_EQ(downloads(*session, "f1"), 1u);
  // "f2" is refused by its name and never downloaded. "f3" fails with 500 once and is still
  // deleted, not retried.
  EXPECT_EQ(downloads(*session, "f2"), 0u);
  EXPECT_EQ(downloads(*session, "f3"), 1u);
  for (const char* pathname : {"f1", "f2", "f3"}) {
    EXPECT_EQ(fake.count("DELETE", sessionPath(*session, "/file"), pathname), 1u) << pathname;
  }
  EXPECT_EQ(items().size(), 1u);
  EXPECT_EQ(storedFiles().size(), 1u);
  EXPECT_TRUE(
      waitLogged("relatorio.docm", "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint."));
  EXPECT_TRUE(waitLogged("scan.pdf", "servidor respondeu 500"));
}

TEST_F(RelayTest, ADownloadWithoutAnswerIsFetchedOnTheNextList) {
  FakeFile file = fakeFile("f1", "foto.jpg", test::kTinyJpeg, "image/jpeg");
  // The first download gets no answer for 1500 ms, past the 400 ms limit of `kImpatient`. The
  // failure is logged and the file is not deleted, so the next list fetches it again.
  file.unansweredDownloads = 1;
  fake.addFile(file);
  fake.setUnansweredHold(1500ms);
  auto session = open(kImpatient);
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil([&] { return items().size() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return deletedOnRelay(*session, "f1"); }));

  EXPECT_TRUE(waitLogged("foto.jpg", "sem conexão"));
  EXPECT_EQ(downloads(*session, "f1"), 2u);
  EXPECT_EQ(fake.count("DELETE", sessionPath(*session, "/file"), "f1"), 1u);
  // The relay keeps the file until the download that got an answer.
  std::vector<std::string> order;
  for (const test::RelayRequest& r : fake.requests()) {
    if (r.path == sessionPath(*session, "/file")) order.push_back(r.method);
  }
  // The order GET, GET, DELETE shows the relay's copy survives the failed attempt. The single
  // stored file shows the failed attempt left nothing behind.
  EXPECT_EQ(order, (std::vector<std::string>{"GET", "GET", "DELETE"}));
  EXPECT_EQ(storedFiles(), std::vector<std::string>{items()[0].ID});
}

// The limit is 50 MB = 52,428,800 bytes. A listed size one byte over is refused without a
// download, and the exact limit passes. Cutting 120 'a's plus ".pdf" (124 characters) to 120
// leaves no extension, so that name is refused. With `MaxItems` at 1, "exato" takes the only place
// and "segunda" is refused.
TEST_F(RelayTest, RefusesByNameSizeAndItemLimitBeforeDownloading) {
  struct Case {
    std::string pathname, name, message;  // message "": accepted
    std::optional<std::int64_t> listedSize;
  };
  const std::vector<Case> cases = {
      {"r1", "relatorio.docm", "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint.",
       std::nullopt},
      {"r2", "grande.pdf", "Arquivo grande demais. O limite é 50 MB.", 52428801},
      // Cut to 120 characters, the name loses its extension.
      {"r3", std::string(120, 'a') + ".pdf",
       "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint.", std::nullopt},
      {"r4", "exato.pdf", "", 52428800},
      {"r5", "segunda.jpg", "Limite de itens atingido no quiosque.", std::nullopt},
  };
  app().store.Update([](State& s) { s.Settings.MaxItems = 1; });
  for (const Case& c : cases) {
    FakeFile file = fakeFile(c.pathname, c.name, test::kTinyPdf);
    file.listedSize = c.listedSize;
    fake.addFile(file);
  }
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil([&] {
    for (const Case& c : cases) {
      if (!deletedOnRelay(*session, c.pathname)) return false;
    }
    return true;
  }));
  for (const Case& c : cases) {
    // Only the accepted file is downloaded, but every file, refused or not, is deleted on the
    // relay.
    EXPECT_EQ(downloads(*session, c.pathname), c.message.empty() ? 1u : 0u) << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(waitLogged(c.name, c.message)) << c.name;
    }
  }
  std::vector<Item> got = items();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "exato");
}

TEST_F(RelayTest, DropsDownloadsThatAreTooLongEmptyOrBroken) {
  struct Case {
    std::string name;
    std::uint64_t zeroBytes;
    std::string content;
    BodyShape shape;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"sessenta.pdf", 60ull << 20, "", BodyShape::whole, false},
      {"um-byte-a-mais.pdf", 52428801, "", BodyShape::whole, false},
      {"vazio.pdf", 0, "", BodyShape::whole, false},
      {"cortado.pdf", 0, std::string(4000, 'x'), BodyShape::cutShort, false},
      {"no-limite.pdf", 52428800, "", BodyShape::whole, true},
  };
  for (const Case& c : cases) {
    FakeFile file = fakeFile(c.name, c.name, c.content, "application/pdf");
    file.zeroBytes = c.zeroBytes;
    file.shape = c.shape;
    // With a listed size of 0, only the bytes actually received decide. 60 MiB (62,914,560 bytes)
    // and 52,428,801 bytes go over the limit, an empty body and a body cut short fail, and exactly
    // 52,428,800 bytes is kept.
    file.listedSize = 0;  // the relay's size says nothing about the body
    fake.addFile(file);
  }
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const Case& c : cases) {
          if (!deletedOnRelay(*session, c.name)) return false;
        }
        return true;
      },
      20000ms));
  for (const Case& c : cases) {
    if (!c.kept) {
      EXPECT_TRUE(waitLogged(c.name, kInterrupted)) << c.name;
    }
  }
  EXPECT_FALSE(logged("no-limite.pdf", kInterrupted));
  std::vector<Item> got = items();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "no-limite");
  EXPECT_EQ(std::filesystem::file_size(got[0].path), 52428800u);
  // No partial download of a dropped file is left on disk.
  EXPECT_EQ(storedFiles(), std::vector<std::string>{got[0].ID});
}

TEST_F(RelayTest, DropsADownloadThatOutlastsTheTimeLimit) {
  FakeFile file = fakeFile("lento", "lento.pdf", test::kTinyPdf, "application/pdf");
  file.shape = BodyShape::held;  // the header arrives, the body never does
  fake.addFile(file);
  // The 400 ms limit of `kImpatient` cuts the held body off, and the file is still deleted on the
  // relay.
  auto session = open(kImpatient);
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil([&] { return deletedOnRelay(*session, "lento"); }));
  EXPECT_TRUE(waitLogged("lento.pdf", kInterrupted));
  EXPECT_EQ(items().size(), 0u);
  EXPECT_EQ(storedFiles().size(), 0u);
}

TEST_F(RelayTest, ClosingDuringADownloadLeavesNoFileAndNoItem) {
  FakeFile slow = fakeFile("f1", "foto.jpg", test::kTinyJpeg, "image/jpeg");
  slow.shape = BodyShape::held;
  fake.addFile(slow);
  fake.addFile(fakeFile("f2", "segunda.jpg", test::kTinyJpeg, "image/jpeg"));
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil([&] { return downloads(*session, "f1") == 1; }));

  // Returns at once although the download goes on.
  closeRelay(app());
  ASSERT_TRUE(waitUntil([&] { return fake.count("DELETE", sessionPath(*session)) == 1; }));
  EXPECT_FALSE(session->waitForPollerEnd(0ms));
  fake.releaseHeldBodies();
  ASSERT_TRUE(session->waitForPollerEnd(5000ms));

  // Once the body arrives the download is dropped, because the session has ended. The poller stops
  // before "f2".
  EXPECT_TRUE(waitLogged("foto.jpg", "atendimento encerrado"));
  EXPECT_EQ(items().size(), 0u);
  EXPECT_EQ(storedFiles().size(), 0u);
  EXPECT_EQ(fake.count("DELETE", sessionPath(*session, "/file"), "f1"), 1u);
  EXPECT_EQ(downloads(*session, "f2"), 0u);
}

TEST_F(RelayTest, ARefusedFileNameCannotForgeALogLine) {
  // The name ends in ".docm", so it is refused and logged. Its carriage return, line feed and two
  // multibyte characters must each become a single '?'.
  const std::string name =
      "x\r\n2099/01/01 00:00:00 Dorvela 1.0.0 em http://127.0.0.1:47800\xE2\x80\xA8\xC2\x85.docm";
  fake.addFile(fakeFile("forjado", name, test::kTinyPdf));
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil([&] { return deletedOnRelay(*session, "forjado"); }));
  EXPECT_TRUE(waitLogged("x??2099/01/01 00:00:00 Dorvela 1.0.0 em http://127.0.0.1:47800??.docm",
                         "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint."));
  std::string log = test::readFile(data.file("tamsel.log"));
  // No line in the log may begin with the forged text.
  EXPECT_EQ(log.find("\n2099/"), std::string::npos) << log;
}

TEST_F(RelayTest, ADownloadAndAPhoneUploadNeverBothTakeTheLastPlace) {
  // With one place, a download in progress holds it from its start, so a phone upload made
  // meanwhile gets 422.
  app().store.Update([](State& s) { s.Settings.MaxItems = 1; });
  // The relay file arrives slowly: its place is held from the start of the download.
  FakeFile slow = fakeFile("f1", "foto.jpg", test::kTinyJpeg, "image/jpeg");
  slow.shape = BodyShape::held;
  fake.addFile(slow);
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil([&] { return downloads(*session, "f1") == 1; }));
  test::HttpResult phone =
      test::postFile(url("/api/local/add"), "a.pdf", "application/pdf", test::kTinyPdf, app().key);
  EXPECT_EQ(phone.status, 422);
  EXPECT_EQ(phone.body, "{\"message\":\"Limite de itens atingido no quiosque.\",\"ok\":false}\n");
  fake.releaseHeldBodies();
  ASSERT_TRUE(waitUntil([&] { return items().size() == 1; }));
  EXPECT_EQ(items()[0].Name, "foto");

  // The other way round: a phone upload under way holds the place, the relay file is refused
  // before its download.
  app().clearItems();
  std::string pdf = test::kTinyPdf;
  // Only the header and the first four PDF bytes are sent, so the phone upload stays in progress
  // and holds the place (`heldPlaces` is 1).
  test::UploadInFlight upload(
      service->port(), "POST /api/local/add?name=a.pdf HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(service->port()) + "\r\nX-Kiosk-Key: " + app().key +
                           "\r\nContent-Type: application/pdf\r\nContent-Length: " +
                           std::to_string(pdf.size()) + "\r\nConnection: close\r\n\r\n%PDF");
  ASSERT_TRUE(upload.sent());
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(app().mu);
    return app().heldPlaces == 1;
  }));
  fake.addFile(fakeFile("f2", "segunda.jpg", test::kTinyJpeg, "image/jpeg"));
  ASSERT_TRUE(waitUntil([&] { return deletedOnRelay(*session, "f2"); }));
  EXPECT_EQ(downloads(*session, "f2"), 0u);
  EXPECT_TRUE(waitLogged("segunda.jpg", "Limite de itens atingido no quiosque."));
  // Sending the rest of the PDF finishes the upload, which takes the place the relay file was
  // refused.
  std::string answer = upload.finish(pdf.substr(4));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].Name, "a");
}

// The moment a reset ends the visit between the poller's last test of the stop signal and the
// adding of its item: the session is no longer the open one, its stop signal not yet raised.
TEST_F(RelayTest, AFileArrivingAfterTheVisitEndedIsDroppedNotAdded) {
  FakeFile slow = fakeFile("f1", "foto.jpg", test::kTinyJpeg, "image/jpeg");
  slow.shape = BodyShape::held;
  fake.addFile(slow);
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil([&] { return downloads(*session, "f1") == 1; }));
  std::shared_ptr<RelayUpload> taken;
  {
    std::lock_guard<std::mutex> lock(app().mu);
    // Taking the session out of `app().relay` and clearing the items under `mu`, without raising
    // the stop signal, reproduces a reset landing in that moment. `taken` keeps the session object
    // alive.
    taken.swap(app().relay);
    app().items.clear();
  }
  fake.releaseHeldBodies();
  ASSERT_TRUE(waitUntil([&] { return deletedOnRelay(*session, "f1"); }));
  // The stop is raised only after the dropped file's delete, so the poller ends here.
  session->raiseStop();
  ASSERT_TRUE(session->waitForPollerEnd(5000ms));
  EXPECT_TRUE(waitLogged("foto.jpg", "atendimento encerrado"));
  EXPECT_EQ(items().size(), 0u);
  EXPECT_EQ(storedFiles().size(), 0u);
}

// Resets racing downloads that finish at the same time: whatever the order, nothing of a visit
// outlives its reset.
TEST_F(RelayTest, NoFileOutlivesAResetThatRacesItsDownload) {
  for (int round = 0; round < 25; ++round) {
    FakeFile file =
        fakeFile("r" + std::to_string(round), "foto.jpg", test::kTinyJpeg, "image/jpeg");
    file.shape = BodyShape::held;
    fake.addFile(file);
    auto session = open();
    ASSERT_TRUE(session);
    ASSERT_TRUE(waitUntil([&] { return downloads(*session, file.pathname) == 1; }));
    // The body is released on another thread while the reset runs, so the two race in a different
    // order across the 25 rounds.
    std::thread release([&] { fake.releaseHeldBodies(); });
    EXPECT_EQ(call("/api/reset", "{}").status, 200);
    release.join();
    ASSERT_TRUE(session->waitForPollerEnd(5000ms)) << "round " << round;
    EXPECT_EQ(items().size(), 0u) << "round " << round;
    EXPECT_EQ(storedFiles().size(), 0u) << "round " << round;
  }
}

TEST_F(RelayTest, TheSecretNeverReachesADiskFile) {
  const std::string secret = "segredo-que-nunca-vai-ao-disco";
  fake.addSession({"c1", secret, "https://relay.example/s/c1"});
  fake.addFile(fakeFile("f1", "relatorio.docm", "docx"));
  fake.addFile(fakeFile("f2", "foto.jpg", test::kTinyJpeg));
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil([&] { return deletedOnRelay(*session, "f2"); }));
  closeRelay(app());
  ASSERT_TRUE(session->waitForPollerEnd(5000ms));
  ASSERT_TRUE(
      waitLogged("relatorio.docm", "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint."));

  // Every regular file under the data directory is scanned, including the log with its refusal
  // line and the stored photo.
  std::size_t scanned = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
    if (!entry.is_regular_file()) continue;
    ++scanned;
    EXPECT_EQ(test::readFile(entry.path().string()).find(secret), std::string::npos)
        << entry.path();
  }
  EXPECT_GE(scanned, 2u);  // the log and the stored photo at least
}

}  // namespace
}  // namespace tamsel
