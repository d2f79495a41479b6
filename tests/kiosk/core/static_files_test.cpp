/*
 * Checks what the kiosk serves from its embedded files: the page with its key filled in and never
 * cached, the document picker's accepted types, fixed content types, byte ranges, and 404 answers
 * for anything else. Each fixture test fetches through the kiosk's HTTP service, while the last
 * test calls the extension lookup directly.
 */
#include "static_files.h"

#include <gtest/gtest.h>

#include "accepted_files.h"
#include "embedded_files.h"
#include "support/kiosk_fixture.h"

namespace tamsel {
namespace {

using test::get;
using test::HttpResult;

class StaticFilesTest : public test::KioskFixture {};

TEST_F(StaticFilesTest, PageCarriesTheKeyAndIsNeverCached) {
  HttpResult first = get(url("/"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  EXPECT_NE(first.body.find("<meta name=\"tamsel-key\" content=\"" + app().key + "\">"),
            std::string::npos);
  EXPECT_EQ(first.body.find("{{KEY}}"), std::string::npos);
  // A second fetch returns the same body, so the key placed in the page stays the same across
  // requests to one running kiosk.
  EXPECT_EQ(get(url("/")).body, first.body);
}

TEST_F(StaticFilesTest, TheDocumentsPickerOffersPdfsAndOfficeDocumentsOnly) {
  HttpResult page = get(url("/"));
  std::string types = documentPickerTypes();
  EXPECT_NE(page.body.find("id=\"pick-docs\" type=\"file\" accept=\"" + types + "\""),
            std::string::npos);
  EXPECT_EQ(page.body.find("{{DOCUMENT_TYPES}}"), std::string::npos);
  for (const char* offered :
       {"application/pdf", ".pdf", ".docx", ".xlsx", ".pptx", ".odt", ".csv"}) {
    // Wrapping both the list and each entry in commas means an entry is found only as a whole item
    // of the comma-separated list, never as part of another entry.
    EXPECT_NE(("," + types + ",").find(std::string(",") + offered + ","), std::string::npos)
        << offered;
  }
  // Refused types are searched as plain substrings, so no entry may even contain "image/" or these
  // extensions.
  for (const char* refused : {"image/", ".jpg", ".docm", ".xlsm"}) {
    EXPECT_EQ(types.find(refused), std::string::npos) << refused;
  }
}

TEST_F(StaticFilesTest, IndexHtmlRedirectsToThePage) {
  HttpResult r = get(url("/index.html"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/");
  EXPECT_EQ(r.body.find("{{KEY}}"), std::string::npos);
}

TEST_F(StaticFilesTest, FixedContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
  };
  for (auto [path, type] : cases) {
    HttpResult r = get(url(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Type"), type) << path;
    // path + 1 skips the leading slash, as embedded files are looked up without it; the served
    // body must equal the embedded bytes exactly.
    EXPECT_EQ(r.body, std::string(*findEmbeddedFile(path + 1))) << path;
  }
}

TEST_F(StaticFilesTest, ByteRangesOfEmbeddedFiles) {
  std::string whole(*findEmbeddedFile("app.js"));
  HttpResult r = get(url("/app.js"), {{"Range", "bytes=3-12"}});
  EXPECT_EQ(r.status, 206);
  // Range ends are inclusive: bytes 3 to 12 are ten bytes, and Content-Range reports the whole
  // file's size after the slash.
  EXPECT_EQ(r.body, whole.substr(3, 10));
  EXPECT_EQ(r.header("Content-Range"), "bytes 3-12/" + std::to_string(whole.size()));
}

TEST_F(StaticFilesTest, MissingFilesAndFoldersAre404) {
  for (const char* path : {"/nothing.js", "/pdfjs/", "/api/state/x", "/%2e%2e/state.json"}) {
    HttpResult r = get(url(path));
    // The percent-encoded parent folder is answered with a 301 redirect, while every other path
    // here gets the plain 404 body with nosniff.
    EXPECT_EQ(r.status, path == std::string("/%2e%2e/state.json") ? 301 : 404) << path;
    if (r.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << path;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(ContentTypeTest, ByExtension) {
  EXPECT_EQ(contentTypeByExtension("/pdfjs/pdf.min.mjs"), "text/javascript; charset=utf-8");
  // Extension matching ignores case, so ".TTF" maps like ".ttf"; a file with no extension, or
  // whose only dot lies in a folder name, gets an empty type.
  EXPECT_EQ(contentTypeByExtension("/a/FONT.TTF"), "font/ttf");
  EXPECT_EQ(contentTypeByExtension("/pdfjs/LICENSE"), "");
  EXPECT_EQ(contentTypeByExtension("/dir.d/file"), "");
}

}  // namespace
}  // namespace tamsel
