// The kiosk's side of an update against the real service on both databases: the offer read
// from a real sync answer, the download resumed after a cut, the digest and signature checks,
// and the Linux install steps on real files.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app.h"
#include "cloud.h"
#include "crypto.h"
#include "encoding.h"
#include "json_codec.h"
#include "log.h"
#include "release_download.h"
#include "release_install.h"
#include "server/releases/release_fixture.h"
#include "state.h"
#include "updater.h"
#include "vendor_service.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kGenerous{60000};

std::string testPublicKey() {
  return decodeBase64Std(readFile(TAMSEL_TEST_DATA_DIR "/update/TEST-ONLY-update-public-key.b64"))
      .value_or("");
}

class SyncingKiosk;

class KioskUpdateTest : public ReleaseTest {
 protected:
  // Publishes a signed Linux package of 1.0.1 at 100%, lets `kiosk` (data folder `kioskDir`)
  // sync, and returns the package's path; `ready` tells whether the kiosk downloaded and
  // verified it within the wait.
  std::string publishAndDownload(SyncingKiosk& kiosk, const std::string& kioskDir, bool& ready);
  // Publishes `path` as Linux `version` at 100% and returns the offer a 1.0.0 kiosk reads from
  // its sync answer.
  UpdateOffer offered(const std::string& version, const std::string& path) {
    publish("Linux", version, path, 100);
    json answer = syncAs(store_, "Linux", "1.0.0");
    std::optional<OrderedJson> parsed = parseJSON(answer.dump(), false);
    std::optional<UpdateOffer> offer = parsed ? readUpdateOffer(*parsed) : std::nullopt;
    EXPECT_TRUE(offer) << answer.dump();
    return offer.value_or(UpdateOffer{});
  }
};

TEST_P(KioskUpdateTest, ACutDownloadResumesFromWhereItStoppedAndVerifies) {
  std::string path = releaseFile("tamsel-1.0.1.tar.gz", 2500000, 'k');
  std::string content = readFile(path);
  UpdateOffer offer = offered("1.0.1", path);
  EXPECT_EQ(offer.version, "1.0.1");
  EXPECT_EQ(offer.size, content.size());
  // What a connection cut midway leaves: the first part of the bytes.
  std::string part = dir_.file("download.part");
  writeFile(part, content.substr(0, 1234567));
  DownloadOutcome done = downloadRelease(offer, part, kGenerous);
  ASSERT_TRUE(done.complete) << done.error;
  EXPECT_TRUE(readFile(part) == content);
  EXPECT_EQ(verifyRelease(offer, part, testPublicKey()), "");
  // Complete already: nothing more is fetched, and it still verifies.
  EXPECT_TRUE(downloadRelease(offer, part, kGenerous).complete);
  EXPECT_EQ(verifyRelease(offer, part, testPublicKey()), "");
}

