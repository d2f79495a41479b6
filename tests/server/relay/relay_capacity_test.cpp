// The relay's disk cannot be exhausted, on both databases: the byte quotas in all and per
// client address, the free-space reserve, and files freed even when the database refuses
// to write. Kiosks' syncs and owners' sign-ins go on while phones are refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/owner/owner_client.h"
#include "server/relay/relay_fixture.h"
#include "support/raw_client.h"

namespace tamsel::test {
namespace {

using nlohmann::json;

constexpr std::int64_t kMiB = 1 << 20;
const char kUnavailable[] = "Serviço indisponível no momento. Tente de novo.";

// Returns the bytes free for unprivileged writes on the filesystem of `path`.
std::int64_t freeBytesAt(const std::string& path) {
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) return -1;
  return std::int64_t(s.f_bavail) * std::int64_t(s.f_frsize);
}

// Sends one upload of `size` bytes to `path` on 127.0.0.1:`port` from the local address
// `from` (any 127.x.y.z reaches the service). Returns the status line and body, or "".
std::string uploadFrom(const std::string& from, std::uint16_t port, const std::string& path,
                       std::size_t size) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  std::string answer;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    std::string head = "POST " + path +
                       " HTTP/1.1\r\nHost: x\r\nContent-Type: application/pdf\r\n"
                       "Connection: close\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n";
    std::string bytes = head + std::string(size, 'p');
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, std::size_t(n));
  }
  close(fd);
  return answer;
}

class RelayCapacityTest : public RelayFixture {
 protected:
  using RelayFixture::upload;

  // Sends `size` bytes as the phone's upload of a PDF.
  HttpResult upload(const Session& s, std::size_t size) {
    return fetch({"POST",
                  s.url + "/upload?name=a.pdf",
                  {{"Content-Type", "application/pdf"}},
                  std::string(size, 'p')});
  }

  HttpResult sync() {
    json body = {{"storeCode", "AEBA-GBAF"},
                 {"secret", "kiosk-secret-0123456789abcdef"},
                 {"platform", "Windows"},
                 {"appVersion", "1.0.0"},
                 {"config", {{"kioskName", "Loja Centro"}}},
                 {"configVersion", 0},
                 {"jobs", json::array()}};
    return postJSON(base() + "/api/kiosk/sync", body.dump());
  }

  // Returns the rows of relay files plus the stored pieces of bytes (files in the folder,
  // chunks in the database).
  std::int64_t storedLeft() {
    std::int64_t n = storedRows();
    return n + storedBytesPieces();
  }
  // Returns the files in the relay folder (SQLite) or the files with chunks (PostgreSQL).
  std::int64_t storedBytesPieces() {
    if (GetParam() == Backend::postgres) {
      server::Database::Lease conn = service_->db().lease();
      return conn->run("SELECT COUNT(DISTINCT file_id) FROM relay_chunks", {}).rows[0].integer(0);
    }
    std::int64_t n = 0;
    if (std::filesystem::exists(folder())) {
      for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder())) ++n;
    }
    return n;
  }

  // Makes the database refuse statements of `verb` (DELETE, UPDATE) on `table`, as a full
  // disk would, while reads go on.
  void refuse(const std::string& verb, const std::string& table) {
    server::Database::Lease conn = service_->db().lease();
    std::string name = "refuse_" + table;
    if (GetParam() == Backend::sqlite) {
      ASSERT_EQ(conn->run("CREATE TRIGGER " + name + " BEFORE " + verb + " ON " + table +
                              " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                          {})
                    .error,
                "");
      return;
    }
    ASSERT_EQ(conn->run("CREATE OR REPLACE FUNCTION refuse_write() RETURNS trigger AS $$ BEGIN"
                        " RAISE EXCEPTION 'could not extend file: No space left on device';"
                        " END $$ LANGUAGE plpgsql",
                        {})
                  .error,
              "");
    ASSERT_EQ(conn->run("CREATE TRIGGER " + name + " BEFORE " + verb + " ON " + table +
                            " FOR EACH ROW EXECUTE FUNCTION refuse_write()",
                        {})
                  .error,
              "");
  }
  void allow(const std::string& table) {
    server::Database::Lease conn = service_->db().lease();
    std::string sql = "DROP TRIGGER refuse_" + table;
    if (GetParam() == Backend::postgres) sql += " ON " + table;
    ASSERT_EQ(conn->run(sql, {}).error, "");
  }
};

