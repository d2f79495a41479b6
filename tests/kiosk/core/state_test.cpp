/*
 * Tests the Store behind state.json. OpenStore creates the folder, reads or repairs the file,
 * fills in identity and saves once. After that, Update changes the in-memory State and writes it
 * through a temporary file renamed over state.json. Unparsable or non-object files are copied
 * aside under a timestamped name and replaced by defaults, while a file that cannot be read stops
 * the open. Helpers rebuild the temporary and damaged-copy names the store is expected to use, and
 * block paths with non-empty folders so creates and renames fail.
 */
#include "state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>

#include "encoding.h"
#include "platform.h"
#include "support/temp_dir.h"

namespace tamsel {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

std::string fixture(const std::string& name) {
  return readFile(std::string(TAMSEL_TEST_DATA_DIR) + "/" + name);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text, so a replacement containing `from` is not replaced
  // again and the loop ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::unique_ptr<Store> open(const std::string& dir) {
  // A failed open records a test failure, and the returned store is null then.
  OpenStoreResult r = OpenStore(dir);
  EXPECT_EQ(r.error, "");
  return std::move(r.store);
}

// Returns the names in folder `dir` other than state.json, sorted.
std::vector<std::string> otherFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "state.json") names.push_back(name);
  }
  // Directory iteration order is unspecified; sorting lets lists be compared with EXPECT_EQ.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the name that a damaged state.json gets when it is kept at local time `t`.
