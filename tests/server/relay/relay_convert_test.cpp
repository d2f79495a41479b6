// Office documents sent by phones through the relay, on both databases, with the real
// LibreOffice: stored and listed as the PDF they became under their own name, or refused with
// the reason while the phone still waits.
#include <unistd.h>

#include <filesystem>

#include "server/relay/relay_fixture.h"
#include "server/support/office_documents.h"

namespace tamsel::test {
namespace {

class RelayConvertTest : public RelayFixture {
 protected:
  void startConverting(int processes, server::ServerOptions options = {}) {
    options.convertProcesses = processes;
    service_ = std::make_unique<TestService>(GetParam(), server::RelayOptions{},
                                             server::DashboardOptions{}, options);
    ASSERT_EQ(service_->error(), "");
    writeOfficeCorpus(corpus_.path());
  }

  HttpResult send(const Session& s, const std::string& file, const std::string& name) {
    return upload(s, name, "application/octet-stream", readFile(corpus_.file(file)));
  }

  TempDir corpus_;
  TempDir scratch_;
};

TEST_P(RelayConvertTest, OfficeDocumentArrivesAsItsPdfUnderItsOwnName) {
  startConverting(1);
  Session s = open();
  HttpResult sent = send(s, "curriculo.docx", "Currículo Maria.docx");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(json::parse(sent.body, nullptr, false).value("message", ""), "Enviado");
  HttpResult slides = send(s, "aula.pptx", "aula.pptx");
  ASSERT_EQ(slides.status, 200) << slides.body;

  json files = listed(s);
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0]["name"], "Currículo Maria.docx");
  HttpResult pdf =
      kiosk("GET", s, "/file?p=" + http::percentEncode(files[0]["pathname"].get<std::string>()));
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
  // The size listed (and counted against the quotas) is the stored PDF's.
  EXPECT_EQ(files[0]["size"], pdf.body.size());
  EXPECT_EQ(pdfPagesOf(pdf.body, scratch_.file("a.pdf")), 3);
  EXPECT_NE(pdfTextOf(pdf.body, scratch_.file("a.pdf")).find("Rodape da loja"), std::string::npos);
  HttpResult second =
      kiosk("GET", s, "/file?p=" + http::percentEncode(files[1]["pathname"].get<std::string>()));
  EXPECT_EQ(pdfPagesOf(second.body, scratch_.file("b.pdf")), 5);
  // The received documents and the converter's own files are all gone afterwards.
  std::filesystem::path work =
      std::filesystem::path(service_->database().dataDir()) / "convert" / std::to_string(getpid());
  for (const char* folder : {"uploads", "jobs"}) {
    ASSERT_TRUE(std::filesystem::exists(work / folder)) << folder;
    EXPECT_TRUE(std::filesystem::is_empty(work / folder)) << folder;
  }
}

TEST_P(RelayConvertTest, DocumentThatCannotBecomeAPdfIsRefusedWithItsReason) {
  startConverting(1);
  Session s = open();
  struct Case {
    std::string file;
    std::string name;
    long status;
    std::string message;
  };
  const Case cases[] = {
      {"cortado.docx", "cortado.docx", 422, "Não foi possível abrir o documento. Envie em PDF."},
      {"lixo.xlsx", "planilha.xlsx", 422, "Não foi possível abrir o documento. Envie em PDF."},
      {"apostila.docx", "apostila.docx", 422, "Documento grande demais para imprimir aqui."},
      {"curriculo.docx", "curriculo.docm", 422,
       "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint."},
  };
  for (const Case& c : cases) {
    HttpResult r = send(s, c.file, c.name);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    json answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.value("ok", true), false) << c.name;
    EXPECT_EQ(answer.value("message", ""), c.message) << c.name;
  }
  EXPECT_TRUE(listed(s).empty());
  EXPECT_EQ(storedRows(), 0);
}

TEST_P(RelayConvertTest, WithoutAConverterOfficeDocumentsAreRefusedAsUnconverted) {
  startConverting(0);
  Session s = open();
  HttpResult r = send(s, "curriculo.docx", "curriculo.docx");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""),
            "Não foi possível converter o documento. Envie em PDF.");
  EXPECT_TRUE(listed(s).empty());
}

// The quota counts the PDF: a quota per client address below the document's PDF refuses it.
TEST_P(RelayConvertTest, QuotaCountsTheStoredPdf) {
  server::ServerOptions options;
  options.relayQuotaPerClientBytes = 4000;  // the .docx is about 2 kB, its PDF about 9 kB
  startConverting(1, options);
  ASSERT_LT(readFile(corpus_.file("curriculo.docx")).size(), 4000u);
  Session s = open();
  HttpResult r = send(s, "curriculo.docx", "curriculo.docx");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_TRUE(listed(s).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, RelayConvertTest,
                         testing::Values(Backend::sqlite, Backend::postgres), backendName);

}  // namespace
}  // namespace tamsel::test