// Phones fill the relay's quota with anonymous uploads while a kiosk keeps syncing and an
// owner keeps signing in: the phones are told to try later, nobody else notices, and the
// quota is free again once the kiosk ends its sessions.
TEST_P(RelayCapacityTest, AFullQuotaRefusesPhonesWhileKiosksAndOwnersCarryOn) {
  server::ServerOptions options;
  options.relayQuotaBytes = 160 * kMiB;
  options.relayQuotaPerClientBytes = 1024 * kMiB;
  options.secureCookies = false;
  start(options);
  OwnerClient owner(base());
  ASSERT_EQ(owner.signUp("ana@example.com", "segredo-forte-1").status, 303);

  constexpr std::size_t kFile = 8 * kMiB;
  std::atomic<bool> filling{true};
  std::atomic<int> syncs{0}, syncFailures{0}, signIns{0}, signInFailures{0};
  std::thread kioskLoop([&] {
    while (filling) {
      HttpResult r = sync();
      (r.status == 200 ? syncs : syncFailures)++;
    }
  });
  std::thread ownerLoop([&] {
    while (filling) {
      OwnerClient again(base());
      HttpResult r = again.signIn("ana@example.com", "segredo-forte-1");
      (r.status == 303 ? signIns : signInFailures)++;
    }
  });
  std::vector<Session> sessions;
  std::int64_t accepted = 0;
  std::vector<std::string> others;
  bool refused = false;
  // Today's files are never refused: stop well past the quota.
  for (int i = 0; i < 40 && !refused; ++i) {
    if (i % 10 == 0) sessions.push_back(open());
    HttpResult r = upload(sessions.back(), kFile);
    if (r.status == 200) {
      accepted += std::int64_t(kFile);
    } else if (r.status == 503 &&
               json::parse(r.body, nullptr, false).value("message", "") == kUnavailable) {
      refused = true;
    } else {
      others.push_back(std::to_string(r.status) + " " + r.body);
    }
  }
  // Let the kiosk and the owner go on a little while the quota is full.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(upload(sessions.back(), kFile).status, 503);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((syncs < 3 || signIns < 2) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  filling = false;
  kioskLoop.join();
  ownerLoop.join();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(others.empty()) << others.front();
  EXPECT_LE(accepted, 160 * kMiB);
  EXPECT_GT(accepted, 160 * kMiB - 2 * std::int64_t(kFile));
  EXPECT_GE(syncs, 3);
  EXPECT_EQ(syncFailures, 0);
  EXPECT_GE(signIns, 2);
  EXPECT_EQ(signInFailures, 0);
  // Only the accepted files are held: no refused upload left bytes behind.
  std::size_t files = 0;
  for (const Session& s : sessions) files += listed(s).size();
  EXPECT_EQ(std::int64_t(files) * std::int64_t(kFile), accepted);
  EXPECT_EQ(storedBytesPieces(), std::int64_t(files));

  for (const Session& s : sessions) EXPECT_EQ(kiosk("DELETE", s, "").status, 200);
  EXPECT_EQ(storedLeft(), 0);
  EXPECT_EQ(upload(open(), kFile).status, 200);
}

// Uploads sent all at once, each to a session of its own, take turns at the quota: together
// they never hold more than it.
TEST_P(RelayCapacityTest, UploadsSentAllAtOnceStillStopAtTheQuota) {
  server::ServerOptions options;
  options.relayQuotaBytes = 20 * kMiB;
  start(options);
  constexpr int kUploads = 12;
  constexpr std::size_t kFile = 3 * kMiB;
  std::vector<Session> sessions;
  for (int i = 0; i < kUploads; ++i) sessions.push_back(open());
  std::vector<long> statuses(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back(
        [&, i] { statuses[std::size_t(i)] = upload(sessions[std::size_t(i)], kFile).status; });
  }
  for (std::thread& t : threads) t.join();
  int accepted = 0;
  for (long status : statuses) {
    EXPECT_TRUE(status == 200 || status == 503) << status;
    if (status == 200) ++accepted;
  }
  EXPECT_EQ(accepted, 6);  // 6 x 3 MiB fit in 20 MiB, a 7th does not
  EXPECT_EQ(storedBytesPieces(), accepted);
}

