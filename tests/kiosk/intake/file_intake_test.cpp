/*
 * Checks how the kiosk takes in uploaded files through /api/local/add: how sent names are
 * normalised and shown, how random item identifiers are formed, which files are stored or refused,
 * and which limits apply. ReceiveTest drives a running kiosk both through a normal HTTP client and
 * through raw socket requests, so it can declare lengths, withhold or half-close bodies, and race
 * several senders. Places are held from the moment an upload's header is accepted, counted in
 * App::heldPlaces under App::mu, and given back when the upload succeeds or fails. The disk check
 * also counts bytes still to come from uploads under way.
 */
#include "file_intake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "support/kiosk_fixture.h"
#include "support/upload_client.h"

namespace tamsel {
namespace {

using test::HttpResult;
using test::postFile;

TEST(NamesTest, SentAndShownNames) {
  // Sent names are trimmed, an empty or blank one becomes "arquivo", and at most 120 characters
  // are kept, so 130 letters come back as 120.
  const std::tuple<std::string, std::string> sentCases[] = {
      {"  foto.JPG ", "foto.JPG"},
      {"", "arquivo"},
      {"   ", "arquivo"},
      {std::string(130, 'a'), std::string(120, 'a')},
      {"\xFF.pdf", "\xEF\xBF\xBD.pdf"},
  };
  for (const auto& [raw, sent] : sentCases) EXPECT_EQ(normaliseSentName(raw), sent) << raw;
  // Shown names drop only the last extension of the last path segment: "a.b.c" loses ".c" and
  // "..." loses one dot, while a dot before a slash or backslash is left alone, so
  // "pasta.2024/relatorio" is unchanged.
  const std::tuple<const char*, const char*> shownCases[] = {
      {"foto.JPG", "foto"}, {".pdf", ""},
      {"...", ".."},        {"arquivo", "arquivo"},
      {"a.b.c", "a.b"},     {"pasta.2024/relatorio", "pasta.2024/relatorio"},
      {"x.y\\z", "x.y\\z"}, {"/etc/passwd", "/etc/passwd"},
  };
  for (auto [sent, shown] : shownCases) EXPECT_EQ(shownName(sent), shown) << sent;
}

TEST(RandomTokenTest, MapsEachCharacterByItsLowFiveBits) {
  // Each character picks the alphabet entry at its low five bits: 'A' (0x41) and 'a' (0x61) both
  // give index 1, "b"; '0' (0x30) gives 16, "s"; '_' (0x5F) gives 31, "9". The second case shows
  // that only the first ten characters are used.
  EXPECT_EQ(tokenFrom("Aa0-_Zz9Bb"), "bbsp9443cc");
  EXPECT_EQ(tokenFrom("ABCDEFGHIJKLMNOP"), "bcdefghijk");
}

TEST(RandomTokenTest, TenCharactersOfTheUnambiguousAlphabet) {
  // Base64url text reaches 27 of the 32 entries: never "a" nor "5" to "8".
  const std::string reachable = "bcdefghijkmnpqrstuvwxyz2349";
  // Base64url letters land on indices 1 to 26, digits on 16 to 25, '-' on 13 and '_' on 31, so
  // indices 0 and 27 to 30 never appear; 2000 tokens of ten characters are enough to see all 27
  // reachable entries.
  std::set<char> seen;
  std::set<std::string> tokens;
  for (int i = 0; i < 2000; ++i) {
    std::string t = randomToken();
    ASSERT_EQ(t.size(), 10u);
    for (char c : t) {
      ASSERT_NE(reachable.find(c), std::string::npos) << t;
      seen.insert(c);
    }
    // Any repeated token among the 2000 fails, since an item's ID also names its stored file.
    EXPECT_TRUE(tokens.insert(t).second);
  }
  EXPECT_EQ(seen.size(), reachable.size());
}

class ReceiveTest : public test::KioskFixture {
 protected:
  HttpResult add(const std::string& name, const std::string& type, const std::string& bytes) {
    return postFile(url("/api/local/add"), name, type, bytes, app().key);
  }
  std::size_t storedFiles() {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(app().jobsDir)) n += e.is_regular_file();
    return n;
  }
  void setMaxItems(int n) {
    app().store.Update([n](State& s) { s.Settings.MaxItems = n; });
  }
  std::string raw(const std::string& request) {
    return test::rawExchange(service->port(), request);
  }
  // Builds a raw request head for a PDF named a.pdf with the kiosk key and Connection: close;
  // `extra` adds header lines such as Content-Length before the blank line that ends the head, and
  // callers append any body after it.
  std::string rawHead(const std::string& extra) {
    return "POST /api/local/add?name=a.pdf HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(service->port()) + "\r\nX-Kiosk-Key: " + app().key +
           "\r\nContent-Type: application/pdf\r\nConnection: close\r\n" + extra + "\r\n";
  }
};

void expectReply(const HttpResult& r, long status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body << r.error;
  bool ok = status == 200;
  // The reply must match byte for byte, with the message key before ok and a trailing newline.
  EXPECT_EQ(r.body, std::string("{\"message\":\"") + message +
                        "\",\"ok\":" + (ok ? "true" : "false") + "}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ReceiveTest, StoresTheFileUnderARandomNameAndAddsTheItem) {
  HttpResult r = add("Relatório final.pdf", "application/pdf", test::kTinyPdf);
  expectReply(r, 200, "Enviado");
  ASSERT_EQ(app().itemCount(), 1u);
  Item item = app().items[0];
  EXPECT_EQ(item.Name, "Relatório final");
  EXPECT_EQ(item.Kind, "pdf");
  // The file is stored under the item's random ID inside the jobs folder, not under the sent name,
  // and only its owner may read or write it.
  EXPECT_EQ(item.path, app().jobsDir + "/" + item.ID);
  EXPECT_EQ(test::readFile(item.path), test::kTinyPdf);
  EXPECT_EQ(std::filesystem::status(item.path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ReceiveTest, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string name, type, bytes;
    long status;
    const char* message;
  };
  std::string longName;
  // 121 copies of "ã" plus ".pdf" exceed 120 characters, so truncation drops the extension; with a
  // generic type the file cannot be recognised and is refused.
  for (int i = 0; i < 121; ++i) longName += "ã";
  const Case cases[] = {
      {"musica.mp3", "audio/mpeg", "ID3", 422,
       "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint."},
      {"IMG_0001", "application/octet-stream", test::kTinyJpeg, 422,
       "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint."},
      {longName + ".pdf", "application/octet-stream", test::kTinyPdf, 422,
       "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint."},
      {"vazio.pdf", "application/pdf", "", 411, "Envio inválido. Tente de novo."},
  };
  // An empty body is refused with 411, and none of the four cases may leave an item or a stored
  // file.
  for (const Case& c : cases) {
    expectReply(add(c.name, c.type, c.bytes), c.status, c.message);
  }
  EXPECT_EQ(app().itemCount(), 0u);
  EXPECT_EQ(storedFiles(), 0u);
}

TEST_F(ReceiveTest, OddNamesAreShownSafely) {
  std::string longName;
  // Here 125 "ã" plus ".pdf" is cut to 120 characters, which is 240 bytes since each "ã" takes
  // two, so the shown name is longName.substr(0, 240) with no extension left to drop.
  for (int i = 0; i < 125; ++i) longName += "ã";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"...", "application/pdf", ".."},
      {".pdf", "application/pdf", ""},
      {"", "image/jpeg", "arquivo"},
      {"../../etc/passwd", "application/pdf", "../../etc/passwd"},
      {"a\\b\\c.pdf", "application/pdf", "a\\b\\c"},
      {"pasta.2024/relatorio", "application/pdf", "pasta.2024/relatorio"},
      {"\xFF\xFE.pdf", "application/pdf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {longName + ".pdf", "application/pdf", longName.substr(0, 240)},
  };
  // All eight uploads must fit, so the item limit is raised first.
  setMaxItems(50);
  for (const auto& [name, type, shown] : cases) {
    expectReply(add(name, type, test::kTinyPdf), 200, "Enviado");
    EXPECT_EQ(app().items.back().Name, shown) << name;
    // Whatever path-like text the name holds, the stored file stays directly in the jobs folder.
    EXPECT_EQ(std::filesystem::path(app().items.back().path).parent_path(), app().jobsDir);
  }
  EXPECT_EQ(storedFiles(), std::size(cases));
}

TEST_F(ReceiveTest, SizeLimitIsInclusiveAndCheckedBeforeReading) {
  std::string exact(kMaxFileBytes, 'x');
  // The upload is exactly kMaxFileBytes long and starts with the tiny PDF's bytes, so it is
  // accepted at the limit.
  std::copy(test::kTinyPdf.begin(), test::kTinyPdf.end(), exact.begin());
  expectReply(add("grande.pdf", "application/pdf", exact), 200, "Enviado");
  EXPECT_EQ(std::filesystem::file_size(app().items[0].path), kMaxFileBytes);
  // One byte more: refused from the header alone, while the body has not been sent.
  std::string answer = raw(rawHead("Content-Length: 52428801\r\n"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
  EXPECT_NE(
      answer.find("{\"message\":\"Arquivo grande demais. O limite é 50 MB.\",\"ok\":false}\n"),
      std::string::npos);
  EXPECT_EQ(app().itemCount(), 1u);
  EXPECT_EQ(storedFiles(), 1u);
}

TEST_F(ReceiveTest, BodiesWithoutADeclaredLengthAreRefused) {
  std::string noLength = raw(rawHead(""));
  EXPECT_EQ(noLength.rfind("HTTP/1.1 411 ", 0), 0u) << noLength;
  // A chunked body is refused with 411 even though it holds a valid PDF start, because only a
  // declared Content-Length is accepted.
  std::string chunked = raw(rawHead("Transfer-Encoding: chunked\r\n") + "5\r\n%PDF-\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 411 ", 0), 0u) << chunked;
  EXPECT_NE(chunked.find("Envio inválido. Tente de novo."), std::string::npos);
  EXPECT_EQ(storedFiles(), 0u);
}

TEST_F(ReceiveTest, ASenderThatStopsHalfWayLeavesNothing) {
  // Declares 1000 bytes, sends 600 and half-closes the socket, so the kiosk sees the body end
  // early and answers 400 instead of storing a partial file.
  std::string answer = test::rawExchange(
      service->port(), rawHead("Content-Length: 1000\r\n") + std::string(600, 'p'),
      std::chrono::milliseconds(5000), /*halfClose=*/true);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("O envio foi interrompido. Tente de novo."), std::string::npos);
  EXPECT_EQ(app().itemCount(), 0u);
  EXPECT_EQ(storedFiles(), 0u);
}

TEST_F(ReceiveTest, ItemLimitAndResetFreesIt) {
  setMaxItems(1);
  expectReply(add("a.pdf", "application/pdf", test::kTinyPdf), 200, "Enviado");
  expectReply(add("b.pdf", "application/pdf", test::kTinyPdf), 422,
              "Limite de itens atingido no quiosque.");
  EXPECT_EQ(storedFiles(), 1u);
  // Reset clears the items, so the upload that met the limit is then accepted.
  EXPECT_EQ(call("/api/reset").status, 200);
  expectReply(add("b.pdf", "application/pdf", test::kTinyPdf), 200, "Enviado");
}

TEST_F(ReceiveTest, TwoSendersRacingForTheLastPlaceNeverBothGetIn) {
  setMaxItems(1);
  // Both pass the early check while their bodies are still on the way.
  std::string body(4 << 20, 'z');
  std::copy(test::kTinyPdf.begin(), test::kTinyPdf.end(), body.begin());
  std::vector<std::future<HttpResult>> senders;
  for (int i = 0; i < 4; ++i) {
    senders.push_back(
        std::async(std::launch::async, [&] { return add("x.pdf", "application/pdf", body); }));
  }
  int accepted = 0, refused = 0;
  for (auto& s : senders) {
    HttpResult r = s.get();
    if (r.status == 200) ++accepted;
    if (r.status == 422 &&
        r.body.find("Limite de itens atingido no quiosque.") != std::string::npos)
      ++refused;
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(app().itemCount(), 1u);
  EXPECT_EQ(storedFiles(), 1u);
}

// Reads the count of places held by uploads under way while holding App::mu.
std::size_t heldPlaces(App& app) {
  std::lock_guard<std::mutex> lock(app.mu);
  return app.heldPlaces;
}

// Polls every 10 ms for up to 3000 rounds, about 30 seconds, and returns false if the count never
// reaches n.
bool waitForHeldPlaces(App& app, std::size_t n) {
  for (int i = 0; i < 3000; ++i) {
    if (heldPlaces(app) == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ReceiveTest, AnUploadUnderWayHoldsTheLastPlaceFromItsHeaderOn) {
  setMaxItems(1);
  std::string pdf = test::kTinyPdf;
  test::UploadInFlight first(
      service->port(),
      rawHead("Content-Length: " + std::to_string(pdf.size()) + "\r\n") + pdf.substr(0, 10));
  ASSERT_TRUE(first.sent());
  ASSERT_TRUE(waitForHeldPlaces(app(), 1));
  // The second is refused at once, while the first is still sending.
  expectReply(add("b.pdf", "application/pdf", pdf), 422, "Limite de itens atingido no quiosque.");
  // Sending the remaining bytes completes the first upload, which turns its held place into an
  // item.
  std::string answer = first.finish(pdf.substr(10));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_EQ(app().itemCount(), 1u);
  EXPECT_EQ(heldPlaces(app()), 0u);

  // A failed upload gives its place back.
  setMaxItems(2);
  // With room for two, a broken upload is tried; its 400 must leave heldPlaces at zero so that the
  // next upload still gets in.
  std::string broken = test::rawExchange(
      service->port(), rawHead("Content-Length: 1000\r\n") + std::string(600, 'p'),
      std::chrono::milliseconds(5000), /*halfClose=*/true);
  EXPECT_EQ(broken.rfind("HTTP/1.1 400 ", 0), 0u) << broken;
  EXPECT_EQ(heldPlaces(app()), 0u);
  expectReply(add("c.pdf", "application/pdf", pdf), 200, "Enviado");
}

TEST_F(ReceiveTest, AnUploadThatWouldLeaveLessThanTheDiskReserveIsRefused) {
  const std::uint64_t size = test::kTinyPdf.size();
  struct Case {
    std::optional<std::uint64_t> free;
    long status;
  };
  // The reserve check is inclusive: free space of exactly the reserve plus the file size is
  // accepted, one byte less or none at all gives 500, and an unknown free space lets the upload go
  // ahead. Only the two accepted cases leave items and files.
  const Case cases[] = {
      {kDiskReserveBytes + size - 1, 500},
      {kDiskReserveBytes + size, 200},
      {0, 500},
      {std::nullopt, 200},  // the system cannot tell: the copy itself decides
  };
  setMaxItems(50);
  for (const Case& c : cases) {
    // Replacing freeDiskBytes lets each case report a chosen free space, whatever path the kiosk
    // asks about.
    app().freeDiskBytes = [free = c.free](const std::string&) { return free; };
    HttpResult r = add("a.pdf", "application/pdf", test::kTinyPdf);
    expectReply(r, c.status,
                c.status == 200 ? "Enviado" : "O quiosque não conseguiu guardar o arquivo.");
  }
  EXPECT_EQ(app().itemCount(), 2u);
  EXPECT_EQ(storedFiles(), 2u);
  EXPECT_EQ(heldPlaces(app()), 0u);
}

TEST_F(ReceiveTest, UploadsUnderWayCountAgainstTheDiskReserve) {
  setMaxItems(50);
  const std::uint64_t declared = 40ull << 20;
  const std::uint64_t size = test::kTinyPdf.size();
  // Room for the 40 MB and more while it starts; set before any upload reads it.
  std::atomic<std::uint64_t> free{kDiskReserveBytes + declared + size};
  app().freeDiskBytes = [&free](const std::string&) { return std::optional(free.load()); };
  test::UploadInFlight big(
      service->port(), rawHead("Content-Length: " + std::to_string(declared) + "\r\n") + "%PDF");
  ASSERT_TRUE(big.sent());
  ASSERT_TRUE(waitForHeldPlaces(app(), 1));
  // Room for the small file alone, not for it and the 40 MB still to come.
  free = kDiskReserveBytes + size;
  expectReply(add("b.pdf", "application/pdf", test::kTinyPdf), 500,
              "O quiosque não conseguiu guardar o arquivo.");
  free = kDiskReserveBytes + size + declared;
  expectReply(add("c.pdf", "application/pdf", test::kTinyPdf), 200, "Enviado");
}

TEST_F(ReceiveTest, MissingJobsFolderGives500) {
  // Removing the jobs folder makes storing fail, which is answered with 500 and adds no item.
  std::filesystem::remove_all(app().jobsDir);
  expectReply(add("a.pdf", "application/pdf", test::kTinyPdf), 500,
              "O quiosque não conseguiu guardar o arquivo.");
  EXPECT_EQ(app().itemCount(), 0u);
}

}  // namespace
}  // namespace tamsel