// A loopback proxy in front of the service that cuts its first connection after `cutAfter`
// bytes of the answer, as a dropped mobile link does, and passes later ones whole.
class CuttingProxy {
 public:
  CuttingProxy(std::uint16_t upstream, std::size_t cutAfter)
      : upstream_(upstream), cutAfter_(cutAfter) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { run(); });
  }
  ~CuttingProxy() {
    stopping_ = true;
    boost::asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port()}, ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The requests received, in order (their header block).
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void run() {
    for (int n = 0;; ++n) {
      boost::asio::ip::tcp::socket client(io_);
      boost::system::error_code ec;
      acceptor_.accept(client, ec);
      if (ec || stopping_) return;
      serve(client, n == 0 ? cutAfter_ : SIZE_MAX);
    }
  }

  void serve(boost::asio::ip::tcp::socket& client, std::size_t limit) {
    boost::system::error_code ec;
    std::string request;
    char buf[65536];
    while (request.find("\r\n\r\n") == std::string::npos) {
      std::size_t n = client.read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      request.append(buf, n);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    // One answer per connection, so the service closes it when the answer is whole.
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    boost::asio::ip::tcp::socket upstream(io_);
    upstream.connect({boost::asio::ip::make_address_v4("127.0.0.1"), upstream_}, ec);
    if (ec) return;
    boost::asio::write(upstream, boost::asio::buffer(request), ec);
    std::size_t sent = 0;
    while (!ec && sent < limit) {
      std::size_t n = upstream.read_some(boost::asio::buffer(buf), ec);
      std::size_t take = std::min(n, limit - sent);
      boost::system::error_code writeError;
      boost::asio::write(client, boost::asio::buffer(buf, take), writeError);
      if (writeError) return;
      sent += take;
    }
    client.close(ec);  // the cut, or the end of the answer
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t upstream_;
  std::size_t cutAfter_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST_P(KioskUpdateTest, AConnectionCutMidwayIsResumedOnTheNextTry) {
  std::string path = releaseFile("tamsel-1.0.1.tar.gz", 2500000, 'p');
  std::string content = readFile(path);
  UpdateOffer offer = offered("1.0.1", path);
  CuttingProxy proxy(service_->service().port(), 700000);
  std::string base = service_->base();
  ASSERT_EQ(offer.url.rfind(base, 0), 0u);
  offer.url = "http://127.0.0.1:" + std::to_string(proxy.port()) + offer.url.substr(base.size());
  std::string part = dir_.file("download.part");

  DownloadOutcome cut = downloadRelease(offer, part, kGenerous);
  EXPECT_FALSE(cut.complete);
  EXPECT_NE(cut.error, "");
  std::uint64_t kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 700000u);
  EXPECT_TRUE(readFile(part) == content.substr(0, kept));

  DownloadOutcome resumed = downloadRelease(offer, part, kGenerous);
  ASSERT_TRUE(resumed.complete) << resumed.error;
  EXPECT_TRUE(readFile(part) == content);
  EXPECT_EQ(verifyRelease(offer, part, testPublicKey()), "");
  std::vector<std::string> requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("Range:"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("Range: bytes=" + std::to_string(kept) + "-\r\n"), std::string::npos)
      << requests[1];
}

TEST_P(KioskUpdateTest, AFileLongerThanTheOfferStartsOverAndAFreshOneDownloadsWhole) {
  std::string path = releaseFile("tamsel-1.0.1.tar.gz", 300000, 'm');
  std::string content = readFile(path);
  UpdateOffer offer = offered("1.0.1", path);
  std::string part = dir_.file("download.part");
  writeFile(part, std::string(content.size() + 10, 'x'));
  DownloadOutcome done = downloadRelease(offer, part, kGenerous);
  ASSERT_TRUE(done.complete) << done.error;
  EXPECT_TRUE(readFile(part) == content);
  std::string fresh = dir_.file("fresh.part");
  ASSERT_TRUE(downloadRelease(offer, fresh, kGenerous).complete);
  EXPECT_TRUE(readFile(fresh) == content);
}

TEST_P(KioskUpdateTest, AReleaseSignedByAnotherKeyOrWithOtherBytesIsRefused) {
  std::string otherKey = dir_.file("other.pem");
  ASSERT_EQ(
      std::system(("openssl ecparam -name prime256v1 -genkey -noout -out " + otherKey).c_str()), 0);
  UpdateOffer forged = offered("1.0.1", releaseFile("forged.tar.gz", 100000, 'n', otherKey));
  std::string part = dir_.file("forged.part");
  ASSERT_TRUE(downloadRelease(forged, part, kGenerous).complete);
  EXPECT_EQ(verifyRelease(forged, part, testPublicKey()), "assinatura inválida");
  // A build without a key verifies nothing.
  EXPECT_EQ(verifyRelease(forged, part, ""), "assinatura inválida");

  UpdateOffer good = offered("1.0.2", releaseFile("good.tar.gz", 100000, 'o'));
  std::string goodPart = dir_.file("good.part");
  ASSERT_TRUE(downloadRelease(good, goodPart, kGenerous).complete);
  ASSERT_EQ(verifyRelease(good, goodPart, testPublicKey()), "");
  // The same size with one byte changed on the way.
  std::string bytes = readFile(goodPart);
  bytes[5000] = char(bytes[5000] ^ 1);
  writeFile(goodPart, bytes);
  EXPECT_EQ(verifyRelease(good, goodPart, testPublicKey()), "SHA-256 diferente do anunciado");
  writeFile(goodPart, bytes.substr(1));
  EXPECT_EQ(verifyRelease(good, goodPart, testPublicKey()), "tamanho diferente do anunciado");
  // A signature of another file, carried by an offer for this one.
  UpdateOffer mixed = good;
  mixed.signature = forged.signature;
  writeFile(goodPart, readFile(dir_.file("good.tar.gz")));
  EXPECT_EQ(verifyRelease(mixed, goodPart, testPublicKey()), "assinatura inválida");
}

// Returns true once `done` holds, polling for up to a minute.
bool waitFor(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A kiosk's service object on its own data folder, syncing with the test's service.
class SyncingKiosk {
 public:
  SyncingKiosk(const std::string& dir, const std::string& dashboard) {
    OpenStoreResult opened = OpenStore(dir);
    EXPECT_EQ(opened.error, "");
    store_ = std::move(opened.store);
    app_ = std::make_unique<App>(*store_, dir, dir + "/arquivos", "", 0);
    app_->updateKey = testPublicKey();
    app_->exitProcess = [this](int status) { exitStatus_ = status; };
    setDashboardBaseForTests(dashboard);
  }
  ~SyncingKiosk() {
    app_->signalStopping();
    app_->waitForBackgroundTasks();
    stopSyncTasks(*app_);
    setDashboardBaseForTests("");
  }
  App& app() { return *app_; }
  int exitStatus() const { return exitStatus_; }

 private:
  std::unique_ptr<Store> store_;
  std::unique_ptr<App> app_;
  std::atomic<int> exitStatus_{-1};
};

// A release as the Linux packaging makes it: a .tar.gz holding the `tamsel` program.
std::string linuxPackage(const TempDir& dir, const std::string& version) {
  fs::path stage = fs::path(dir.path()) / ("package-" + version);
  fs::create_directories(stage);
  writeFile((stage / "tamsel").string(), "#!/bin/sh\necho " + version + "\n");
  std::string out = dir.file("tamsel-" + version + "-linux.tar.gz");
  EXPECT_EQ(std::system(("tar -czf " + out + " -C " + stage.string() + " .").c_str()), 0);
  return out;
}

std::string KioskUpdateTest::publishAndDownload(SyncingKiosk& kiosk, const std::string& kioskDir,
                                                bool& ready) {
  std::string package = linuxPackage(dir_, "1.0.1");
  signFile(package);
  publish("Linux", "1.0.1", package, 100);
  Sync(kiosk.app());
  ready = waitFor([&] { return readUpdateStatus(kioskDir).ready == "1.0.1"; });
  return package;
}

TEST_P(KioskUpdateTest, TheKioskTakesTheOfferRefusesAForgedOneAndReportsIt) {
  std::string kioskDir = dir_.file("kiosk");
  SyncingKiosk kiosk(kioskDir, service_->base());
  bool ready = false;
  std::string package = publishAndDownload(kiosk, kioskDir, ready);
  ASSERT_TRUE(ready);
  UpdateStatus status = readUpdateStatus(kioskDir);
  EXPECT_TRUE(readFile(status.readyFile) == readFile(package));
  EXPECT_EQ(updateLine(kioskDir),
            "Atualização: versão 1.0.1 baixada, instala quando o quiosque estiver livre");

  std::string otherKey = dir_.file("other.pem");
  ASSERT_EQ(
      std::system(("openssl ecparam -name prime256v1 -genkey -noout -out " + otherKey).c_str()), 0);
  publish("Linux", "1.0.2", releaseFile("forged.tar.gz", 50000, 'q', otherKey), 100);
  Sync(kiosk.app());
  ASSERT_TRUE(waitFor([&] { return !readUpdateStatus(kioskDir).error.empty(); }));
  status = readUpdateStatus(kioskDir);
  EXPECT_EQ(status.error, "Atualização 1.0.2 recusada: assinatura inválida");
  EXPECT_EQ(status.ready, "1.0.1");  // the verified one still waits
  EXPECT_FALSE(fs::exists(fs::path(kioskDir) / "updates" / "1.0.2.part"));
  EXPECT_FALSE(fs::exists(fs::path(kioskDir) / "updates" / "1.0.2.release"));

  // The next sync reports the failure to the service, and the refused version is not taken
  // again.
  Sync(kiosk.app());
  kiosk.app().waitForBackgroundTasks();
  server::Database::Lease conn = service_->db().lease();
  server::SqlResult r = conn->run("SELECT update_error, system FROM kiosks", {});
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].text(0), "Atualização 1.0.2 recusada: assinatura inválida");
  EXPECT_EQ(r.rows[0].text(1), "Linux");
  EXPECT_FALSE(fs::exists(fs::path(kioskDir) / "updates" / "1.0.2.part"));
}