// One address holds at most its own share: past it that address is refused, another address
// is not, and what the kiosk deletes is given back.
TEST_P(RelayCapacityTest, APerAddressQuotaLeavesOtherAddressesTheirShare) {
  server::ServerOptions options;
  options.relayQuotaPerClientBytes = 30 * kMiB;
  start(options);
  Session s = open();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(upload(s, 10 * kMiB).status, 200) << i;
  HttpResult over = upload(s, 10 * kMiB);
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_EQ(json::parse(over.body, nullptr, false).value("ok", true), false);
  EXPECT_EQ(listed(s).size(), 3u);
  EXPECT_EQ(storedBytesPieces(), 3);

  std::string path = s.url.substr(s.url.find("/r/")) + "/upload?name=b.pdf";
  std::string neighbour = uploadFrom("127.0.0.2", service_->service().port(), path, 10 * kMiB);
  EXPECT_EQ(neighbour.rfind("HTTP/1.1 200", 0), 0u) << neighbour.substr(0, 300);
  EXPECT_EQ(listed(s).size(), 4u);

  std::string first = listed(s)[0]["pathname"];
  ASSERT_EQ(kiosk("DELETE", s, "/file?p=" + first).status, 200);
  EXPECT_EQ(upload(s, 10 * kMiB).status, 200);
  EXPECT_EQ(upload(s, 1).status, 429);
}

// Below the free-space reserve phones get 503 and the kiosk's text, nothing is left of their
// uploads, /health says the relay cannot write, and kiosks sync and use the relay as before.
TEST_P(RelayCapacityTest, BelowTheReserveUploadsAreRefusedAndKiosksCarryOn) {
  if (GetParam() == Backend::postgres) {
    GTEST_SKIP() << "with PostgreSQL relay files live in the database: the quotas bound them";
  }
  server::ServerOptions options;
  options.freeSpaceReserveBytes = 1LL << 50;  // more than any disk here has free
  start(options);
  Session s = open();
  for (std::size_t size : {std::size_t(1), std::size_t(3 * kMiB)}) {
    HttpResult r = upload(s, size);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""), kUnavailable);
  }
  EXPECT_EQ(storedLeft(), 0);
  EXPECT_EQ(sync().status, 200);
  EXPECT_EQ(listed(s).size(), 0u);
  EXPECT_EQ(kiosk("DELETE", s, "").status, 200);
  HttpResult health = get(base() + "/health");
  EXPECT_EQ(health.status, 503) << health.body;
  json h = json::parse(health.body, nullptr, false);
  EXPECT_EQ(h.value("ok", true), false);
  EXPECT_EQ(h.value("relayWritable", true), false);
  EXPECT_EQ(h.value("databaseWritable", false), true);
}

