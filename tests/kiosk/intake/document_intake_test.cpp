// Office documents sent to a real kiosk service: listed at once as PDF items being converted,
// converted by LibreOffice on this computer (or refused with the customer's text), and served
// as the PDF afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "document_conversion.h"
#include "json_codec.h"
#include "local_upload.h"
#include "support/kiosk_fixture.h"
#include "support/office_files.h"
#include "support/upload_client.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::HttpResult;

const std::string kDocxType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr char kCannotOpen[] = "Não foi possível abrir o documento. Envie em PDF.";
constexpr char kCannotConvert[] = "Não foi possível converter o documento. Envie em PDF.";

// Waits up to `limit` for `done`; generous, as LibreOffice starts slowly on a busy machine.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 120000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A kiosk whose converter TAMSEL_CONVERTER chooses, with the phone upload reachable over
// loopback.
class DocumentIntakeTest : public test::KioskFixture {
 protected:
  void SetUp() override {}  // each test starts the kiosk with the converter it needs

  void startWithConverter(const std::string& mode) {
    ::setenv("TAMSEL_LAN_IP", "10.1.2.3", 1);
    if (mode.empty()) {
      ::unsetenv("TAMSEL_CONVERTER");
    } else {
      ::setenv("TAMSEL_CONVERTER", mode.c_str(), 1);
    }
    startKiosk();
  }

  void TearDown() override {
    if (service) closeLocalUpload(app());
    KioskFixture::TearDown();
    setDashboardBaseForTests("");
    ::unsetenv("TAMSEL_CONVERTER");
    ::unsetenv("TAMSEL_LAN_IP");
  }

  // Opens the phone upload and returns its upload address, reached through loopback.
  std::string phoneUploadURL() {
    OpenLocalUploadResult r = openLocalUpload(app());
    EXPECT_EQ(r.error, "");
    if (!r.upload) return "";
    std::smatch m;
    std::regex_match(r.upload->URL, m, std::regex("http://10\\.1\\.2\\.3:(\\d+)(/u/[a-z2-9]{10})"));
    return "http://127.0.0.1:" + m[1].str() + m[2].str() + "/upload";
  }

  // Sends `bytes` as the file `name` to `url` (the phone's or the screen's), waiting as long
  // as a conversion may take.
  HttpResult send(const std::string& url, const std::string& name, const std::string& type,
                  const std::string& bytes, bool withKey) {
    test::HttpCall c;
    c.method = "POST";
    c.url = url + "?name=" + http::percentEncode(name);
    if (withKey) c.headers.emplace_back("X-Kiosk-Key", app().key);
    c.headers.emplace_back("Content-Type", type);
    c.body = bytes;
    c.limit = 300s;
    return test::fetch(c);
  }

  std::future<HttpResult> sendLater(const std::string& url, const std::string& name,
                                    const std::string& bytes, bool withKey) {
    return std::async(std::launch::async, [this, url, name, bytes, withKey] {
      return send(url, name, kDocxType, bytes, withKey);
    });
  }

  OrderedJson listed() {
    HttpResult r = call("/api/items");
    std::optional<OrderedJson> body = parseJSON(r.body, false);
    return body ? *body : OrderedJson::object();
  }

  HttpResult fileOf(const std::string& id) {
    return test::get(url("/files/" + id + "?k=" + app().key));
  }

  std::vector<std::string> jobsFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(app().jobsDir)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

void expectReply(const HttpResult& r, long status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body << r.error;
  std::optional<OrderedJson> body = parseJSON(r.body, false);
  ASSERT_TRUE(body) << r.body;
  EXPECT_EQ((*body)["message"], message);
  EXPECT_EQ((*body)["ok"], status == 200);
}

TEST_F(DocumentIntakeTest, APhoneDocumentIsListedConvertingThenServedAsItsPdf) {
  startWithConverter("");  // LibreOffice is installed here: the kiosk converts locally
  std::string upload = phoneUploadURL();
  auto answer = sendLater(upload, "curriculo.docx",
                          test::wordDocument({"Maria da Silva", "Experiência", "Formação"}), false);

  // Listed at once as a PDF item under the customer's name, its file not served yet.
  std::string id;
  ASSERT_TRUE(waitUntil([&] {
    OrderedJson items = listed()["items"];
    if (items.size() != 1 || !items[0].contains("converting")) return false;
    id = items[0]["id"].get<std::string>();
    return true;
  }));
  OrderedJson converting = listed()["items"][0];
  EXPECT_EQ(converting["name"], "curriculo.docx");
  EXPECT_EQ(converting["kind"], "pdf");
  EXPECT_EQ(converting["converting"], true);
  EXPECT_EQ(fileOf(id).status, 404);

  expectReply(answer.get(), 200, "Enviado");
  OrderedJson items = listed()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (OrderedJson{{"id", id}, {"name", "curriculo.docx"}, {"kind", "pdf"}}));
  HttpResult pdf = fileOf(id);
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
  EXPECT_EQ(test::pdfPageCount(pdf.body), 3);
  std::string text = test::pdfText(pdf.body);
  EXPECT_NE(text.find("Maria da Silva"), std::string::npos) << text;
  EXPECT_NE(text.find("Formação"), std::string::npos) << text;
  // The document itself is gone: only the item's PDF stays.
  EXPECT_EQ(jobsFiles().size(), 1u);
  EXPECT_FALSE(listed().contains("failed"));
}

