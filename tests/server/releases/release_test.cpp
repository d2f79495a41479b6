// Releases of the kiosk program on both databases: the vendor's commands, the offer in the
// sync answer, the rollout by store code and the download with byte ranges.
#include <cstdlib>
#include <set>

#include "crypto.h"
#include "encoding.h"
#include "releases.h"
#include "server/releases/release_fixture.h"
#include "server_commands.h"

namespace tamsel::test {
namespace {

// The first sync comes after release-add and before any rollout command, so it shows that a newly
// added release starts at 0%. The rest of the test checks what the offer carries, which version
// wins and when a release stops being served.
TEST_P(ReleaseTest, SyncOffersOnlyNewerReleasesOfItsSystemWithinTheRollout) {
  std::string path = releaseFile("tamsel-1.0.1.tar.gz", 300000, 'a');
  server::CommandOutput added = command("release-add", {"Linux", "1.0.1", path, path + ".sig"});
  ASSERT_EQ(added.status, 0) << added.text;
  // At 0% nobody is offered it.
  EXPECT_FALSE(syncAs(store_, "Linux", "1.0.0").contains("update"));
  // release-add and release-rollout are separate steps. Only this command makes the same store
  // start getting the offer.
  ASSERT_EQ(command("release-rollout", {"Linux", "1.0.1", "100"}).status, 0);

  json answer = syncAs(store_, "Linux", "1.0.0");
  ASSERT_TRUE(answer.contains("update")) << answer.dump();
  const json& update = answer["update"];
  std::string content = readFile(path);
  EXPECT_EQ(update["version"], "1.0.1");
  // Size, sha256 and signature are all checked against the bytes on disk. The signature is the
  // base64 of the .sig file given to release-add, so the offer passes on the vendor's signature
  // unchanged.
  EXPECT_EQ(update["size"], content.size());
  EXPECT_EQ(update["sha256"], hexLower(crypto::sha256(content)));
  EXPECT_EQ(update["signature"], base64Std(readFile(path + ".sig")));
  // rfind(prefix, 0) == 0 only matches at position 0, which makes it a prefix test on the offered
  // URL.
  EXPECT_EQ(update["url"].get<std::string>().rfind(service_->base() + "/api/kiosk/release/", 0),
            0u);
  HttpResult download = get(update["url"]);
  EXPECT_EQ(download.status, 200);
  // With EXPECT_TRUE on ==, a mismatch does not print both 300000-byte strings, as EXPECT_EQ
  // would.
  EXPECT_TRUE(download.body == content);

  // The same or a newer version, another system: nothing to offer.
  EXPECT_FALSE(syncAs(store_, "Linux", "1.0.1").contains("update"));
  // Versions compare by number, so 1.1 is newer than 1.0.1 and there is nothing newer to offer.
  EXPECT_FALSE(syncAs(store_, "Linux", "1.1").contains("update"));
  EXPECT_FALSE(syncAs(store_, "Windows", "1.0.0").contains("update"));
  // With an empty system, syncAs leaves the "system" key out of the body.
  EXPECT_FALSE(syncAs(store_, "", "1.0.0").contains("update"));  // counts as Windows

  // Versions compare number by number: 1.0.10 is the newest.
  publish("Linux", "1.0.10", releaseFile("tamsel-1.0.10.tar.gz", 1000, 'b'), 100);
  // 1.0.9 is published after 1.0.10, yet 1.0.10 is expected. That rules out both publish order and
  // text order, since "9" sorts above "1".
  publish("Linux", "1.0.9", releaseFile("tamsel-1.0.9.tar.gz", 1000, 'c'), 100);
  EXPECT_EQ(syncAs(store_, "Linux", "1.0.0")["update"]["version"], "1.0.10");
  // Stopping the newest brings the next one back.
  ASSERT_EQ(command("release-rollout", {"Linux", "1.0.10", "0"}).status, 0);
  // 1.0.1 is still at 100% but is older than 1.0.9, the newest release still rolled out.
  EXPECT_EQ(syncAs(store_, "Linux", "1.0.0")["update"]["version"], "1.0.9");
  // A stopped release is no longer served either.
  EXPECT_EQ(get(update["url"]).status, 200);
  ASSERT_EQ(command("release-rollout", {"Linux", "1.0.1", "0"}).status, 0);
  EXPECT_EQ(get(update["url"]).status, 404);
}

// Each bad release-add must exit with 1 and name its reason. Rollout values out of range or for an
// unknown version exit with 1, and a value that is not a number exits with 2.
TEST_P(ReleaseTest, CommandsRefuseWhatCannotBeARelease) {
  std::string path = releaseFile("tamsel.exe", 1000, 'd');
  // Nine bytes of text give a file that can be read but is not an ECDSA signature.
  writeFile(dir_.file("not-a-signature"), "signature");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  std::vector<Case> cases = {
      {{"Solaris", "1.0.1", path, path + ".sig"}, "Windows or Linux"},
      {{"Windows", "1.0.x", path, path + ".sig"}, "numbers separated by dots"},
      {{"Windows", "1.0.1", path, dir_.file("not-a-signature")}, "not an ECDSA signature"},
      {{"Windows", "1.0.1", path, dir_.file("missing.sig")}, "cannot read"},
      {{"Windows", "1.0.1", dir_.file("missing.exe"), path + ".sig"}, "cannot read"},
  };
  for (const Case& c : cases) {
    server::CommandOutput out = command("release-add", c.args);
    EXPECT_EQ(out.status, 1) << out.text;
    EXPECT_NE(out.text.find(c.says), std::string::npos) << out.text;
  }
  // This add uses the same system and version as the refused cases. It succeeds only if none of
  // those failed attempts left a release behind, which would trigger "already exists".
  ASSERT_EQ(command("release-add", {"Windows", "1.0.1", path, path + ".sig"}).status, 0);
  server::CommandOutput again = command("release-add", {"Windows", "1.0.1", path, path + ".sig"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.text.find("already exists"), std::string::npos) << again.text;
  // 101 and -1 are refused. 100 and 0 are accepted in the other tests.
  EXPECT_EQ(command("release-rollout", {"Windows", "1.0.1", "101"}).status, 1);
  EXPECT_EQ(command("release-rollout", {"Windows", "1.0.1", "-1"}).status, 1);
  EXPECT_EQ(command("release-rollout", {"Windows", "1.0.1", "ten"}).status, 2);
  EXPECT_EQ(command("release-rollout", {"Windows", "9.9.9", "10"}).status, 1);
  // Nothing half-made was offered: the one release is still at 0%.
  EXPECT_FALSE(syncAs(store_, "Windows", "1.0.0").contains("update"));
}

TEST_P(ReleaseTest, RolloutTakesTheSameStoresEveryTimeAndOnlyAddsWhenRaised) {
  std::string path = releaseFile("tamsel-2.0.0.tar.gz", 1000, 'e');
  publish("Linux", "2.0.0", path, 10);
  std::vector<std::string> codes;
  for (int i = 0; i < 300; ++i) {
    // The codes come from hashing "store 0" to "store 299", so every run uses the same 300 store
    // codes.
    codes.push_back(storeCode(crypto::sha256("store " + std::to_string(i)).substr(0, 5)));
  }
  // Calls offerRelease directly on a leased connection, with no HTTP involved. Any error text it
  // reports fails the test.
  auto offered = [&] {
    std::set<std::string> in;
    server::Database::Lease conn = service_->db().lease();
    EXPECT_TRUE(conn) << conn.error();
    for (const std::string& code : codes) {
      std::string error;
      if (server::offerRelease(*conn, "Linux", code, "1.0.0", &error)) in.insert(code);
      EXPECT_EQ(error, "");
    }
    return in;
  };
  std::set<std::string> tenth = offered();
  // Asking twice and getting the same set shows that the choice depends only on the store code,
  // not on each call.
  EXPECT_EQ(offered(), tenth);
  // 10% of 300 stores, give or take what a hash spreads.
  EXPECT_GT(tenth.size(), 15u);
  // 10% of 300 is 30, so the bounds allow a spread of roughly 15 either way.
  EXPECT_LT(tenth.size(), 50u);
  ASSERT_EQ(command("release-rollout", {"Linux", "2.0.0", "30"}).status, 0);
  std::set<std::string> more = offered();
  EXPECT_GT(more.size(), tenth.size());
  // Every store in the 10% set is still in the 30% set, so raising the rollout only adds stores.
  for (const std::string& code : tenth) EXPECT_EQ(more.count(code), 1u) << code;

  // Real syncs agree with the places: one kiosk in the 10%, one out of it.
  ASSERT_EQ(command("release-rollout", {"Linux", "2.0.0", "10"}).status, 0);
  std::string in = *tenth.begin();
  std::string out;
  for (const std::string& code : codes) {
    // `out` ends as the last code not in the 10% set.
    if (!tenth.count(code)) out = code;
  }
  EXPECT_TRUE(syncAs(in, "Linux", "1.0.0").contains("update"));
  EXPECT_FALSE(syncAs(out, "Linux", "1.0.0").contains("update"));
}

TEST_P(ReleaseTest, DownloadResumesWithByteRanges) {
  // Larger than one database chunk (1 MiB), so ranges start inside and across chunks.
  std::string path = releaseFile("tamsel-3.0.0.tar.gz", 2621440 + 123, 'f');
  // 2621440 + 123 bytes is 2.5 MiB plus 123, so the file spans three 1 MiB chunks and the last one
  // is partial.
  publish("Windows", "3.0.0", path, 100);
  std::string url = syncAs(store_, "Windows", "1.0.0")["update"]["url"];
  std::string content = readFile(path);
  std::string total = std::to_string(content.size());
  struct Case {
    std::uint64_t first;
    // Because 0 means open-ended, a range that ends at byte 0 cannot be written here.
    std::uint64_t last;  // 0: to the end ("bytes=N-")
  };
  // 1048575, 1048576 and 1048577 sit one byte before, at and after the first chunk boundary.
  // 2097150-2097160 crosses the second boundary at 2097152, and content.size() - 1 asks for only
  // the last byte.
  for (Case c : std::vector<Case>{{0, 0},
                                  {1, 0},
                                  {1048575, 0},
                                  {1048576, 0},
                                  {1048577, 0},
                                  {2097150, 2097160},
                                  {content.size() - 1, 0},
                                  {500000, 600000}}) {
    std::string range = "bytes=" + std::to_string(c.first) + "-" +
                        (c.last ? std::to_string(c.last) : std::string());
    HttpResult r = get(url, {{"Range", range}});
    // Turns an open end into the last index. For example, first 1 with last 0 gives last = 2621562
    // and "bytes 1-2621562/2621563".
    std::uint64_t last = c.last ? c.last : content.size() - 1;
    EXPECT_EQ(r.status, 206) << range;
    EXPECT_EQ(r.header("Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(last) + "/" + total)
        << range;
    // HTTP ranges include both ends, so 2097150-2097160 is 11 bytes.
    EXPECT_TRUE(r.body == content.substr(c.first, last - c.first + 1)) << range;
  }
  // A range that starts at the file size begins past the last byte. It gets 416, and Content-Range
  // carries only the total.
  HttpResult past = get(url, {{"Range", "bytes=" + total + "-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("Content-Range"), "bytes */" + total);
  HttpResult whole = get(url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(whole.body == content);

  std::string base = service_->base() + "/api/kiosk/release/";
  // A 32-character id with no release behind it, a short id and no id at all each get 404.
  EXPECT_EQ(get(base + std::string(32, 'A')).status, 404);
  EXPECT_EQ(get(base + "short").status, 404);
  EXPECT_EQ(get(base).status, 404);
}

// Two releases at 50% and 0% and three kiosks on two versions. release-list must print a release
// line for each release and a running line for each system and version pair.
TEST_P(ReleaseTest, ListShowsEachReleaseAndTheVersionsKiosksRun) {
  publish("Linux", "1.0.1", releaseFile("a.tar.gz", 1000, 'g'), 50);
  publish("Windows", "1.0.1", releaseFile("b.exe", 2000, 'h'), 0);
  std::string second = storeCode(crypto::sha256("second").substr(0, 5));
  std::string third = storeCode(crypto::sha256("third").substr(0, 5));
  syncAs(store_, "Linux", "1.0.1");
  syncAs(second, "Linux", "1.0.1");
  // The third kiosk also reports an update error, which the sync stores with the kiosk.
  syncAs(third, "Linux", "1.0.0", "assinatura inválida");
  server::CommandOutput list = command("release-list", {});
  ASSERT_EQ(list.status, 0) << list.text;
  EXPECT_NE(list.text.find("release Linux 1.0.1 rollout 50% size 1000 sha256 "), std::string::npos)
      << list.text;
  EXPECT_NE(list.text.find(" kiosks 2\n"), std::string::npos) << list.text;
  EXPECT_NE(list.text.find("release Windows 1.0.1 rollout 0% size 2000 sha256 "), std::string::npos)
      << list.text;
  EXPECT_NE(list.text.find("running Linux 1.0.0 kiosks 1\n"), std::string::npos) << list.text;
  EXPECT_NE(list.text.find("running Linux 1.0.1 kiosks 2\n"), std::string::npos) << list.text;
  server::Database::Lease conn = service_->db().lease();
  // Reads the kiosks table directly with a $1 placeholder, which runs on both backends.
  server::SqlResult r = conn->run("SELECT update_error FROM kiosks WHERE store_code = $1", {third});
  ASSERT_TRUE(r.ok()) << r.error;
  // The stored error keeps its non-ASCII "í" exactly as sent.
  EXPECT_EQ(r.rows.at(0).text(0), "assinatura inválida");
}

// Each TEST_P above runs once on sqlite and once on postgres, and backendName names each run.
INSTANTIATE_TEST_SUITE_P(Backends, ReleaseTest, testing::Values(Backend::sqlite, Backend::postgres),
                         backendName);

struct VersionCase {
  const char* a;
  const char* b;
  // The expected sign of compareVersions(a, b): 1, 0 or -1.
  int order;
};

TEST(ReleaseVersionTest, ComparesNumberByNumber) {
  // "1.0.0" equals "1.0", so missing parts compare like zeros. "1.0.0-beta" also compares equal to
  // "1.0.0".
  for (VersionCase c : std::vector<VersionCase>{{"1.0.10", "1.0.9", 1},
                                                {"1.0.0", "1.0", 0},
                                                {"1.2", "1.10", -1},
                                                {"2", "1.99.99", 1},
                                                {"1.0.1", "1.0.1", 0},
                                                {"0.9", "1.0.0", -1},
                                                {"1.0.0-beta", "1.0.0", 0}}) {
    int got = server::compareVersions(c.a, c.b);
    // (got > 0) - (got < 0) reduces any int to -1, 0 or 1, so only the sign of compareVersions is
    // tested.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
  // Four parts pass and five fail. A part of 999999999 passes while 1000000000 fails. Empty parts,
  // letters and a minus sign all fail.
  for (const char* ok : {"1", "1.0.1", "10.20.30.40", "999999999.0"}) {
    EXPECT_TRUE(server::isReleaseVersion(ok)) << ok;
  }
  for (const char* bad : {"", "1.", ".1", "1..2", "1.0.0.0.0", "1.0a", "1000000000", "-1"}) {
    EXPECT_FALSE(server::isReleaseVersion(bad)) << bad;
  }
}

// A store's place must never move between versions of the service: kiosks in a 10% rollout
// would change.
TEST(ReleaseVersionTest, RolloutPlaceIsFixedPerStoreCode) {
  EXPECT_EQ(server::rolloutPlace("AEBA-GBAF"), server::rolloutPlace("AEBA-GBAF"));
  // A fixed expected place pins the result, so any change to how a store code maps to its place
  // fails here.
  EXPECT_EQ(server::rolloutPlace("AEBA-GBAF"), 16);
}

}  // namespace
}  // namespace tamsel::test
