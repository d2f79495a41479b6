// Owners' passwords kept as scrypt hashes: a fresh salt per password, the cost parameters
// stored beside the hash so that they can be raised later without breaking old accounts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::server {

// scrypt's cost: N = 2^logN, block size r, parallelism p. The default takes 32 MiB and tens
// of milliseconds per guess.
struct ScryptCost {
  int logN = 15;
  int r = 8;
  int p = 1;
};

// Returns "scrypt$logN$r$p$<salt base64>$<hash base64>" for `password` with 16 random salt
// bytes, or "" when the library refuses the parameters.
std::string hashPassword(std::string_view password, ScryptCost cost = {});

// Returns true when `password` matches `stored` (a value of hashPassword); false for a wrong
// password and for a stored value that is malformed or asks for an unreasonable cost. The
// final comparison takes the same time wherever the hashes differ.
bool passwordMatches(std::string_view password, std::string_view stored);

// The owners' texts when hashing is too busy.
inline constexpr char kHashingBusy[] = "Tente de novo em instantes.";

// Each hash takes tens of megabytes: the process computes at most `slots` at once (0: one
// per hardware core) and a hash waits at most `wait` for its turn. Applies to the queued
// functions below; set once at start (later calls change the limits for new waiters).
void limitHashing(std::size_t slots, std::chrono::milliseconds wait);

// Returns how many hashes wait for their turn now.
std::size_t hashesWaiting();

// hashPassword in its turn: nullopt when the turn did not come within the wait; "" when the
// library refuses the parameters.
std::optional<std::string> hashPasswordQueued(std::string_view password, ScryptCost cost = {});

// passwordMatches in its turn: nullopt when the turn did not come within the wait.
std::optional<bool> passwordMatchesQueued(std::string_view password, std::string_view stored);

}  // namespace tamsel::server
