/*
 * Checks cleanPath's normalising of request paths, percentEncode and percentDecode as a pair, and
 * Router dispatch. Dispatch uses exact patterns, subtree patterns that end in a slash with the
 * longest one winning, and "/" as the catch-all. A path that needs cleaning is redirected with
 * 301, and a router without a catch-all answers 404. RouterTest builds handlers that answer with
 * their own name, so each body shows which route was chosen.
 */
#include "http_router.h"

#include <gtest/gtest.h>

#include "http_types.h"

namespace tamsel::http {
namespace {

// ".." never climbs above the root ("/../a" gives "/a"). A trailing slash is kept ("/a/"), but a
// trailing "." is dropped. Empty or relative input gains a leading slash.
TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},          {"", "/"},          {"/a/b", "/a/b"},
      {"//a//b", "/a/b"},  {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"},     {"/a/b/..", "/a"},  {"/a/", "/a/"},
      {"/a/b/../", "/a/"}, {"/a/.", "/a"},     {"/files/../api/state", "/api/state"},
      {"a/b", "/a/b"},     {"/./", "/"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

// Every byte outside the unreserved set is escaped, and decoding gives the text back.
TEST(PercentEncodeTest, Table) {
  // The two-byte input is built with an explicit length so the NUL byte survives. Non-ASCII text
  // is escaped byte by byte of its UTF-8 form, in uppercase hex.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Az09-._~", "Az09-._~"},
      {"a b&c=d/e?f#g+h%", "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25"},
      {"ção", "%C3%A7%C3%A3o"},
      {std::string("\0\xFF", 2), "%00%FF"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(percentEncode(in), out) << in;
    EXPECT_EQ(percentDecode(percentEncode(in)), in) << in;
  }
}

class RouterTest : public ::testing::Test {
 protected:
  // Each body is the route name followed by a newline, the form the dispatch table expects.
  static Handler named(std::string name) {
    return [name](Request&) { return plainText(200, name); };
  }
  Response get(const std::string& path, const std::string& query = "") {
    Request req;
    req.method = "GET";
    req.path = path;
    req.rawQuery = query;
    return router.dispatch(req);
  }
  Router router{{{"/", named("root")},
                 {"/files/", named("files")},
                 {"/files/big/", named("big")},
                 {"/api/state", named("state")}}};
};

// "/files/big/x" takes the longer subtree "/files/big/". "/api/state/x" matches no exact pattern
// or subtree, so it falls to "/".
TEST_F(RouterTest, ExactPathsSubtreesAndTheCatchAll) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/state", "state\n"}, {"/files/abc", "files\n"},  {"/files/", "files\n"},
      {"/files/big/x", "big\n"}, {"/api/state/x", "root\n"}, {"/api/nothing", "root\n"},
      {"/", "root\n"},           {"/app.js", "root\n"},
  };
  for (auto [path, body] : cases) {
    Response r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(std::get<std::string>(r.body), body) << path;
  }
}

// "/files" is sent to "/files/" because the subtree is registered with its slash. The query
// follows after "?", and spaces in the cleaned path are escaped as "%20".
TEST_F(RouterTest, RedirectsPathsThatNeedCleaningKeepingTheQuery) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/files", "k=1", "/files/?k=1"},   {"/a/../api/state", "", "/api/state"},
      {"//api//state", "", "/api/state"}, {"/x/./y", "", "/x/y"},
      {"/a b/../c d", "", "/c%20d"},
  };
  for (auto [path, query, location] : cases) {
    Response r = get(path, query);
    EXPECT_EQ(r.status, 301) << path;
    EXPECT_EQ(r.header("Location"), location) << path;
  }
}

// Without a "/" pattern, an unmatched path gets the 404 text below.
TEST(RouterNoCatchAllTest, AnswersNotFound) {
  Router router({{"/only", [](Request&) { return plainText(200, "x"); }}});
  Request req;
  req.path = "/other";
  Response r = router.dispatch(req);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(std::get<std::string>(r.body), "404 page not found\n");
}

}  // namespace
}  // namespace tamsel::http
