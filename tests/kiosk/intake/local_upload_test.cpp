/*
 * Tests the phone upload server that the kiosk opens on its own network, and `isPrivateIPv4`,
 * which decides which IPv4 addresses count as private. The fixture sets `TAMSEL_LAN_IP` before the
 * base setup, and `openLocalUpload` builds its link from that address, a port and a token.
 * `link()` rewrites that link to loopback, so the tests reach the server that answers on every
 * interface. The remaining tests check the page for the token, the expired page for anything else,
 * uploads turning into items, and that reopening, a reset or a close shuts the earlier server.
 */
#include "local_upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "accepted_files.h"
#include "support/kiosk_fixture.h"
#include "support/upload_client.h"

namespace tamsel {
namespace {

using test::HttpResult;

// The cases sit on both sides of each edge of the 172.16–172.31 block; shared (100.64), loopback
// and link-local addresses must all come out as not private.
TEST(LocalIPv4Test, PrivateRanges) {
  const std::pair<std::array<std::uint8_t, 4>, bool> cases[] = {
      {{10, 0, 0, 1}, true},     {{10, 255, 255, 255}, true}, {{172, 15, 0, 1}, false},
      {{172, 16, 0, 1}, true},   {{172, 31, 255, 1}, true},   {{172, 32, 0, 1}, false},
      {{192, 168, 1, 20}, true}, {{192, 169, 1, 20}, false},  {{100, 64, 0, 1}, false},
      {{127, 0, 0, 1}, false},   {{8, 8, 8, 8}, false},       {{169, 254, 1, 1}, false},
  };
  for (const auto& [addr, expected] : cases)
    EXPECT_EQ(isPrivateIPv4(addr), expected) << int(addr[0]);
}

// The upload server answers on every interface; the link carries TAMSEL_LAN_IP.
class LocalUploadTest : public test::KioskFixture {
 protected:
  void SetUp() override {
    ::setenv("TAMSEL_LAN_IP", "10.1.2.3", 1);
    KioskFixture::SetUp();
  }
  void TearDown() override {
    // The upload is closed before the base teardown, so the server stops while the fixture's app
    // still exists.
    closeLocalUpload(app());
    KioskFixture::TearDown();
    ::unsetenv("TAMSEL_LAN_IP");
  }
  std::shared_ptr<PhoneUpload> open() {
    OpenLocalUploadResult r = openLocalUpload(app());
    EXPECT_EQ(r.error, "");
    return r.upload;
  }
  // The link, reached through loopback.
  std::string link(const PhoneUpload& u, const std::string& suffix = "") {
    std::smatch m;
    // The regex captures the port and the "/u/<token>" path; the token uses only a–z and 2–9 and
    // is ten characters long.
    std::regex_match(u.URL, m, std::regex("http://10\\.1\\.2\\.3:(\\d+)(/u/[a-z2-9]{10})"));
    return "http://127.0.0.1:" + m[1].str() + m[2].str() + suffix;
  }
};

TEST_F(LocalUploadTest, LinkCarriesTheConfiguredAddressPortAndToken) {
  EXPECT_EQ(localIPv4(), "10.1.2.3");
  auto u = open();
  ASSERT_TRUE(u);
  EXPECT_TRUE(std::regex_match(u->URL, std::regex("http://10\\.1\\.2\\.3:\\d{1,5}/u/[a-z2-9]{10}")))
      << u->URL;
  EXPECT_LE(u->URL.size(), 41u);
  EXPECT_EQ(u->URL.substr(u->URL.size() - 10), u->token);
}

TEST_F(LocalUploadTest, ServesThePageWithTheEscapedKioskName) {
  app().store.Update([](State& s) { s.Settings.KioskName = "Loja <1> & \"Cia\" d'Ouro"; });
  auto u = open();
  for (const std::string& suffix : {std::string(), std::string("/")}) {
    HttpResult r = test::get(link(*u, suffix));
    EXPECT_EQ(r.status, 200) << suffix;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // The name must be HTML-escaped: < and > become &lt; and &gt;, & becomes &amp;, " becomes
    // &#34; and ' becomes &#39;.
    EXPECT_NE(r.body.find("Loja &lt;1&gt; &amp; &#34;Cia&#34; d&#39;Ouro"), std::string::npos);
    EXPECT_EQ(r.body.find("{{KIOSK}}"), std::string::npos);
    EXPECT_EQ(r.body.find("Loja <1>"), std::string::npos);
    // The picker offers what the kiosk accepts, as the common rule lists it.
    EXPECT_NE(r.body.find("accept=\"" + acceptedPickerTypes() + "\""), std::string::npos);
    // The list is comma-separated, so ".docx" found between two commas is a whole entry and not
    // part of another one.
    EXPECT_NE(acceptedPickerTypes().find(",.docx,"), std::string::npos);
  }
}

TEST_F(LocalUploadTest, EveryOtherRequestGetsTheExpiredPage) {
  auto u = open();
  std::string wrongToken = link(*u);
  // Flipping the last character between 'a' and 'b' changes the token in every case, so the link
  // is certain to be wrong.
  wrongToken.back() = wrongToken.back() == 'a' ? 'b' : 'a';
  const std::pair<std::string, std::string> cases[] = {
      {"GET", link(*u, "/upload")}, {"POST", link(*u)},           {"GET", wrongToken},
      {"GET", link(*u, "/extra")},  {"PUT", link(*u, "/upload")}, {"GET", link(*u, "//")},
  };
  for (const auto& [method, target] : cases) {
    // Requests other than GET carry a one-byte body, so a refusal cannot be put down to the body
    // being empty.
    HttpResult r = test::fetch({method, target, {}, std::string(method == "GET" ? "" : "x")});
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_NE(r.body.find("Este link expirou"), std::string::npos);
  }
  // None of the refused requests may add an item.
  EXPECT_EQ(app().itemCount(), 0u);
}

TEST_F(LocalUploadTest, PhoneUploadsBecomeItemsWithTheKioskAnswers) {
  auto u = open();
  // The stored name loses its extension whatever its case: "foto.JPG" becomes "foto".
  HttpResult ok = test::postFile(link(*u, "/upload"), "foto.JPG", "image/jpeg", test::kTinyJpeg);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"message\":\"Enviado\",\"ok\":true}\n");
  EXPECT_EQ(ok.header("Cache-Control"), "no-store");
  HttpResult refused = test::postFile(link(*u, "/upload"), "musica.mp3", "audio/mpeg", "ID3");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.header("Cache-Control"), "no-store");
  ASSERT_EQ(app().itemCount(), 1u);
  EXPECT_EQ(app().items[0].Name, "foto");
}