TEST_P(KioskUpdateTest, AVerifiedReleaseInstallsOnlyWhenTheKioskIsFree) {
  std::string kioskDir = dir_.file("kiosk");
  SyncingKiosk kiosk(kioskDir, service_->base());
  bool ready = false;
  std::string package = publishAndDownload(kiosk, kioskDir, ready);
  ASSERT_TRUE(ready);

  // The launcher says it started the kiosk (else nothing installs on Linux).
  ASSERT_EQ(setenv("TAMSEL_LAUNCHED", "1", 1), 0);
  std::string log = dir_.file("tamsel.log");
  ASSERT_TRUE(openLog(log));
  // A customer's file is open: the watch, asked for no idle time at all, still waits.
  kiosk.app().addItem("item000001", "foto", "image", kioskDir + "/foto.jpg");
  EXPECT_FALSE(kioskIsFree(kiosk.app()));
  startUpdateWatch(kiosk.app(), std::chrono::milliseconds(0));
  // The watch has looked with the version ready and found the kiosk busy: nothing installed.
  ASSERT_TRUE(waitFor([&] {
    return readFile(log).find("update 1.0.1 waits until the kiosk is free\n") != std::string::npos;
  })) << readFile(log);
  EXPECT_EQ(currentVersion(kioskDir), "");
  EXPECT_EQ(kiosk.exitStatus(), -1);

  kiosk.app().clearItems();
  EXPECT_TRUE(kioskIsFree(kiosk.app()));
  ASSERT_TRUE(waitFor([&] { return kiosk.exitStatus() == kRestartStatus; }));
  EXPECT_EQ(currentVersion(kioskDir), "1.0.1");
  EXPECT_EQ(readFile(kioskDir + "/current/tamsel"), "#!/bin/sh\necho 1.0.1\n");
  EXPECT_EQ(readUpdateStatus(kioskDir).ready, "");
}