std::string damagedName(std::time_t t) {
  std::tm tm = platform::localTime(t);
  char buf[64];
  // std::tm counts years from 1900 and months from 0, hence the adjustments. The name ends in an
  // eight-digit date and a six-digit time, matching the regexes below.
  std::snprintf(buf, sizeof buf, "state.json.damaged-%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The name of the temporary file of save number `n` of a store of this process.
std::string temporaryName(int n) {
  // The process id keeps stores of different processes apart. n counts one store's saves from 1,
  // and the save made inside OpenStore is number 1.
  return "state.json.tmp-" + std::to_string(platform::processId()) + "-" + std::to_string(n);
}

// Puts a folder with something in it where a file is to go, so creating or replacing fails.
void blockWithFolder(const std::string& path) {
  // A non-empty folder can be neither read or written as a file nor replaced by renaming a file
  // onto it.
  std::filesystem::create_directories(path);
  writeFile(path + "/in-the-way", "x");
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // dir is only a path: OpenStore creates it, and tests that need files there first create it
  // themselves.
  std::string dir = tmp.file("Tamsel");
  std::string path = dir + "/state.json";
};

TEST_F(StoreTest, FirstStartWritesTheDefaultFileExactly) {
  auto store = open(dir);
  ASSERT_TRUE(store);
  State s = store->Read();
  // Five bytes are 40 bits, which need seven base64 characters, padded to eight with one '=';
  // storeID() gives the raw bytes.
  EXPECT_EQ(s.StoreID.size(), 8u);
  EXPECT_EQ(s.StoreID.back(), '=');
  EXPECT_EQ(store->storeID().size(), 5u);
  EXPECT_TRUE(std::regex_match(s.SyncSecret, std::regex("[A-Za-z0-9_-]{32}"))) << s.SyncSecret;
  // The fixture holds placeholders for the two random values, so the rest of the first-start file
  // is compared byte for byte.
  std::string expected = replaceAll(fixture("state_first_start.json"), "@STORE_ID@", s.StoreID);
  expected = replaceAll(expected, "@SYNC_SECRET@", s.SyncSecret);
  EXPECT_EQ(readFile(path), expected);
}

TEST_F(StoreTest, FolderAndFileAreOwnerOnly) {
  auto store = open(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only permission bits are compared: 0700 for the folder, 0600 for the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ReopeningAFullStateRewritesItByteForByte) {
  std::filesystem::create_directories(dir);
  std::string full = fixture("state_full.json");
  writeFile(path, full);
  auto store = open(dir);
  ASSERT_TRUE(store);
  // Opening saves once, and with a complete file that save must reproduce the input exactly,
  // escapes and key order included.
  EXPECT_EQ(readFile(path), full);
  State s = store->Read();
  EXPECT_EQ(s.Settings.KioskName, "Gráfica <A&B>");
  EXPECT_EQ(s.Settings.WifiPassword, "senha \xE2\x80\xA8 secreta");
  ASSERT_EQ(s.Queue.size(), 2u);
  EXPECT_EQ(s.Queue[0].PixPaymentID, "123456789");
  EXPECT_EQ(s.Queue[1].PixPaymentID, "");
  EXPECT_EQ(s.Printer, "HP \"Laser\" $1");
  EXPECT_EQ(store->storeID(), std::string("\x01\x02\x03\x04\x05"));
  EXPECT_EQ(s.PendingRefunds, std::vector<std::string>{"0b1f4e2a-6c3d-4f5e-8a7b-9c0d1e2f3a4b"});
}

TEST_F(StoreTest, KeepsIdentityAcrossReopens) {
  State first = open(dir)->Read();
  State second = open(dir)->Read();
  EXPECT_EQ(first.StoreID, second.StoreID);
  EXPECT_EQ(first.SyncSecret, second.SyncSecret);
}

TEST_F(StoreTest, EmptyObjectIsCompletedWithNewIdentity) {
  std::filesystem::create_directories(dir);
  writeFile(path, "{}");
  // An empty object parses, so it is completed with a new identity and rewritten as a first-start
  // file, not kept aside.
  auto store = open(dir);
  State s = store->Read();
  EXPECT_EQ(s.StoreID.size(), 8u);
  EXPECT_EQ(s.SyncSecret.size(), 32u);
  std::string expected = replaceAll(fixture("state_first_start.json"), "@STORE_ID@", s.StoreID);
  EXPECT_EQ(readFile(path), replaceAll(expected, "@SYNC_SECRET@", s.SyncSecret));
}

TEST_F(StoreTest, DamagedFileIsKeptAsideAndAFreshStateStarts) {
  std::filesystem::create_directories(dir);
  std::string full = fixture("state_full.json");
  // Each text either fails to parse or is not a JSON object: a cut file, a trailing brace, control
  // bytes, nothing, an array, null, a string and a number.
  const std::string damagedFiles[] = {full.substr(0, full.size() / 2),
                                      full + "}",
                                      std::string("\x00\x01", 2),
                                      "",
                                      "[1, 2]",
                                      "null",
                                      "\"text\"",
                                      "42"};
  std::vector<std::string> kept;
  for (const std::string& damaged : damagedFiles) {
    writeFile(path, damaged);
    OpenStoreResult r = OpenStore(dir);
    ASSERT_EQ(r.error, "") << damaged;
    State s = r.store->Read();
    EXPECT_NE(s.StoreID, "AQIDBAU=");
    EXPECT_EQ(s.Settings, Settings());
    EXPECT_TRUE(s.Queue.empty());
    EXPECT_EQ(s.PinHash, "");
    EXPECT_EQ(readFile(path), encodeState(s));
    // Several in one second: each gets a name of its own, none is written over.
    EXPECT_TRUE(
        std::regex_match(r.damagedCopy, std::regex(R"(state\.json\.damaged-\d{8}-\d{6}(-\d+)?)")))
        << r.damagedCopy;
    EXPECT_EQ(std::find(kept.begin(), kept.end(), r.damagedCopy), kept.end()) << r.damagedCopy;
    kept.push_back(r.damagedCopy);
    EXPECT_EQ(readFile(dir + "/" + r.damagedCopy), damaged) << "kept byte for byte";
  }
  // Each copy must still hold its own input after all later opens, so no open wrote over an
  // earlier copy.
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(readFile(dir + "/" + kept[i]), damagedFiles[i]) << kept[i];
  }
  std::sort(kept.begin(), kept.end());
  // Besides state.json only the copies remain; no temporary file from the saves is left.
  EXPECT_EQ(otherFiles(dir), kept) << "no other file is left";
}

TEST_F(StoreTest, DamagedCopyNeverReplacesAnEarlierOne) {
  std::filesystem::create_directories(dir);
  std::time_t now = std::time(nullptr);
  // Every name the open could choose in the next seconds is taken already.
  std::vector<std::string> earlier;
  // Thirty seconds of unsuffixed names are taken, so even if the clock moves during the open it
  // finds no free plain name and must add a suffix.
  for (std::time_t t = now; t < now + 30; ++t) {
    earlier.push_back(damagedName(t));
    writeFile(dir + "/" + earlier.back(), "earlier copy " + std::to_string(t));
  }
  writeFile(path, "{\"storeId\": ");
  OpenStoreResult r = OpenStore(dir);
  ASSERT_EQ(r.error, "");
  // The first suffix tried is -2, and it is free because every earlier file is unsuffixed.
  EXPECT_TRUE(std::regex_match(r.damagedCopy, std::regex(R"(state\.json\.damaged-\d{8}-\d{6}-2)")))
      << r.damagedCopy;
  EXPECT_EQ(readFile(dir + "/" + r.damagedCopy), "{\"storeId\": ");
  for (std::time_t t = now; t < now + 30; ++t) {
    EXPECT_EQ(readFile(dir + "/" + damagedName(t)), "earlier copy " + std::to_string(t));
  }
}

TEST_F(StoreTest, WellFormedFilesAreNotKeptAside) {
  std::filesystem::create_directories(dir);
  // These parse as objects despite wrong-typed values; only unparsable or non-object files count
  // as damaged.
  for (const char* text : {"{}", R"({"storeId": 7, "settings": []})", "{\"queue\": [1]}"}) {
    writeFile(path, text);
    OpenStoreResult r = OpenStore(dir);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.damagedCopy, "") << text;
  }
  EXPECT_EQ(otherFiles(dir), std::vector<std::string>{});
}

TEST_F(StoreTest, UnreadableFileStopsTheOpenAndStaysUntouched) {
  blockWithFolder(path);  // exists, yet reading it fails
  OpenStoreResult r = OpenStore(dir);
  EXPECT_EQ(r.store, nullptr);
  // The error names the file, and the open writes nothing: no copy and no fresh state.
  EXPECT_NE(r.error.find("state.json: "), std::string::npos) << r.error;
  EXPECT_EQ(r.damagedCopy, "");
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(readFile(path + "/in-the-way"), "x");
  EXPECT_EQ(otherFiles(dir), std::vector<std::string>{}) << "nothing written beside it";
}

TEST_F(StoreTest, StaleTemporariesGoAtOpenAndNothingElse) {
  std::filesystem::create_directories(dir);
  // Stale temporaries are the bare name or the name plus -digits-digits. Near misses, damaged
  // copies and other files are kept.
  const std::string stale[] = {"state.json.tmp", "state.json.tmp-1-1", "state.json.tmp-77-123"};
  const std::string others[] = {"state.json.tmp-1-",
                                "state.json.tmp--1",
                                "state.json.tmp-a-1",
                                "state.json.tmp.bak",
                                "state.json.tmpx",
                                "state.json.tmp-1-1-1",
                                "state.json.damaged-20240101-000000",
                                "tamsel.log"};
  for (const std::string& name : stale) {
    writeFile(dir + "/" + name, "torn");
    EXPECT_TRUE(isStateTemporary(name)) << name;
  }
  for (const std::string& name : others) {
    writeFile(dir + "/" + name, "keep");
    EXPECT_FALSE(isStateTemporary(name)) << name;
  }
  // Opening removes only the stale names, so the listing equals exactly the others.
  auto store = open(dir);
  std::vector<std::string> expected(std::begin(others), std::end(others));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(otherFiles(dir), expected);
}

TEST_F(StoreTest, WrongTypedKeyFallsBackAloneAndUnknownKeysAreIgnored) {
  std::filesystem::create_directories(dir);
  writeFile(path, R"({
    "settings": {"maxCopies": "12", "maxItems": 5, "kioskName": 7, "futureSetting": true},
    "storeId": "AQIDBAU=", "syncSecret": 42, "pinFailures": 1.5, "printer": "P1",
    "lastSyncMs": 99, "somethingNew": {"a": 1}, "PointTerminal": "T1"})");
  State s = open(dir)->Read();
  // Each key is judged alone: maxCopies as a string gets its default 10 while maxItems 5 beside it
  // stays. syncSecret as a number is made anew, and pinFailures 1.5, not an integer, becomes 0.
  EXPECT_EQ(s.Settings.MaxCopies, 10);
  EXPECT_EQ(s.Settings.MaxItems, 5);
  EXPECT_EQ(s.Settings.KioskName, "Estação de Impressão");
  EXPECT_EQ(s.StoreID, "AQIDBAU=");
  EXPECT_EQ(s.SyncSecret.size(), 32u);  // made anew
  EXPECT_EQ(s.PinFailures, 0);
  EXPECT_EQ(s.Printer, "P1");
  EXPECT_EQ(s.LastSyncMs, 99);
  EXPECT_EQ(s.PointTerminal, "T1");  // keys match without regard to case
  // Keys the decoder does not know are dropped by the rewrite at open.
  std::string written = readFile(path);
  EXPECT_EQ(written.find("somethingNew"), std::string::npos);
  EXPECT_EQ(written.find("futureSetting"), std::string::npos);
}