TEST_F(LocalUploadTest, OpeningAgainKillsTheFirstLink) {
  auto first = open();
  std::string firstLink = link(*first);
  auto second = open();
  EXPECT_NE(first->token, second->token);
  // A status of 0 means no HTTP answer came at all, so the first server is gone rather than
  // refusing.
  EXPECT_EQ(test::get(firstLink).status, 0) << "the first server still answers";
  EXPECT_EQ(test::get(link(*second)).status, 200);
}

TEST_F(LocalUploadTest, ResetClosesTheLink) {
  auto u = open();
  EXPECT_EQ(call("/api/reset").status, 200);
  EXPECT_EQ(test::get(link(*u)).status, 0);
  // `upload` is shared with the server threads, so it is read under `mu`.
  std::lock_guard<std::mutex> lock(app().mu);
  EXPECT_EQ(app().upload, nullptr);
}

TEST_F(LocalUploadTest, ClosingDuringATransferLeavesNoFileAndNoItem) {
  auto u = open();
  std::smatch m;
  std::regex_match(u->URL, m, std::regex("http://[^:]+:(\\d+)(/u/.*)"));
  std::uint16_t port = std::uint16_t(std::stoi(m[1].str()));
  // The header announces 5,000,000 bytes but only five are sent, so the server stays in the middle
  // of writing the file.
  std::string head = "POST " + m[2].str() +
                     "/upload?name=big.pdf HTTP/1.1\r\nHost: x\r\n"
                     "Content-Type: application/pdf\r\nContent-Length: 5000000\r\n\r\n%PDF-";
  auto phone = std::async(std::launch::async, [&] {
    return test::rawExchange(port, head, std::chrono::milliseconds(10000));
  });
  // Wait until the file is being written, then close under it.
  for (int i = 0; i < 500 && std::filesystem::is_empty(app().jobsDir); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(std::filesystem::is_empty(app().jobsDir)) << "the upload never started";
  closeLocalUpload(app());
  EXPECT_TRUE(std::filesystem::is_empty(app().jobsDir));
  EXPECT_EQ(app().itemCount(), 0u);
  // Waits for the raw exchange to end (it gives up after 10 s) and rethrows anything it threw.
  phone.get();
}

}  // namespace
}  // namespace tamsel
