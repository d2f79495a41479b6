// Kiosks' office documents converted by the service over real HTTP, on both databases, with the
// real LibreOffice: the PDF or the refusal, and the same proof of the kiosk as for vouchers.
#include <unistd.h>

#include <filesystem>

#include "http_types.h"
#include "server/dashboard/dashboard_fixture.h"
#include "server/support/office_documents.h"

namespace tamsel::test {
namespace {

class ConvertRouteTest : public DashboardTest {
 protected:
  void SetUp() override {}

  // Starts the service with `processes` converting and `options` for the dashboard.
  void startConverting(int processes, server::DashboardOptions options = {}) {
    server::ServerOptions program;
    program.convertProcesses = processes;
    service_ = std::make_unique<TestService>(GetParam(), server::RelayOptions{}, options, program);
    ASSERT_EQ(service_->error(), "");
    writeOfficeCorpus(corpus_.path());
  }

  HttpResult convert(const std::string& name, const std::string& body, const std::string& store,
                     const std::string& secret) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/octet-stream"}};
    if (!store.empty()) headers.emplace_back("X-Store-Code", store);
    if (!secret.empty()) headers.emplace_back("X-Store-Secret", secret);
    std::string query = name.empty() ? "" : "?name=" + http::percentEncode(name);
    return fetch({"POST", service_->base() + "/api/kiosk/convert" + query, headers, body});
  }
  HttpResult convertFile(const std::string& file) {
    return convert(file, readFile(corpus_.file(file)), store_, secret_);
  }

  TempDir corpus_;
  TempDir scratch_;
};

TEST_P(ConvertRouteTest, RegisteredKioskGetsThePdfOrTheRefusalText) {
  startConverting(1);
  // Registered by its first exchange and never paired with a shop.
  ASSERT_EQ(sync(syncBody(store_, secret_)).status, 200);

  HttpResult pdf = convertFile("curriculo.docx");
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.body.rfind("%PDF", 0), 0u);
  EXPECT_EQ(pdfPagesOf(pdf.body, scratch_.file("a.pdf")), 3);
  EXPECT_NE(pdfTextOf(pdf.body, scratch_.file("a.pdf")).find("Pagina tres"), std::string::npos);

  HttpResult text = convertFile("latin1.txt");
  ASSERT_EQ(text.status, 200) << text.body;
  EXPECT_NE(pdfTextOf(text.body, scratch_.file("b.pdf")).find("ação de graças"), std::string::npos);

  struct Refusal {
    std::string name;
    std::string body;
    long status;
    std::string error;
  };
  const Refusal refusals[] = {
      {"cortado.docx", readFile(corpus_.file("cortado.docx")), 422,
       "Não foi possível abrir o documento. Envie em PDF."},
      {"apostila.docx", readFile(corpus_.file("apostila.docx")), 422,
       "Documento grande demais para imprimir aqui."},
      {"foto.jpg", "not a document", 422,
       "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint."},
      {"macro.docm", "not a document", 422,
       "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint."},
      {"", "not a document", 422, "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint."},
      {"vazio.docx", "", 411, "Envio inválido. Tente de novo."},
  };
  for (const Refusal& r : refusals) {
    HttpResult got = convert(r.name, r.body, store_, secret_);
    EXPECT_EQ(got.status, r.status) << r.name << " " << got.body;
    json answer = json::parse(got.body, nullptr, false);
    EXPECT_EQ(answer.value("ok", true), false) << r.name;
    EXPECT_EQ(answer.value("error", ""), r.error) << r.name;
  }
  // The received documents and the converter's own files are all gone afterwards.
  std::filesystem::path work =
      std::filesystem::path(service_->database().dataDir()) / "convert" / std::to_string(getpid());
  for (const char* folder : {"uploads", "jobs"}) {
    ASSERT_TRUE(std::filesystem::exists(work / folder)) << folder;
    EXPECT_TRUE(std::filesystem::is_empty(work / folder)) << folder;
  }
}

TEST_P(ConvertRouteTest, OnlyARegisteredKioskConvertsAndWrongSecretsAreCounted) {
  server::DashboardOptions options;
  options.failuresPerWindow = 3;
  startConverting(0, options);  // a kiosk that proves itself hears that conversion is off
  ASSERT_EQ(sync(syncBody(store_, secret_)).status, 200);
  std::string body = readFile(corpus_.file("curriculo.docx"));
  auto status = [&](const std::string& store, const std::string& secret) {
    return convert("curriculo.docx", body, store, secret).status;
  };
  EXPECT_EQ(status("", ""), 401);
  EXPECT_EQ(status(store_, "wrong-secret-0123456789"), 401);
  EXPECT_EQ(status("BBBB-CCCC", secret_), 401);               // unknown store code
  EXPECT_EQ(status(store_, "wrong-secret-0123456789"), 429);  // the address used its failures
  HttpResult proven = convert("curriculo.docx", body, store_, secret_);  // the right secret passes
  EXPECT_EQ(proven.status, 503) << proven.body;
  EXPECT_EQ(json::parse(proven.body, nullptr, false).value("error", ""),
            "Não foi possível converter o documento. Envie em PDF.");
  // The secret goes in its header only: in the address it proves nothing.
  HttpResult inQuery =
      fetch({"POST",
             service_->base() + "/api/kiosk/convert?name=a.docx&storeCode=" + store_ +
                 "&secret=" + secret_,
             {},
             body});
  EXPECT_TRUE(inQuery.status == 401 || inQuery.status == 429) << inQuery.status;
  EXPECT_EQ(fetch({"GET", service_->base() + "/api/kiosk/convert", {}, std::nullopt}).status, 405);
}

INSTANTIATE_TEST_SUITE_P(Backends, ConvertRouteTest,
                         testing::Values(Backend::sqlite, Backend::postgres), backendName);

}  // namespace
}  // namespace tamsel::test