// The launcher on real files: fake programs that note each start, a version on trial that
// fails at start or confirms itself.
struct LauncherCase {
  const char* name;
  const char* trialProgram;  // the body of versions/1.0.2/tamsel after it notes its start
  const char* starts;        // the starts noted, in order
  const char* current;       // the version the link points at afterwards
  bool rolledBack;
};

class LauncherTest : public testing::TestWithParam<LauncherCase> {
 protected:
  void addVersion(const std::string& version, const std::string& body) {
    fs::path dir = fs::path(data()) / "versions" / version;
    fs::create_directories(dir);
    writeFile((dir / "tamsel").string(),
              "#!/bin/sh\necho " + version + " >> " + dir_.file("starts") + "\n" + body + "\n");
    fs::permissions(dir / "tamsel", fs::perms::owner_all);
  }
  std::string data() { return dir_.file("data"); }
  TempDir dir_;
};

TEST_P(LauncherTest, AVersionOnTrialThatFailsTwiceIsUndone) {
  const LauncherCase& c = GetParam();
  fs::create_directories(fs::path(data()) / "updates");
  addVersion("1.0.1", "exit 0");
  addVersion("1.0.2", std::string(c.trialProgram));
  ASSERT_EQ(switchToVersion(data(), "1.0.1"), "");
  ASSERT_EQ(switchToVersion(data(), "1.0.2"), "");
  writeFile(data() + "/updates/trial", "1.0.2");
  std::string launcher = TAMSEL_TEST_DATA_DIR "/../../scripts/tamsel-launcher.sh";
  std::string command = "TAMSEL_LAUNCHER_PAUSE=0 timeout 120 sh " + launcher + " " + data();
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readFile(dir_.file("starts")), c.starts);
  EXPECT_EQ(currentVersion(data()), c.current);
  EXPECT_EQ(fs::exists(data() + "/updates/rolled-back"), c.rolledBack);
  EXPECT_FALSE(fs::exists(data() + "/updates/trial"));
  if (!c.rolledBack) return;
  EXPECT_EQ(readFile(data() + "/updates/rolled-back"),
            "Atualização 1.0.2 não iniciou e foi desfeita; voltou à versão anterior\n");

  // The kiosk that starts next takes the note as its last update failure, for staff and the
  // next sync, and never takes that version again.
  OpenStoreResult opened = OpenStore(data());
  ASSERT_EQ(opened.error, "");
  App app(*opened.store, data(), data() + "/arquivos", "", 0);
  checkUpdateTrial(app, std::chrono::minutes(2));
  UpdateStatus status = readUpdateStatus(data());
  EXPECT_EQ(status.error, "Atualização 1.0.2 não iniciou e foi desfeita; voltou à versão anterior");
  EXPECT_EQ(status.refused, std::vector<std::string>{"1.0.2"});
  EXPECT_FALSE(fs::exists(data() + "/updates/rolled-back"));
  app.signalStopping();
  app.waitForBackgroundTasks();
}

