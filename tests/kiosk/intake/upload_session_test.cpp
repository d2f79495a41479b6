/*
 * Tests the kiosk's upload-session and Wi-Fi QR endpoints through the fixture's call() helper.
 * Opening a session returns a shop-network link and a relay link, each with a QR code; when either
 * network is missing, error fields take their place. SetUp points the kiosk at a FakeRelay through
 * TAMSEL_RELAY_URL and replaces app().lanAddress with a lambda that reads the `lan` member. A test
 * therefore changes the network by editing `lan` or stopping the relay before it calls open().
 * TearDown closes any open upload and waits for the relay poller to end before the kiosk fixture
 * is torn down.
 */
#include "upload_session.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_relay.h"
#include "qr.h"
#include "support/kiosk_fixture.h"
#include "wifi_payload.h"

namespace tamsel {
namespace {

using test::FakeRelay;

// A kiosk whose shop-network address and relay are under the test's control.
class UploadSessionTest : public test::KioskFixture {
 protected:
  // The relay URL and its one session are in place before KioskFixture::SetUp runs, so the kiosk
  // it builds sees them from the start.
  void SetUp() override {
    ::setenv("TAMSEL_RELAY_URL", relay.baseURL().c_str(), 1);
    relay.addSession({"k7q2m", "segredo-da-sessao", "https://relay.example/r/k7q2m"});
    KioskFixture::SetUp();
    // The lambda reads `lan` at each call, so a test that sets `lan = ""` before open() sees the
    // kiosk without a shop-network address.
    app().lanAddress = [this] { return lan; };
  }
  void TearDown() override {
    // The shared_ptr is copied under app().mu before closeUpload, which clears app().relay; the
    // copy keeps the RelayUpload alive so its poller can still be awaited.
    std::shared_ptr<RelayUpload> open;
    {
      std::lock_guard<std::mutex> lock(app().mu);
      open = app().relay;
    }
    closeUpload(app());
    if (open) {
      // A poller still running after 10 s is reported as a test failure rather than left behind
      // the fixture.
      EXPECT_TRUE(open->waitForPollerEnd(std::chrono::seconds(10)));
    }
    KioskFixture::TearDown();
    ::unsetenv("TAMSEL_RELAY_URL");
  }
  // keys() lists members in the order the parsed object iterates them, so the expectations below
  // fix the order of the fields as well as their set.
  OrderedJson open() { return *parseJSON(call("/api/upload/open").body, true); }
  static std::vector<std::string> keys(const OrderedJson& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }

  std::string lan = "10.1.2.3";
  FakeRelay relay;
};

TEST_F(UploadSessionTest, BothWaysOpenWithTheirQrCodes) {
  OrderedJson r = open();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"relaySvg", "relayUrl", "svg", "url"}));
  EXPECT_EQ(r["relayUrl"], "https://relay.example/r/k7q2m");
  EXPECT_EQ(r["relaySvg"], EncodeQR("https://relay.example/r/k7q2m").code->SVG());
  // rfind(prefix, 0) == 0 is a prefix test: the local link must start with the fake LAN address
  // followed by a port.
  EXPECT_EQ(r["url"].get<std::string>().rfind("http://10.1.2.3:", 0), 0u);
  EXPECT_EQ(r["svg"], EncodeQR(r["url"].get<std::string>()).code->SVG());
  // Closing clears both the local upload and the relay session, checked under the same mutex the
  // kiosk uses.
  EXPECT_EQ(call("/api/upload/close").body, "{\"ok\":true}\n");
  std::lock_guard<std::mutex> lock(app().mu);
  EXPECT_EQ(app().upload, nullptr);
  EXPECT_EQ(app().relay, nullptr);
}

TEST_F(UploadSessionTest, ShopWifiWithoutInternet) {
  // With the relay not listening, the local link still opens and relayError replaces relayUrl and
  // relaySvg, with no top-level error.
  relay.stopListening();
  OrderedJson r = open();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"relayError", "svg", "url"}));
  EXPECT_EQ(r["relayError"],
            "Sem conexão com a internet. Confira a internet deste aparelho e tente de novo.");
}

TEST_F(UploadSessionTest, NoNetworkAtAll) {
  relay.stopListening();
  // With no LAN address as well, neither link exists: only the two per-way errors and a combined
  // error remain.
  lan = "";
  OrderedJson r = open();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"error", "localError", "relayError"}));
  EXPECT_EQ(r["localError"],
            "Este computador não está conectado à rede da loja. Conecte-o ao Wi-Fi ou ao cabo de "
            "rede e tente de novo.");
  EXPECT_EQ(
      r["error"],
      "Não foi possível receber arquivos do celular: este aparelho está sem Wi-Fi e sem internet.");
}

TEST_F(UploadSessionTest, RelayLinkTooLongForAQrCode) {
  std::string longUrl = "https://relay.example/r/" + std::string(2400, 'x');
  // The relay hands back a link of more than 2400 characters; the link is still passed on, but QR
  // encoding fails and its message becomes relayError.
  relay.setOpenAnswer(200, "{\"code\":\"c\",\"secret\":\"s\",\"url\":\"" + longUrl + "\"}");
  OrderedJson r = open();
  EXPECT_EQ(r["relayUrl"], longUrl);
  EXPECT_EQ(r["relayError"], "texto longo demais para um QR Code");
  EXPECT_FALSE(r.contains("relaySvg"));
  EXPECT_TRUE(r.contains("svg"));
  // One way failing to get a QR code does not make the whole open fail while the local link has
  // its svg.
  EXPECT_FALSE(r.contains("error"));
}

TEST_F(UploadSessionTest, CloseWithNothingOpenIsFine) {
  // Closing when nothing is open still answers ok.
  EXPECT_EQ(call("/api/upload/close").body, "{\"ok\":true}\n");
}

TEST_F(UploadSessionTest, WifiQrFollowsTheSettings) {
  // Both an empty and a whitespace-only name give an empty object; the bracketed name in the
  // message shows which case failed.
  for (const char* name : {"", "   "}) {
    app().store.Update([name](State& s) { s.Settings.WifiName = name; });
    EXPECT_EQ(call("/api/wifi-qr").body, "{}\n") << "[" << name << "]";
  }
  // The separators in the name and password check that name and password come back as stored while
  // the svg encodes wifiPayload's escaped text.
  app().store.Update([](State& s) {
    s.Settings.WifiName = "Loja;Centro";
    s.Settings.WifiPassword = "se:nha";
  });
  OrderedJson r = *parseJSON(call("/api/wifi-qr").body, true);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"name", "password", "svg"}));
  EXPECT_EQ(r["name"], "Loja;Centro");
  EXPECT_EQ(r["password"], "se:nha");
  EXPECT_EQ(r["svg"], EncodeQR(wifiPayload("Loja;Centro", "se:nha")).code->SVG());
}

}  // namespace
}  // namespace tamsel
