/*
 * Checks the item list and file serving through a running kiosk. Items are listed in arrival order
 * as JSON, and removing one item or all of them also deletes their stored files. /api/local/add
 * takes only POST with the kiosk key. Stored files are served with a type the kiosk chooses and
 * honour ranges and conditional requests. The add helper posts a file and reads the new item's ID
 * from App::items under App::mu.
 */
#include "items.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "http_content.h"
#include "support/kiosk_fixture.h"
#include "support/upload_client.h"

namespace tamsel {
namespace {

using test::HttpResult;

class ItemsTest : public test::KioskFixture {
 protected:
  std::string add(const std::string& name, const std::string& type, const std::string& bytes) {
    HttpResult r = test::postFile(url("/api/local/add"), name, type, bytes, app().key);
    EXPECT_EQ(r.status, 200) << r.body;
    std::lock_guard<std::mutex> lock(app().mu);
    return app().items.back().ID;
  }
  std::string fileUrl(const std::string& id, const std::string& key) {
    return url("/files/" + id + "?k=" + key);
  }
};

TEST_F(ItemsTest, ListsItemsInArrivalOrderAndRemovesOne) {
  EXPECT_EQ(call("/api/items").body, "{\"items\":[]}\n");
  std::string a = add("A.pdf", "application/pdf", test::kTinyPdf);
  std::string b = add("B.jpg", "image/jpeg", test::kTinyJpeg);
  // With no type sent, the kind is still "image", taken from the file's name or bytes.
  std::string c = add("C <x>.png", "", test::kTinyPng);
  EXPECT_EQ(call("/api/items").body,
            "{\"items\":[{\"id\":\"" + a + "\",\"name\":\"A\",\"kind\":\"pdf\"},{\"id\":\"" + b +
                "\",\"name\":\"B\",\"kind\":\"image\"},{\"id\":\"" + c +
                "\",\"name\":\"C \\u003cx\\u003e\",\"kind\":\"image\"}]}\n");
  std::string bPath = app().jobsDir + "/" + b;
  ASSERT_TRUE(std::filesystem::exists(bPath));
  // This remove request uses the key "ID" in capitals and still removes the item and deletes its
  // file.
  EXPECT_EQ(call("/api/items/remove", "{\"ID\":\"" + b + "\"}").body, "{\"ok\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(bPath));
  HttpResult list = call("/api/items");
  EXPECT_NE(list.body.find(a), std::string::npos);
  EXPECT_EQ(list.body.find(b), std::string::npos);
  EXPECT_LT(list.body.find(a), list.body.find(c));
}

TEST_F(ItemsTest, RemovingAnUnknownIdOrGarbageChangesNothing) {
  add("A.pdf", "application/pdf", test::kTinyPdf);
  // Unknown IDs, bodies that are not JSON, empty bodies and a numeric id all get {"ok":true} and
  // leave the item in place.
  for (const char* body : {"{\"id\":\"nope\"}", "not json", "", "{\"id\":5}"}) {
    EXPECT_EQ(call("/api/items/remove", std::string(body)).body, "{\"ok\":true}\n") << body;
  }
  EXPECT_EQ(app().itemCount(), 1u);
}

TEST_F(ItemsTest, ResetEmptiesTheListAndTheJobsFolder) {
  add("A.pdf", "application/pdf", test::kTinyPdf);
  add("B.jpg", "image/jpeg", test::kTinyJpeg);
  EXPECT_EQ(call("/api/reset").body, "{\"ok\":true}\n");
  EXPECT_EQ(call("/api/items").body, "{\"items\":[]}\n");
  EXPECT_TRUE(std::filesystem::is_empty(app().jobsDir));
}

TEST_F(ItemsTest, LocalAddAcceptsOnlyPost) {
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    HttpResult r =
        test::fetch({method, url("/api/local/add?name=a.pdf"), {{"X-Kiosk-Key", app().key}}, {}});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "{\"message\":\"Envio inválido.\",\"ok\":false}\n") << method;
  }
  // Without the kiosk key, a POST is refused with 403.
  EXPECT_EQ(
      test::postFile(url("/api/local/add"), "a.pdf", "application/pdf", test::kTinyPdf).status,
      403);
}

TEST_F(ItemsTest, FilesAreServedWithTheirTypeOnlyWithTheKey) {
  // The served type is chosen by the kiosk rather than taken from the upload: a PNG sent as
  // octet-stream is served as image/png, while HEIC and SVG files are served as
  // application/octet-stream whatever type was sent.
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"doc.pdf", "application/pdf", test::kTinyPdf, "application/pdf"},
      {"photo.jpg", "image/jpeg", test::kTinyJpeg, "image/jpeg"},
      {"shot.png", "application/octet-stream", test::kTinyPng, "image/png"},
      {"IMG.HEIC", "image/heic",
       std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       "application/octet-stream"},
      {"draw.svg", "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>",
       "application/octet-stream"},
  };
  for (const auto& [name, sentType, bytes, servedType] : cases) {
    std::string id = add(name, sentType, bytes);
    HttpResult r = test::get(fileUrl(id, app().key));
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.header("Content-Type"), servedType) << name;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << name;
    EXPECT_EQ(r.body, bytes) << name;
    // A wrong or empty key gets the same 404 body as a file that does not exist.
    for (const std::string& badKey : {std::string("wrong"), std::string()}) {
      HttpResult denied = test::get(fileUrl(id, badKey));
      EXPECT_EQ(denied.status, 404) << name;
      EXPECT_EQ(denied.body, "404 page not found\n");
    }
  }
  EXPECT_EQ(test::get(fileUrl("unknownid", app().key)).status, 404);
}

TEST_F(ItemsTest, FilesHonourRangesAndConditionalRequests) {
  std::string id = add("doc.pdf", "application/pdf", test::kTinyPdf);
  // bytes=0-4 is inclusive, giving the five bytes "%PDF-".
  HttpResult part = test::get(fileUrl(id, app().key), {{"Range", "bytes=0-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "%PDF-");
  HttpResult whole = test::get(fileUrl(id, app().key));
  std::string modified = whole.header("Last-Modified");
  ASSERT_NE(modified, "");
  // Sending the Last-Modified value back as If-Modified-Since gives 304.
  EXPECT_EQ(test::get(fileUrl(id, app().key), {{"If-Modified-Since", modified}}).status, 304);
  std::filesystem::remove(app().jobsDir + "/" + id);  // vanished under the visit
  // A file deleted from disk while its item is still listed is answered with 404.
  EXPECT_EQ(test::get(fileUrl(id, app().key)).status, 404);
}

}  // namespace
}  // namespace tamsel