INSTANTIATE_TEST_SUITE_P(
    Trials, LauncherTest,
    testing::Values(LauncherCase{"exitsAtStart", "exit 3", "1.0.2\n1.0.2\n1.0.1\n", "1.0.1", true},
                    LauncherCase{"confirms",
                                 "rm -f \"$(dirname \"$0\")/../../updates/trial\"; exit 0",
                                 "1.0.2\n", "1.0.2", false}),
    [](const testing::TestParamInfo<LauncherCase>& c) { return std::string(c.param.name); });

// The first update of a kiosk started from an unpacked package: no version before it in the
// data folder, so a failing one is undone back to the program packed beside the launcher.
TEST(LauncherFirstUpdateTest, AFirstVersionThatFailsTwiceGoesBackToThePackedProgram) {
  TempDir dir;
  std::string packed = dir.file("instalado");
  std::string data = dir.file("data");
  fs::create_directories(packed);
  fs::create_directories(fs::path(data) / "updates");
  fs::create_directories(fs::path(data) / "versions" / "1.0.1");
  fs::copy_file(TAMSEL_TEST_DATA_DIR "/../../scripts/tamsel-launcher.sh",
                packed + "/tamsel-launcher.sh");
  auto program = [&](const std::string& path, const std::string& name, const std::string& body) {
    writeFile(path, "#!/bin/sh\necho " + name + " >> " + dir.file("starts") + "\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  };
  program(packed + "/tamsel", "packed", "exit 0");
  program(data + "/versions/1.0.1/tamsel", "1.0.1", "exit 3");
  ASSERT_EQ(switchToVersion(data, "1.0.1"), "");
  ASSERT_FALSE(fs::is_symlink(fs::path(data) / "previous"));
  writeFile(data + "/updates/trial", "1.0.1");
  std::string command =
      "TAMSEL_LAUNCHER_PAUSE=0 timeout 120 sh " + packed + "/tamsel-launcher.sh " + data;
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readFile(dir.file("starts")), "1.0.1\n1.0.1\npacked\n");
  EXPECT_EQ(currentVersion(data), "");
  EXPECT_FALSE(fs::exists(data + "/updates/trial"));
  EXPECT_EQ(readFile(data + "/updates/rolled-back"),
            "Atualização 1.0.1 não iniciou e foi desfeita; voltou à versão anterior\n");
}

// A kiosk run from the build (scripts/run-kiosk.sh) rather than from a package: the launcher
// starts the program it is told of until an update puts a link in the data folder.
TEST(LauncherFirstUpdateTest, WithoutALinkItStartsTheProgramItIsToldOfThenTheLinkedVersion) {
  TempDir dir;
  std::string data = dir.file("data");
  fs::create_directories(fs::path(data) / "versions" / "1.0.1");
  auto program = [&](const std::string& path, const std::string& name) {
    writeFile(path, "#!/bin/sh\necho " + name + " >> " + dir.file("starts") + "\nexit 0\n");
    fs::permissions(path, fs::perms::owner_all);
  };
  program(dir.file("built"), "built");
  program(data + "/versions/1.0.1/tamsel", "1.0.1");
  std::string command = "TAMSEL_LAUNCHER_PROGRAM=" + dir.file("built") +
                        " TAMSEL_LAUNCHER_PAUSE=0 timeout 120 sh " TAMSEL_TEST_DATA_DIR
                        "/../../scripts/tamsel-launcher.sh " +
                        data;
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readFile(dir.file("starts")), "built\n");
  ASSERT_EQ(switchToVersion(data, "1.0.1"), "");
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readFile(dir.file("starts")), "built\n1.0.1\n");
}

