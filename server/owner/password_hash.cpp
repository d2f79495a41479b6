/*
 * Stores and checks owners' passwords as scrypt strings of six '$'-separated fields, and rations
 * the hashing across the process. derive runs OpenSSL's scrypt. hashPassword writes the cost, salt
 * and hash, the last two in base64. passwordMatches splits such a string back, bounds each cost
 * and recomputes. The queued variants first take a turn from the single process-wide HashTurns
 * through a Turn object, so at most the configured number of hashes run at once, and a caller
 * whose turn does not come in time gets nullopt instead.
 */
#include "password_hash.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "crypto.h"
#include "encoding.h"

namespace tamsel::server {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr int kLargestLogN = 20;  // 1 GiB with r = 8: anything above is not ours
// This is the memory ceiling handed to scrypt. A cost needing more, such as logN 20 with r = 32
// (about 4 GiB), makes the library fail, and derive then returns nullopt.
constexpr std::uint64_t kMaxMemory = 1ull << 31;

std::optional<std::string> derive(std::string_view password, std::string_view salt,
                                  const ScryptCost& cost) {
  std::string out(kHashBytes, '\0');
  int ok = EVP_PBE_scrypt(
      password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
      salt.size(), std::uint64_t(1) << cost.logN, std::uint64_t(cost.r), std::uint64_t(cost.p),
      kMaxMemory, reinterpret_cast<unsigned char*>(out.data()), out.size());
  if (ok != 1) return std::nullopt;
  return out;
}

// Splits on every '$' and keeps empty fields, so "a$$b" gives three fields and text without '$'
// gives one. When find returns npos, substr takes the rest of the text.
std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find('$', start);
    fields.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return fields;
    start = at + 1;
  }
}

std::optional<int> smallNumber(const std::string& text) {
  // At most three digits, so the value stays below 1000 and cannot overflow. Signs, spaces and an
  // empty field are refused.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::size_t coreCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The turns to hash, shared by the whole process: memory and cores are the process's.
class HashTurns {
 public:
  void limit(std::size_t slots, std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(mu_);
    // Zero means one slot per core. notify_all lets current waiters re-check against the new
    // count.
    slots_ = slots == 0 ? coreCount() : slots;
    wait_ = wait;
    freed_.notify_all();
  }
  // Returns true once a turn is held, false when the wait ran out.
  bool take() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    // The predicate guards against spurious wakeups. got is false only when the wait ran out with
    // every slot still busy.
    bool got = freed_.wait_for(lock, wait_, [this] { return busy_ < slots_; });
    --waiting_;
    if (got) ++busy_;
    return got;
  }
  void give() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --busy_;
    }
    // Waking one waiter after unlocking is enough, since exactly one slot came free.
    freed_.notify_one();
  }
  std::size_t waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t slots_ = coreCount();
  std::chrono::milliseconds wait_{10000};
  std::size_t busy_ = 0;
  std::size_t waiting_ = 0;
};

HashTurns& turns() {
  // A function-local static is built once, on first use, so limits set by limitHashing reach every
  // later Turn.
  static HashTurns shared;
  return shared;
}

// Holds a turn for as long as it lives, when one came in time.
class Turn {
 public:
  Turn() : held_(turns().take()) {}
  ~Turn() {
    if (held_) turns().give();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

void limitHashing(std::size_t slots, std::chrono::milliseconds wait) {
  turns().limit(slots, wait);
}

std::size_t hashesWaiting() {
  return turns().waiting();
}

std::optional<std::string> hashPasswordQueued(std::string_view password, ScryptCost cost) {
  Turn turn;
  if (!turn.held()) return std::nullopt;
  return hashPassword(password, cost);
}

std::optional<bool> passwordMatchesQueued(std::string_view password, std::string_view stored) {
  Turn turn;
  if (!turn.held()) return std::nullopt;
  return passwordMatches(password, stored);
}

std::string hashPassword(std::string_view password, ScryptCost cost) {
  std::string salt = crypto::randomBytes(kSaltBytes);
  std::optional<std::string> hash = derive(password, salt, cost);
  // The empty string is the refusal value. It can never pass passwordMatches, because it splits
  // into one field, not six.
  if (!hash) return "";
  return "scrypt$" + std::to_string(cost.logN) + "$" + std::to_string(cost.r) + "$" +
         std::to_string(cost.p) + "$" + base64Std(salt) + "$" + base64Std(*hash);
}

bool passwordMatches(std::string_view password, std::string_view stored) {
  std::vector<std::string> f = splitFields(stored);
  if (f.size() != 6 || f[0] != "scrypt") return false;
  std::optional<int> logN = smallNumber(f[1]);
  std::optional<int> r = smallNumber(f[2]);
  std::optional<int> p = smallNumber(f[3]);
  std::optional<std::string> salt = decodeBase64Std(f[4]);
  std::optional<std::string> expected = decodeBase64Std(f[5]);
  if (!logN || !r || !p || !salt || !expected) return false;
  // Bounds the cost before deriving, so a stored value cannot ask for unbounded work.
  if (*logN < 1 || *logN > kLargestLogN || *r < 1 || *r > 32 || *p < 1 || *p > 16) return false;
  std::optional<std::string> got = derive(password, *salt, {*logN, *r, *p});
  // A decoded hash of another length never matches and is refused before the comparison.
  return got && got->size() == expected->size() && crypto::equalConstantTime(*got, *expected);
}

}  // namespace tamsel::server