// Uploads fill the disk down to the reserve: /health answers 503 while it is there, and 200
// by itself once the sweeper has ended the idle sessions and freed their files.
TEST_P(RelayCapacityTest, HealthFailsAtTheReserveAndRecoversAfterTheSweep) {
  if (GetParam() == Backend::postgres) {
    GTEST_SKIP() << "with PostgreSQL relay files live in the database: the quotas bound them";
  }
  TempDir probe;
  std::int64_t free = freeBytesAt(probe.path());
  ASSERT_GT(free, 1024 * kMiB) << "this test needs 1 GiB free";
  server::ServerOptions options;
  // Room for a few of the files below; other programs on this machine move the free space a
  // little, so the test goes by what the service answers, not by sums of its own.
  options.freeSpaceReserveBytes = free - 240 * kMiB;
  options.relayIdleSeconds = 3;
  options.sweepSeconds = 3600;
  start(options);
  constexpr std::size_t kFile = 40 * kMiB;
  bool full = false;
  for (int i = 0; i < 30 && !full; ++i) {
    HttpResult r = upload(open(), kFile);
    if (r.status == 200) continue;
    ASSERT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""), kUnavailable);
    // Another program may free space meanwhile: then the next upload takes it.
    full = get(base() + "/health").status == 503;
  }
  ASSERT_TRUE(full);
  EXPECT_EQ(sync().status, 200);
  std::int64_t files = storedBytesPieces();
  EXPECT_GE(files, 1);

  // Once the sessions are idle, the sweep frees their files and /health is 200 again.
  long status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((status != 200 || storedLeft() != 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    service_->service().sweepNow();
    status = get(base() + "/health").status;
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(storedLeft(), 0);
}

// Ending a session deletes its files' bytes first: when the database then refuses to delete
// the rows (a full disk), the space is back all the same, and a later try finishes the job.
TEST_P(RelayCapacityTest, EndingASessionFreesItsBytesEvenWhenTheDatabaseRefusesToWrite) {
  start(server::ServerOptions{});
  Session s = open();
  ASSERT_EQ(upload(s, 2 * kMiB).status, 200);
  ASSERT_EQ(upload(s, 5).status, 200);
  ASSERT_EQ(storedBytesPieces(), 2);
  refuse("DELETE", "relay_sessions");
  EXPECT_EQ(kiosk("DELETE", s, "").status, 500);
  EXPECT_EQ(storedBytesPieces(), 0);
  allow("relay_sessions");
  EXPECT_EQ(kiosk("DELETE", s, "").status, 200);
  EXPECT_EQ(storedLeft(), 0);
}

// The sweeper ends idle sessions one by one even when one of them cannot be deleted, and
// deletes stored bytes that belong to no recorded file, while live files stay.
TEST_P(RelayCapacityTest, TheSweeperFreesWhatItCanAndBytesOfNoFile) {
  server::ServerOptions options;
  options.relayIdleSeconds = 1;
  options.sweepSeconds = 3600;
  start(options);
  std::vector<Session> idle = {open(), open()};
  for (const Session& s : idle) ASSERT_EQ(upload(s, kMiB).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Session live = open();
  ASSERT_EQ(upload(live, 3).status, 200);
  // Bytes whose file is not recorded: an upload cut off when its record went.
  if (GetParam() == Backend::sqlite) {
    std::ofstream(folder() + "/strayfile0000000") << "stray";
  } else {
    server::Database::Lease conn = service_->db().lease();
    ASSERT_EQ(conn->run("INSERT INTO relay_chunks (file_id, seq, data) VALUES ($1, 0, $2)",
                        {std::string("strayfile0000000"), server::Bytes{"stray"}})
                  .error,
              "");
  }
  ASSERT_EQ(storedBytesPieces(), 4);
  refuse("DELETE", "relay_sessions");
  EXPECT_EQ(service_->service().sweepNow(), -1);
  // Every idle session's bytes and the stray bytes are gone; the live file stays.
  EXPECT_EQ(storedBytesPieces(), 1);
  allow("relay_sessions");
  EXPECT_GE(service_->service().sweepNow(), 0);
  json files = listed(live);
  ASSERT_EQ(files.size(), 1u);
  HttpResult got = kiosk("GET", live, "/file?p=" + files[0]["pathname"].get<std::string>());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ppp");
  server::Database::Lease conn = service_->db().lease();
  EXPECT_EQ(conn->run("SELECT COUNT(*) FROM relay_sessions", {}).rows[0].integer(0), 1);
}

// Returns the status of /health at `base` once it is `status`, or the last one seen after a
// minute: a check's outcome is shared for a second, so a change shows within about that.
long healthBecomes(const std::string& base, long status) {
  long seen = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((seen = get(base + "/health").status) != status &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return seen;
}

// /health probes a write: while the database refuses writes it answers 503 and says so, and
// 200 again by itself once writes go through.
TEST_P(RelayCapacityTest, HealthAnswers503WhileTheDatabaseRefusesWrites) {
  start(server::ServerOptions{});
  ASSERT_EQ(get(base() + "/health").status, 200);
  refuse("UPDATE", "health_probe");
  ASSERT_EQ(healthBecomes(base(), 503), 503);
  HttpResult down = get(base() + "/health");
  EXPECT_EQ(down.status, 503);
  json h = json::parse(down.body, nullptr, false);
  EXPECT_EQ(h.value("ok", true), false);
  EXPECT_EQ(h.value("databaseWritable", true), false);
  EXPECT_EQ(h.value("relayWritable", false), true);
  EXPECT_NE(h.value("databaseError", ""), "");
  allow("health_probe");
  EXPECT_EQ(healthBecomes(base(), 200), 200);
}

// A storage error answered to anyone makes the next /health check again rather than repeat
// an earlier 200.
TEST_P(RelayCapacityTest, HealthChecksAgainAfterAStorageError) {
  start(server::ServerOptions{});
  Session s = open();
  ASSERT_EQ(get(base() + "/health").status, 200);
  refuse("UPDATE", "health_probe");
  refuse("DELETE", "relay_sessions");
  ASSERT_EQ(kiosk("DELETE", s, "").status, 500);
  EXPECT_EQ(get(base() + "/health").status, 503);
  allow("relay_sessions");
  allow("health_probe");
}

// Many monitors and kiosks asking /health at once share its checks: the database's probe row
// is written about once per second, not once per request, and every answer is still 200.
TEST_P(RelayCapacityTest, HealthRequestsAtOnceShareTheirCheck) {
  start(server::ServerOptions{});
  {
    server::Database::Lease conn = service_->db().lease();
    ASSERT_EQ(conn->run("CREATE TABLE probes_seen (n BIGINT)", {}).error, "");
    if (GetParam() == Backend::sqlite) {
      ASSERT_EQ(conn->run("CREATE TRIGGER count_probe AFTER UPDATE ON health_probe"
                          " BEGIN INSERT INTO probes_seen VALUES (1); END",
                          {})
                    .error,
                "");
    } else {
      ASSERT_EQ(conn->run("CREATE FUNCTION count_probe() RETURNS trigger AS $$ BEGIN"
                          " INSERT INTO probes_seen VALUES (1); RETURN NEW; END $$"
                          " LANGUAGE plpgsql",
                          {})
                    .error,
                "");
      ASSERT_EQ(conn->run("CREATE TRIGGER count_probe AFTER UPDATE ON health_probe"
                          " FOR EACH ROW EXECUTE FUNCTION count_probe()",
                          {})
                    .error,
                "");
    }
  }
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> answered200{0};
  auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) answered200 += get(base() + "/health").status == 200;
    });
  }
  for (std::thread& t : askers) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(answered200, kThreads * kEach);
  server::Database::Lease conn = service_->db().lease();
  std::int64_t probes = conn->run("SELECT COUNT(*) FROM probes_seen", {}).rows[0].integer(0);
  EXPECT_GE(probes, 1);
  // One check per second that began, and one more for a check running across each end.
  EXPECT_LE(probes, std::int64_t(seconds) + 2)
      << kThreads * kEach << " requests in " << seconds << " s";
}