// The kiosk's side of a trial: the version on trial leaves when no sync confirms it in time,
// and stays once one does.
TEST(UpdateTrialTest, AVersionOnTrialLeavesUnlessASyncConfirmsIt) {
  for (bool confirmed : {false, true}) {
    TempDir dir;
    OpenStoreResult opened = OpenStore(dir.path());
    ASSERT_EQ(opened.error, "");
    App app(*opened.store, dir.path(), dir.file("arquivos"), "", 0);
    std::atomic<int> exitStatus{-1};
    app.exitProcess = [&](int status) { exitStatus = status; };
    fs::create_directories(dir.file("updates"));
    writeFile(dir.file("updates/trial"), kVersion);
    checkUpdateTrial(app,
                     confirmed ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(300));
    if (confirmed) {
      confirmUpdateTrial(dir.path());
      EXPECT_FALSE(fs::exists(dir.file("updates/trial")));
      app.waitForBackgroundTasks();  // the watch sees the confirmation and ends
      EXPECT_EQ(exitStatus, -1);
    } else {
      EXPECT_TRUE(waitFor([&] { return exitStatus == 1; }));
      app.waitForBackgroundTasks();
    }
    app.signalStopping();
  }
}

// After the Windows installer has put the new version in place, that version finds itself
// named as waiting: it forgets it rather than install itself again.
TEST(UpdateTrialTest, TheVersionNowRunningNoLongerWaits) {
  TempDir dir;
  OpenStoreResult opened = OpenStore(dir.path());
  ASSERT_EQ(opened.error, "");
  App app(*opened.store, dir.path(), dir.file("arquivos"), "", 0);
  for (const std::string& version : {std::string(kVersion), std::string("99.0.0")}) {
    std::string file = dir.file("updates/" + version + ".release");
    ASSERT_EQ(writeUpdateStatus(dir.path(), UpdateStatus{version, file, "", {}}), "");
    writeFile(file, "installer");
    checkUpdateTrial(app, std::chrono::minutes(2));
    bool newer = version != kVersion;
    EXPECT_EQ(readUpdateStatus(dir.path()).ready, newer ? version : "") << version;
    EXPECT_EQ(fs::exists(file), newer) << version;
    EXPECT_EQ(updateLine(dir.path()).empty(), !newer) << version;
  }
  app.signalStopping();
  app.waitForBackgroundTasks();
}

