// Item 7: one staff PIN check (checkPin of the kiosk: PBKDF2-HMAC-SHA-256 over 120000
// iterations plus the saved state update) against OpenSSL's PKCS5_PBKDF2_HMAC with the same
// password, salt, iterations and key length, the two interleaved.
// Usage: pin_bench [ROUNDS]
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "admin_lock.h"
#include "bench_util.h"
#include "encoding.h"
#include "kiosk_service.h"

namespace {

using bench::Clock;
using bench::fixed;

namespace fs = std::filesystem;

// The PIN is hashed once and then checked each round. OpenSSL gets the same six bytes, because
// `sizeof kPin - 1` drops the terminating null.
constexpr char kPin[] = "480317";
// The comparison is only like for like if this count matches the one `hashPin` used.
constexpr int kIterations = 120000;

// Returns the seconds that `work` takes.
template <typename Work>
double timeOf(Work work) {
  Clock::time_point start = Clock::now();
  work();
  return bench::secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds are at least 1, so each median has a value. A zero or non-numeric argument gives 1.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  fs::path work = fs::temp_directory_path() / ("tamsel-pin-bench-" + std::to_string(::getpid()));
  // Removing the folder first means the kiosk starts with no saved state from an earlier run that
  // had the same pid.
  fs::remove_all(work);
  tamsel::ServiceOptions options;
  options.dataDir = (work / "data").string();
  options.port = 0;
  options.startBrowser = false;
  options.startSync = false;
  auto started = tamsel::KioskService::start(options);
  if (!started.service) {
    bench::note("the kiosk did not start: " + started.error);
    return 1;
  }
  tamsel::App& app = started.service->app();
  std::string hash = tamsel::hashPin(kPin);
  // Storing the hash gives `checkPin` something to compare against.
  app.store.Update([&](tamsel::State& s) { s.PinHash = hash; });
  // The salt is the Base64 text before the first ':' of the hash. Decoding it hands OpenSSL the
  // same salt bytes.
  std::string salt = *tamsel::decodeBase64Std(std::string_view(hash).substr(0, hash.find(':')));

  std::vector<double> ours, verify, save, theirs;
  unsigned char key[32];
  // All four timings run in every round, so they share the machine's noise.
  for (int round = 0; round < rounds; ++round) {
    double o = timeOf([&] {
      // An empty answer from `checkPin` means it accepted the PIN.
      if (!tamsel::checkPin(app, kPin).empty()) bench::note("checkPin refused the right PIN");
    });
    double v = timeOf([&] { (void)tamsel::verifyPin(kPin, hash); });
    // An update that changes nothing isolates the cost of saving the state.
    double w = timeOf([&] { app.store.Update([](tamsel::State&) {}); });
    double t = timeOf([&] {
      PKCS5_PBKDF2_HMAC(kPin, int(sizeof kPin - 1),
                        reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                        kIterations, EVP_sha256(), sizeof key, key);
    });
    ours.push_back(o);
    verify.push_back(v);
    save.push_back(w);
    theirs.push_back(t);
  }
  started.service->stop();
  fs::remove_all(work);

  double o = bench::median(ours) * 1000, v = bench::median(verify) * 1000,
         w = bench::median(save) * 1000, t = bench::median(theirs) * 1000;
  std::string of = " (median of " + std::to_string(rounds) + ")";
  // For example, 110 ms against 100 ms gives 1.100×, which still meets the target.
  bench::printRow({"7", "checkPin, right PIN, with the saved state update" + of,
                   fixed(o, 1) + " ms", fixed(t, 1) + " ms (OpenSSL PKCS5_PBKDF2_HMAC)",
                   fixed(o / t, 3) + "×", "≤ 1.1×", o / t <= 1.1});
  // The empty last field leaves this row without a verdict.
  bench::printRow({"7",
                   "of which the hash check alone (verifyPin)" + of,
                   fixed(v, 1) + " ms",
                   fixed(t, 1) + " ms (OpenSSL PKCS5_PBKDF2_HMAC)",
                   fixed(v / t, 3) + "×",
                   "—",
                   {}});
  bench::printRow({"7",
                   "of which the state save (an Update that changes nothing)" + of,
                   fixed(w, 1) + " ms",
                   "—",
                   "—",
                   "—",
                   {}});
  return 0;
}