// 64 phones that send one byte of their upload and then nothing, and 64 downloads that are
// never read, hold their connections inside the service; meanwhile a fresh client's /health and
// a kiosk's sync are answered, and the uploads' partial files go once the phones give up.
TEST_P(RelayCapacityTest, TrickledUploadsAndUnreadDownloadsLeaveHealthAndSyncAnswered) {
  server::RelayOptions relay;
  relay.uploadsPerWindow = 1000;
  start(relay);
  ASSERT_EQ(sync().status, 200);
  Session held = open();
  // Each unread answer may wait whole in the socket's buffers: a small file keeps them small.
  ASSERT_EQ(upload(held, 2 * kMiB).status, 200);
  std::string pathname = listed(held)[0]["pathname"];
  auto relayFiles = [&] {
    server::Database::Lease conn = service_->db().lease();
    return conn->run("SELECT COUNT(*) FROM relay_files", {}).rows[0].integer(0);
  };
  auto waitFor = [](const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  std::uint16_t port = std::uint16_t(std::stoi(base().substr(base().rfind(':') + 1)));
  std::vector<Session> sessions = {open(), open()};
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 64; ++i) {
    const Session& s = sessions[std::size_t(i / 32)];
    std::string path =
        s.url.substr(s.url.find("/r/")) + "/upload?name=t" + std::to_string(i) + ".pdf";
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->send("POST " + path +
                                     " HTTP/1.1\r\nHost: x\r\nContent-Type: application/pdf\r\n"
                                     "Content-Length: 1000000\r\n\r\n%"));
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->send("GET /api/relay/session/" + held.code + "/file?p=" + pathname +
                                     " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                     held.secret + "\r\n\r\n"));
  }
  // Every upload is inside the relay's handler once its file is recorded.
  ASSERT_TRUE(waitFor([&] { return relayFiles() == 65; })) << relayFiles();
  // The issue of interest is a refusal or a wait behind the held connections; the fastest of
  // three answers within 1 s leaves room for a loaded machine's hiccups.
  auto fastestHealth = std::chrono::steady_clock::duration::max();
  auto fastestSync = fastestHealth;
  for (int i = 0; i < 3; ++i) {
    auto began = std::chrono::steady_clock::now();
    HttpResult health = get(base() + "/health");
    ASSERT_EQ(health.status, 200) << health.body;
    fastestHealth = std::min(fastestHealth, std::chrono::steady_clock::now() - began);
    began = std::chrono::steady_clock::now();
    HttpResult synced = sync();
    ASSERT_EQ(synced.status, 200) << synced.body;
    fastestSync = std::min(fastestSync, std::chrono::steady_clock::now() - began);
  }
  EXPECT_LT(fastestHealth, std::chrono::seconds(1));
  EXPECT_LT(fastestSync, std::chrono::seconds(1));
  // The phones give up: nothing of their uploads is left.
  clients.clear();
  EXPECT_TRUE(waitFor([&] { return relayFiles() == 1; })) << relayFiles();
}

INSTANTIATE_TEST_SUITE_P(Backends, RelayCapacityTest,
                         testing::Values(Backend::sqlite, Backend::postgres), backendName);

}  // namespace
}  // namespace tamsel::test