INSTANTIATE_TEST_SUITE_P(Backends, KioskUpdateTest,
                         testing::Values(Backend::sqlite, Backend::postgres), backendName);

TEST(UpdateOfferTest, ReadsOnlyCompleteOffers) {
  OrderedJson good = OrderedJson::parse(
      R"({"update":{"version":"1.0.1","url":"http://x/y","sha256":"ab","signature":"cd","size":10}})");
  std::optional<UpdateOffer> offer = readUpdateOffer(good);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "1.0.1");
  EXPECT_EQ(offer->size, 10u);
  EXPECT_FALSE(readUpdateOffer(OrderedJson::parse(R"({"ok":true})")));
  for (const char* key : {"version", "url", "sha256", "signature", "size"}) {
    OrderedJson without = good;
    without["update"].erase(key);
    EXPECT_FALSE(readUpdateOffer(without)) << key;
    OrderedJson wrongType = good;
    wrongType["update"][key] = OrderedJson::array();
    EXPECT_FALSE(readUpdateOffer(wrongType)) << key;
  }
  for (const char* size : {"0", "-1", "1.5", "536870913", "\"10\""}) {
    OrderedJson bad = good;
    bad["update"]["size"] = OrderedJson::parse(size);
    EXPECT_FALSE(readUpdateOffer(bad)) << size;
  }
}

// The Linux install steps on real files: archives made by tar as the packaging script makes
// them, versions side by side, the link switched and switched back.
class InstallTest : public testing::Test {
 protected:
  std::string archive(const std::string& version, bool withProgram = true) {
    fs::path stage = fs::path(dir_.path()) / ("stage-" + version);
    fs::create_directories(stage);
    writeFile((stage / (withProgram ? "tamsel" : "README")).string(),
              "#!/bin/sh\necho " + version + "\n");
    std::string out = dir_.file("tamsel-" + version + ".tar.gz");
    std::string command = "tar -czf " + out + " -C " + stage.string() + " .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return out;
  }

  std::string data() { return dir_.file("data"); }

  std::string programOf(const std::string& link) {
    return readFile((fs::path(data()) / link / "tamsel").string());
  }

  TempDir dir_;
};

