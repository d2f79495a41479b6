/*
 * Tests readJSON and writeJSON through two keyed test routes added to the kiosk. The echo route
 * binds the fields of an Echo to JSON names with JsonFields, calls readJSON on the request body,
 * and answers with its result and every field. The map route answers a fixed SortedJson with
 * status 201. The cases cover name matching, type mismatches, trailing text, malformed bodies and
 * the body size limit.
 */
#include "api_json.h"

#include <gtest/gtest.h>

#include "support/kiosk_fixture.h"

namespace tamsel {
namespace {

using test::fetch;
using test::HttpResult;

// Fields that readJSON does not fill keep these defaults, which is why failed cases answer "", 0
// and false.
struct Echo {
  std::string ID;
  std::int64_t Copies = 0;
  bool Success = false;
};

// Test routes that answer what readJSON filled, and fixed JSON values.
class JsonRoutesTest : public test::KioskFixture {
 protected:
  void SetUp() override {
    startKiosk([](App&, std::vector<ApiRoute>& routes) {
      routes.push_back(
          {"/api/test/echo", Access::Key, [](http::Request& req) {
             Echo e;
             JsonFields f;
             // Each call binds one JSON name to the field it fills; the calls chain on the same
             // JsonFields.
             f.text("ID", &e.ID).integer("Copies", &e.Copies).boolean("Success", &e.Success);
             bool ok = readJSON(req, f);
             OrderedJson out = OrderedJson::object();
             // ok is reported next to the fields because a failed read can still have filled some
             // of them, as the "Id"/"COPIES" case shows.
             out["ok"] = ok;
             out["id"] = e.ID;
             out["copies"] = e.Copies;
             out["success"] = e.Success;
             return writeJSON(200, out);
           }});
      routes.push_back({"/api/test/map", Access::Key, [](http::Request&) {
                          SortedJson map = {{"version", "1.0.0"},
                                            {"items", SortedJson::array()},
                                            {"name", "<b>&"},
                                            {"ok", true}};
                          return writeJSON(201, map);
                        }});
    });
  }
};

TEST_F(JsonRoutesTest, WriteJsonIsCompactSortedEscapedWithOneNewline) {
  HttpResult r = call("/api/test/map");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(
      r.body,
      "{\"items\":[],\"name\":\"\\u003cb\\u003e\\u0026\",\"ok\":true,\"version\":\"1.0.0\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

struct ReadCase {
  std::string body;
  const char* answer;
};

TEST_F(JsonRoutesTest, ReadJsonRules) {
  // 70000 spaces push the end of the value past the 65,536-byte read window.
  std::string padding(70000, ' ');
  // Names match regardless of case ("id", "ID", "Id" all fill ID). A string "3" for the integer
  // Copies makes ok false, although id was already filled. Text after the first complete value is
  // ignored. Empty, truncated and non-object bodies give false.
  const ReadCase cases[] = {
      {R"({"id":"x","copies":2,"success":true})",
       R"({"ok":true,"id":"x","copies":2,"success":true})"},
      {R"({"ID":"x"})", R"({"ok":true,"id":"x","copies":0,"success":false})"},
      {R"({"Id":"x","COPIES":"3"})", R"({"ok":false,"id":"x","copies":0,"success":false})"},
      {R"({"id":"x"} and then anything)", R"({"ok":true,"id":"x","copies":0,"success":false})"},
      {"", R"({"ok":false,"id":"","copies":0,"success":false})"},
      {"{\"id\":", R"({"ok":false,"id":"","copies":0,"success":false})"},
      {"[1,2]", R"({"ok":false,"id":"","copies":0,"success":false})"},
      // The value ends only after the first 65,536 bytes: nothing is filled.
      {"{\"id\":\"x\"," + padding + "\"copies\":1}",
       R"({"ok":false,"id":"","copies":0,"success":false})"},
      // It ends within them: what follows is never read.
      {"{\"id\":\"y\"}" + padding, R"({"ok":true,"id":"y","copies":0,"success":false})"},
  };
  for (const ReadCase& c : cases) {
    HttpResult r = call("/api/test/echo", c.body);
    EXPECT_EQ(r.status, 200) << c.body.substr(0, 40);
    EXPECT_EQ(r.body, std::string(c.answer) + "\n") << c.body.substr(0, 40);
  }
}

TEST_F(JsonRoutesTest, ReadJsonTakesABodyOfExactlyTheLimit) {
  // A 9-byte prefix, limit-10 spaces and a closing brace add up to exactly kJsonBodyLimit bytes,
  // and this body is read whole.
  std::string body = "{\"id\":\"z\"" + std::string(kJsonBodyLimit - 10, ' ') + "}";
  ASSERT_EQ(body.size(), kJsonBodyLimit);
  EXPECT_EQ(call("/api/test/echo", body).body,
            "{\"ok\":true,\"id\":\"z\",\"copies\":0,\"success\":false}\n");
}

}  // namespace
}  // namespace tamsel