TEST_F(StoreTest, StoredValuesOutsideTheBoundsAreSanitizedAtOpen) {
  std::filesystem::create_directories(dir);
  writeFile(path, R"({"settings": {"maxCopies": 0, "pricePerPageCents": -1,
    "idleTimeoutSeconds": 45, "paymentTimeoutSeconds": 240, "kioskName": "   "}})");
  State s = open(dir)->Read();
  EXPECT_EQ(s.Settings, Settings());
  // The rewrite at open writes the sanitized value, not the stored 0.
  EXPECT_NE(readFile(path).find("\"maxCopies\": 10,"), std::string::npos);
}

TEST_F(StoreTest, IdentityValuesThatCannotServeAreReplaced) {
  std::filesystem::create_directories(dir);
  // Ids that decode to four or six bytes, are not base64 or are empty are replaced by a fresh
  // five-byte id. The short secret is replaced by 32 characters.
  for (const char* id : {"AQIDBA==", "AQIDBAUG", "not base64", ""}) {
    writeFile(path, std::string(R"({"storeId": ")") + id + R"(", "syncSecret": "short"})");
    State s = open(dir)->Read();
    EXPECT_NE(s.StoreID, id);
    EXPECT_EQ(decodeBase64Std(s.StoreID).value_or("").size(), 5u) << id;
    EXPECT_EQ(s.SyncSecret.size(), 32u);
  }
  // A 16-character secret is kept, so 16 characters meet the secret's length rule.
  writeFile(path, R"({"storeId": "AQIDBAU=", "syncSecret": "exactly16chars!!"})");
  State kept = open(dir)->Read();
  EXPECT_EQ(kept.SyncSecret, "exactly16chars!!");
}

TEST_F(StoreTest, UpdateSavesAndLeavesNoTemporaryFile) {
  auto store = open(dir);
  store->Update([](State& s) {
    s.Printer = "Balcão";
    s.Queue.push_back(PrintJob{});
  });
  // Update writes at once, and the file holds exactly the encoding of the updated state.
  EXPECT_EQ(readFile(path), encodeState(store->Read()));
  EXPECT_NE(readFile(path).find("\"printer\": \"Balcão\""), std::string::npos);
  store->Update([](State& s) { s.PinFailures = 2; });
  // After several saves no temporary file remains beside state.json.
  EXPECT_EQ(otherFiles(dir), std::vector<std::string>{});
  auto reopened = open(dir);
  EXPECT_EQ(reopened->Read().Printer, "Balcão");
  EXPECT_EQ(reopened->Read().Queue.size(), 1u);
}

TEST_F(StoreTest, ChangingACopyLeavesTheStoreAndFileAlone) {
  auto store = open(dir);
  store->Update([](State& s) { s.Queue.resize(2); });
  std::string before = readFile(path);
  // Read returns a copy: editing it changes neither the store nor the file; only Update does.
  State copy = store->Read();
  copy.Queue.pop_back();
  copy.Settings.MaxCopies = 3;
  EXPECT_EQ(store->Read().Queue.size(), 2u);
  EXPECT_EQ(store->Read().Settings.MaxCopies, 10);
  EXPECT_EQ(readFile(path), before);
}

TEST_F(StoreTest, FailedSaveKeepsTheChangeForTheNextSave) {
  auto store = open(dir);                         // save 1
  // Blocking save 2's temporary name makes the next Update fail to write while its change stays in
  // memory.
  blockWithFolder(dir + "/" + temporaryName(2));  // save 2 cannot create its temporary file
  store->Update([](State& s) { s.Printer = "A"; });
  EXPECT_EQ(store->Read().Printer, "A");
  EXPECT_EQ(readFile(path).find("\"printer\""), std::string::npos);  // old content intact
  // Save 3 writes the whole current state, so the change that save 2 could not write reaches the
  // file with the new one.
  store->Update([](State& s) { s.PointTerminal = "B"; });            // save 3
  State reread = open(dir)->Read();
  EXPECT_EQ(reread.Printer, "A");
  EXPECT_EQ(reread.PointTerminal, "B");
}

TEST_F(StoreTest, FailedRenameLeavesNoTemporaryBehind) {
  auto store = open(dir);
  std::filesystem::remove(path);
  // The temporary file can still be written, but renaming it onto the non-empty folder fails.
  blockWithFolder(path);  // the temporary file cannot replace it
  store->Update([](State& s) { s.Printer = "A"; });
  // The failed rename must remove its temporary file.
  EXPECT_EQ(otherFiles(dir), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(StoreTest, OpenFailsWhenTheFolderCannotBeMade) {
  writeFile(tmp.file("plain-file"), "x");
  // A path under a regular file cannot become a folder, so the open reports an error.
  OpenStoreResult r = OpenStore(tmp.file("plain-file") + "/Tamsel");
  EXPECT_NE(r.error, "");
}

TEST_F(StoreTest, OpenFailsWhenTheFirstSaveFails) {
  // The open's own save, number 1, cannot create its temporary file; the error names that file and
  // no state.json is made.
  blockWithFolder(dir + "/" + temporaryName(1));
  OpenStoreResult r = OpenStore(dir);
  EXPECT_NE(r.error.find(temporaryName(1)), std::string::npos) << r.error;
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PrintJobTest, OptionalKeysAreLeftOutAndPixIdIsNullWhenEmpty) {
  PrintJob job;
  job.ID = "id";
  // Keys follow a fixed order. An empty Pix id is written as null, and paymentMethod and paymentId
  // are left out while empty.
  EXPECT_EQ(dumpJSON(printJobToJSON(job)),
            R"({"id":"id","printedAt":"","items":0,"pages":0,"copies":0,"totalPages":0,)"
            R"("amountCents":0,"paidWithPix":false,"pixPaymentId":null,"success":false})");
  job.PaymentMethod = "card";
  job.PaymentID = "ord-1";
  // Once set, the payment keys go between pixPaymentId and success.
  EXPECT_NE(
      dumpJSON(printJobToJSON(job))
          .find(R"("pixPaymentId":null,"paymentMethod":"card","paymentId":"ord-1","success")"),
      std::string::npos);
}

// The black-and-white price and a job's colour split are additive keys: kept when set, left
// out when not, so a state written before them reads and writes back unchanged.
TEST(StateFileTest, TheColourKeysRoundTripAndStayOutWhenUnset) {
  State s;
  s.Settings.PricePerPageCents = 200;
  s.Settings.GrayPricePerPageCents = 0;
  PrintJob split;
  split.ID = "a";
  split.ColorPages = 6;
  split.GrayPages = 4;
  PrintJob old;
  old.ID = "b";
  s.Queue = {split, old};
  std::string text = encodeState(s);
  EXPECT_NE(text.find(R"("grayPricePerPageCents": 0)"), std::string::npos) << text;
  // First and last match coincide, so colorPages is written at most once, for the split job only.
  EXPECT_EQ(text.find("colorPages"), text.rfind("colorPages")) << "only the split job has it";
  State back;
  ASSERT_TRUE(decodeState(text, &back));
  EXPECT_EQ(back.Settings, s.Settings);
  ASSERT_EQ(back.Queue.size(), 2u);
  EXPECT_EQ(back.Queue[0], split);
  // A job without the colour split decodes with kUnknownPages, and encoding it again leaves the
  // key out.
  EXPECT_EQ(back.Queue[1].ColorPages, kUnknownPages);
  EXPECT_EQ(encodeState(back), text);
  State none;
  EXPECT_EQ(encodeState(none).find("grayPricePerPageCents"), std::string::npos);
}

}  // namespace
}  // namespace tamsel