TEST_F(DocumentIntakeTest, ADocumentThatCannotBeConvertedFailsOnItsTileAndLeavesNothing) {
  struct Case {
    std::string converter, name, bytes, message;
  };
  std::string whole = test::wordDocument({"Uma página"});
  const Case cases[] = {
      // A Word document cut short.
      {"", "danificado.docx", whole.substr(0, whole.size() / 2), kCannotOpen},
      // No converter on this kiosk.
      {"off", "curriculo.docx", test::wordDocument({"Uma página"}), kCannotConvert},
      // The vendor service cannot be reached.
      {"service", "curriculo.docx", test::wordDocument({"Uma página"}), kCannotConvert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.converter + " " + c.name);
    startWithConverter(c.converter);
    setDashboardBaseForTests("http://127.0.0.1:1");  // nothing listens there
    HttpResult r = send(url("/api/local/add"), c.name, kDocxType, c.bytes, true);
    expectReply(r, 422, c.message);
    OrderedJson body = listed();
    EXPECT_EQ(body["items"], OrderedJson::array());
    ASSERT_TRUE(body.contains("failed")) << dumpJSON(body);
    ASSERT_EQ(body["failed"].size(), 1u) << dumpJSON(body);
    EXPECT_EQ(body["failed"][0]["name"], c.name);
    EXPECT_EQ(body["failed"][0]["error"], c.message);
    EXPECT_EQ(jobsFiles(), std::vector<std::string>{});

    // The tile goes with its "×", like an item's.
    std::string id = body["failed"][0]["id"].get<std::string>();
    call("/api/items/remove", "{\"id\":\"" + id + "\"}");
    EXPECT_FALSE(listed().contains("failed"));
    service->stop();
    service.reset();
  }
}

TEST_F(DocumentIntakeTest, ADocumentRemovedOrResetWhileConvertingLeavesNoFileAndTheAnswerSaysSo) {
  startWithConverter("");
  std::string upload = phoneUploadURL();
  auto removed = sendLater(upload, "carta.docx", test::wordDocument({"Prezados"}), false);
  std::string id;
  ASSERT_TRUE(waitUntil([&] {
    OrderedJson items = listed()["items"];
    if (items.size() != 1) return false;
    id = items[0]["id"].get<std::string>();
    return true;
  }));
  call("/api/items/remove", "{\"id\":\"" + id + "\"}");
  // The answer comes without waiting for the conversion, which ends on its own.
  expectReply(removed.get(), 422, kRemovedWhileConvertingText);
  EXPECT_EQ(listed()["items"], OrderedJson::array());
  EXPECT_TRUE(waitUntil([&] { return jobsFiles().empty(); }));

  // A reset while a document from the screen converts: the reset is answered, and the
  // document's files go once its conversion ends.
  auto reset = sendLater(url("/api/local/add"), "outra.docx", test::wordDocument({"Outra"}), true);
  ASSERT_TRUE(waitUntil([&] { return listed()["items"].size() == 1; }));
  EXPECT_EQ(call("/api/reset", "{}").status, 200);
  expectReply(reset.get(), 422, kRemovedWhileConvertingText);
  EXPECT_TRUE(waitUntil([&] { return jobsFiles().empty(); }));
  EXPECT_EQ(listed()["items"], OrderedJson::array());
}

}  // namespace
}  // namespace tamsel
