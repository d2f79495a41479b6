// A service on both databases with the vendor's release commands and releases signed with the
// TEST key as a vendor signs them.
#pragma once

#include <cstdlib>

#include "server/dashboard/dashboard_fixture.h"
#include "server_commands.h"

namespace tamsel::test {

inline const std::string kTestKey = TAMSEL_TEST_DATA_DIR "/update/TEST-ONLY-update-signing-key.pem";

class ReleaseTest : public DashboardTest {
 protected:
  void SetUp() override {
    server::DashboardOptions options;
    options.registrationsPerWindow = 1000;
    start(options);
  }

  server::CommandOutput command(const std::string& name, std::vector<std::string> args) {
    server::ServerOptions options;
    options.databaseURL = service_->database().url();
    options.dataDir = service_->database().dataDir();
    return server::runCommand(options, name, args);
  }

  // Writes a release file of `size` bytes whose content depends on `seed`, and its signature
  // made with `key` (the TEST key unless told) as a vendor makes one. Returns the file's path.
  std::string releaseFile(const std::string& name, std::size_t size, char seed,
                          const std::string& key = kTestKey) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = char(seed + i * 31 + i / 4096);
    std::string path = dir_.file(name);
    writeFile(path, content);
    signFile(path, key);
    return path;
  }

  // Writes the signature of the file at `path` made with `key` to path + ".sig".
  void signFile(const std::string& path, const std::string& key = kTestKey) {
    std::string command = "openssl dgst -sha256 -sign " + key + " -out " + path + ".sig " + path;
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  void publish(const std::string& system, const std::string& version, const std::string& path,
               int percent) {
    server::CommandOutput added = command("release-add", {system, version, path, path + ".sig"});
    ASSERT_EQ(added.status, 0) << added.text;
    server::CommandOutput rolled =
        command("release-rollout", {system, version, std::to_string(percent)});
    ASSERT_EQ(rolled.status, 0) << rolled.text;
  }

  json syncAs(const std::string& storeCode, const std::string& system, const std::string& version,
              const std::string& updateError = "") {
    json body = syncBody(storeCode, secretOf(storeCode));
    body["appVersion"] = version;
    if (!system.empty()) body["system"] = system;
    if (!updateError.empty()) body["updateError"] = updateError;
    HttpResult r = sync(body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  static std::string secretOf(const std::string& storeCode) {
    return "kiosk-secret-" + storeCode + "-0123456789";
  }

  TempDir dir_;
};

}  // namespace tamsel::test
