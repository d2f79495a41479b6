// docs/api.md against the route tables of the running code: every route of the local API and
// of the phone upload server has its entry, with the guard the code really puts in front of it,
// and the page lists no route that does not exist.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "api_routes.h"
#include "local_upload.h"
#include "support/kiosk_fixture.h"

namespace tamsel {
namespace {

using test::fetch;
using test::HttpResult;

constexpr char kLocalSection[] = "## Local API";
constexpr char kPhoneSection[] = "## Phone upload server";

// One "### `...`" entry of the page and the value of its "- Guard:" line.
struct DocEntry {
  std::string route;
  std::string guard;
};

// The entries of the page, by section heading ("## ..."), in page order.
using DocSections = std::map<std::string, std::vector<DocEntry>>;

std::string readPage() {
  std::ifstream in(TAMSEL_API_DOC);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

DocSections parseEntries(const std::string& page) {
  DocSections sections;
  std::istringstream lines(page);
  std::string line, section;
  while (std::getline(lines, line)) {
    if (line.rfind("## ", 0) == 0) {
      section = line;
    } else if (line.rfind("### `", 0) == 0 && line.size() > 6 && line.back() == '`') {
      sections[section].push_back({line.substr(5, line.size() - 6), ""});
    } else if (line.rfind("- Guard: ", 0) == 0 && !sections[section].empty()) {
      sections[section].back().guard = line.substr(9);
    }
  }
  return sections;
}

std::string guardText(Access access) {
  switch (access) {
    case Access::Open:
      return "none";
    case Access::Key:
      return "kiosk key";
    case Access::Staff:
      return "kiosk key and staff window";
  }
  return "?";
}

// A route the code has and the page lacks, or the other way round, named with its side.
std::vector<std::string> differences(const std::set<std::string>& code,
                                     const std::set<std::string>& docs) {
  std::vector<std::string> out;
  for (const std::string& r : code) {
    if (!docs.count(r)) out.push_back("in the code, not in docs/api.md: " + r);
  }
  for (const std::string& r : docs) {
    if (!code.count(r)) out.push_back("in docs/api.md, not in the code: " + r);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class ApiDocsTest : public test::KioskFixture {
 protected:
  void SetUp() override {
    test::KioskFixture::SetUp();
    page = readPage();
    ASSERT_FALSE(page.empty()) << "cannot read " << TAMSEL_API_DOC;
    sections = parseEntries(page);
  }

  std::string page;
  DocSections sections;
};

TEST_F(ApiDocsTest, EveryLocalRouteHasItsEntryAndNoOther) {
  std::set<std::string> code, docs;
  for (const ApiRoute& r : apiRoutes(app())) code.insert(r.pattern);
  for (const DocEntry& e : sections[kLocalSection]) {
    EXPECT_TRUE(docs.insert(e.route).second) << "listed twice: " << e.route;
  }
  EXPECT_EQ(joined(differences(code, docs)), "");
}

TEST_F(ApiDocsTest, EveryLocalEntryNamesTheGuardOfItsRoute) {
  std::map<std::string, std::string> documented;
  for (const DocEntry& e : sections[kLocalSection]) documented[e.route] = e.guard;
  for (const ApiRoute& r : apiRoutes(app())) {
    if (!documented.count(r.pattern)) continue;  // reported by the test above
    EXPECT_EQ(documented[r.pattern], guardText(r.access)) << r.pattern;
  }
}

// The page's guards as the running service applies them: without the key a guarded route
// answers 403 before its handler runs; with the key a staff route answers 401 while the staff
// window is closed.
TEST_F(ApiDocsTest, TheRunningServiceKeepsTheDocumentedGuards) {
  ASSERT_FALSE(sections[kLocalSection].empty());
  for (const DocEntry& e : sections[kLocalSection]) {
    if (e.guard == "none") continue;
    HttpResult bare = fetch({"GET", url(e.route), {}, std::nullopt});
    EXPECT_EQ(bare.status, 403) << e.route;
    if (e.guard != "kiosk key and staff window") continue;
    HttpResult keyed = call(e.route);
    EXPECT_EQ(keyed.status, 401) << e.route;
  }
}

TEST_F(ApiDocsTest, EveryPhoneRouteHasItsEntryAndNoOther) {
  std::set<std::string> code, docs;
  for (const PhoneRoute& r : phoneUploadRoutes()) code.insert(r.method + " " + r.path);
  for (const DocEntry& e : sections[kPhoneSection]) {
    EXPECT_TRUE(docs.insert(e.route).second) << "listed twice: " << e.route;
  }
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(joined(differences(code, docs)), "");
}

TEST_F(ApiDocsTest, EveryEntryNamesItsGuard) {
  for (const auto& [section, entries] : sections) {
    for (const DocEntry& e : entries) EXPECT_FALSE(e.guard.empty()) << section << " " << e.route;
  }
}

// The parser itself: a missing entry and an extra one are both reported.
TEST(ApiDocsParse, ReportsMissingAndExtraRoutes) {
  DocSections s = parseEntries(
      "## Local API\n\n### `/api/a`\n\n- Guard: kiosk key\n- Method: any\n\n"
      "### `/api/gone`\n- Guard: none\n## Phone upload server\n### `GET /u/{token}`\n"
      "- Guard: the token\n");
  ASSERT_EQ(s[kLocalSection].size(), 2u);
  EXPECT_EQ(s[kLocalSection][0].guard, "kiosk key");
  EXPECT_EQ(s[kPhoneSection][0].route, "GET /u/{token}");
  std::set<std::string> docs = {"/api/a", "/api/gone"};
  EXPECT_EQ(differences({"/api/a", "/api/new"}, docs),
            (std::vector<std::string>{"in the code, not in docs/api.md: /api/new",
                                      "in docs/api.md, not in the code: /api/gone"}));
}

}  // namespace
}  // namespace tamsel