TEST_F(InstallTest, VersionsLiveSideBySideAndTheLinkSwitchesAndGoesBack) {
  fs::create_directories(data());
  EXPECT_EQ(currentVersion(data()), "");
  EXPECT_NE(switchBack(data()), "");  // nothing to go back to
  ASSERT_EQ(unpackRelease(archive("1.0.0"), data(), "1.0.0"), "");
  ASSERT_EQ(switchToVersion(data(), "1.0.0"), "");
  EXPECT_EQ(currentVersion(data()), "1.0.0");
  ASSERT_EQ(unpackRelease(archive("1.0.1"), data(), "1.0.1"), "");
  EXPECT_EQ(currentVersion(data()), "1.0.0");  // unpacking alone switches nothing
  ASSERT_EQ(switchToVersion(data(), "1.0.1"), "");
  EXPECT_EQ(currentVersion(data()), "1.0.1");
  EXPECT_EQ(programOf("current"), "#!/bin/sh\necho 1.0.1\n");
  EXPECT_EQ(programOf("previous"), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_TRUE(fs::is_symlink(fs::path(data()) / "current"));
  EXPECT_FALSE(fs::exists(fs::path(data()) / "current.new"));
  ASSERT_EQ(switchBack(data()), "");
  EXPECT_EQ(currentVersion(data()), "1.0.0");
  EXPECT_EQ(programOf("current"), "#!/bin/sh\necho 1.0.0\n");
  // Both versions stay on disk.
  EXPECT_TRUE(fs::exists(fs::path(data()) / "versions" / "1.0.1" / "tamsel"));
}

// Returns the names in `dir`, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(InstallTest, AConfirmedVersionKeepsItselfAndTheWayBackAndNoOlderVersionOrDownload) {
  const std::string running = kVersion;
  fs::create_directories(data() + "/updates");
  for (const std::string& v : {std::string("0.9.0"), std::string("0.9.1"), running}) {
    ASSERT_EQ(unpackRelease(archive(v), data(), v), "");
  }
  ASSERT_EQ(switchToVersion(data(), "0.9.0"), "");
  ASSERT_EQ(switchToVersion(data(), "0.9.1"), "");
  ASSERT_EQ(switchToVersion(data(), running), "");
  fs::create_directories(data() + "/versions/0.8.0.unpacking");  // left by a crash
  // Downloads of installed or passed-over versions, and one of a newer version that waits.
  for (const char* name : {"0.9.0.release", "0.9.1.part", "99.0.0.release"}) {
    writeFile(data() + "/updates/" + name, "bytes");
  }
  writeFile(data() + "/updates/" + running + ".release", "bytes");
  ASSERT_EQ(writeUpdateStatus(
                data(), UpdateStatus{"99.0.0", data() + "/updates/99.0.0.release", "", {"0.9.5"}}),
            "");
  std::vector<std::string> versionsBefore = namesIn(data() + "/versions");
  std::vector<std::string> updatesBefore = namesIn(data() + "/updates");

  // Not on trial: nothing is confirmed, nothing removed.
  confirmUpdateTrial(data());
  EXPECT_EQ(namesIn(data() + "/versions"), versionsBefore);
  EXPECT_EQ(namesIn(data() + "/updates"), updatesBefore);
  // A link that does not point at the running version: nothing removed either.
  EXPECT_EQ(removeOldVersions(data(), "0.9.0"), "");
  EXPECT_EQ(namesIn(data() + "/versions"), versionsBefore);

  writeFile(data() + "/updates/trial", running);
  confirmUpdateTrial(data());
  EXPECT_FALSE(fs::exists(data() + "/updates/trial"));
  EXPECT_EQ(namesIn(data() + "/versions"), (std::vector<std::string>{"0.9.1", running}));
  EXPECT_EQ(namesIn(data() + "/updates"),
            (std::vector<std::string>{"99.0.0.release", "status.json"}));
  EXPECT_EQ(currentVersion(data()), running);
  EXPECT_EQ(programOf("current"), "#!/bin/sh\necho " + running + "\n");
  EXPECT_EQ(programOf("previous"), "#!/bin/sh\necho 0.9.1\n");
  EXPECT_EQ(readUpdateStatus(data()).ready, "99.0.0");
}

TEST_F(InstallTest, ABrokenArchiveInstallsNothing) {
  fs::create_directories(data());
  ASSERT_EQ(unpackRelease(archive("1.0.0"), data(), "1.0.0"), "");
  ASSERT_EQ(switchToVersion(data(), "1.0.0"), "");
  writeFile(dir_.file("broken.tar.gz"), "not an archive at all");
  EXPECT_NE(unpackRelease(dir_.file("broken.tar.gz"), data(), "1.0.1"), "");
  EXPECT_NE(unpackRelease(archive("1.0.2", false), data(), "1.0.2"), "");
  EXPECT_NE(switchToVersion(data(), "1.0.1"), "");
  EXPECT_NE(switchToVersion(data(), "1.0.2"), "");
  EXPECT_EQ(currentVersion(data()), "1.0.0");
  EXPECT_FALSE(fs::exists(fs::path(data()) / "versions" / "1.0.1"));
  EXPECT_FALSE(fs::exists(fs::path(data()) / "versions" / "1.0.2"));
}

}  // namespace
}  // namespace tamsel::test
