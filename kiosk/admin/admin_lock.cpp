/*
 * Checks, stores and rate-limits the staff PIN. hashPin and verifyPin share one form: a base64
 * salt, a colon and a base64 PBKDF2-SHA256 key, and pinProblem decides which PINs may be hashed.
 * recordPinOutcome holds the lock-out rule over State's PinFailures and LockedUntilMs.
 * recordPinAttempt and checkPin both end in it, and checkPin derives the key outside the store
 * update while holding app.pinMu.
 */
#include "admin_lock.h"

#include <algorithm>
#include <chrono>

#include "app.h"
#include "crypto.h"
#include "encoding.h"

namespace tamsel {
namespace {

constexpr int kPinIterations = 120000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMinPinLength = 6;
constexpr std::size_t kMaxPinLength = 12;
constexpr std::int64_t kFreeAttempts = 4;  // the 5th failure in a row starts the lock-out
constexpr std::int64_t kFirstLockSeconds = 60;
constexpr std::int64_t kMaxLockSeconds = 3600;

bool allDigits(const std::string& pin) {
  return std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run is a PIN whose consecutive digits all differ by the same step of 0, +1 or -1; the step
// is signed and does not wrap, so 8-9-0-1 is no run.
bool isRun(const std::string& pin) {
  // pin[1] exists because followsPinRule calls this only after its length check, so the PIN has at
  // least 6 digits. E.g. 123456 (step 1) and 111111 (step 0) are runs; 135790 (step 2) is not.
  int step = pin[1] - pin[0];
  if (step < -1 || step > 1) return false;
  for (std::size_t i = 2; i < pin.size(); ++i) {
    if (pin[i] - pin[i - 1] != step) return false;
  }
  return true;
}

bool followsPinRule(const std::string& pin) {
  return pin.size() >= kMinPinLength && pin.size() <= kMaxPinLength && allDigits(pin) &&
         !isRun(pin);
}

std::string deriveKey(const std::string& pin, const std::string& salt) {
  return crypto::pbkdf2Sha256(pin, salt, kPinIterations, kKeyBytes);
}

// The lock after failure `n` (n > kFreeAttempts): 60 s doubling per failure, at most 3600 s.
std::int64_t lockSeconds(std::int64_t n) {
  // Failure 5 gives exponent 0 and 60 s, and failure 7 gives 240 s. From failure 11 on, the
  // exponent stays 6, so 60 << 6 = 3840 is capped at 3600 and the shift never grows with n.
  std::int64_t exponent = std::min<std::int64_t>(n - kFreeAttempts - 1, 6);
  return std::min(kFirstLockSeconds << exponent, kMaxLockSeconds);
}

std::string lockMessage(std::int64_t seconds) {
  return "Muitas tentativas erradas. Tente de novo em " + lockDuration(seconds) + ".";
}

std::string remainingMessage(std::int64_t left) {
  return "PIN incorreto. " + std::to_string(left) + " tentativa(s) restante(s).";
}

}  // namespace

std::string pinProblem(const std::string& pin, const std::string& confirm) {
  if (!followsPinRule(pin)) {
    return "Use de " + std::to_string(kMinPinLength) +
           " a 12 números, sem repetir o mesmo número nem fazer sequências.";
  }
  if (pin != confirm) return "Os dois PINs não são iguais.";
  return "";
}

std::string hashPin(const std::string& pin) {
  std::string salt = crypto::randomBytes(kSaltBytes);
  return base64Std(salt) + ":" + base64Std(deriveKey(pin, salt));
}

bool verifyPin(const std::string& pin, const std::string& pinHash) {
  std::size_t colon = pinHash.find(':');
  // Exactly one colon is accepted; no colon or a second one marks a hash that hashPin did not
  // make.
  if (colon == std::string::npos || pinHash.find(':', colon + 1) != std::string::npos) {
    return false;
  }
  auto salt = decodeBase64Std(std::string_view(pinHash).substr(0, colon));
  auto key = decodeBase64Std(std::string_view(pinHash).substr(colon + 1));
  if (!salt || !key) return false;
  return crypto::equalConstantTime(deriveKey(pin, *salt), *key);
}

std::string lockDuration(std::int64_t seconds) {
  // Counts minutes up: 60 s gives 1, 61 s gives 2, and 59 s stays "59 segundos".
  if (seconds > 59) return std::to_string((seconds + 59) / 60) + " minuto(s)";
  return std::to_string(seconds) + " segundos";
}

std::string recordPinAttempt(State& state, const std::string& pin, std::int64_t nowMs) {
  // Rounds the remaining lock up to whole seconds, so 1 ms left shows as 1 second, and the PIN is
  // not compared during a lock.
  if (nowMs < state.LockedUntilMs) {
    return lockMessage((state.LockedUntilMs - nowMs + 999) / 1000);
  }
  return recordPinOutcome(state, verifyPin(pin, state.PinHash), nowMs);
}

std::string recordPinOutcome(State& state, bool matched, std::int64_t nowMs) {
  if (nowMs < state.LockedUntilMs) {
    return lockMessage((state.LockedUntilMs - nowMs + 999) / 1000);
  }
  if (matched) {
    state.PinFailures = 0;
    state.LockedUntilMs = 0;
    return "";
  }
  std::int64_t n = ++state.PinFailures;
  // Failures 1 to 4 only count down: after the 1st, 4 attempts remain; after the 4th, 1 remains.
  if (n <= kFreeAttempts) return remainingMessage(kFreeAttempts + 1 - n);
  std::int64_t seconds = lockSeconds(n);
  state.LockedUntilMs = nowMs + seconds * 1000;
  return lockMessage(seconds);
}

std::string checkPin(App& app, const std::string& pin) {
  std::lock_guard<std::mutex> turn(app.pinMu);  // so the hash and the lock cannot change below
  std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(app.now().time_since_epoch()).count();
  State before = app.store.Read();
  if (nowMs < before.LockedUntilMs) {
    return lockMessage((before.LockedUntilMs - nowMs + 999) / 1000);
  }
  bool matched = verifyPin(pin, before.PinHash);  // the slow part: no store lock held
  if (matched && before.PinFailures == 0 && before.LockedUntilMs == 0)
    return "";  // nothing to save
  std::string message;
  // The outcome goes through recordPinOutcome inside the update, which checks the lock again
  // against the state as it is then, not against the earlier snapshot.
  app.store.Update([&](State& s) { message = recordPinOutcome(s, matched, nowMs); });
  return message;
}

}  // namespace tamsel
