// Owners' passwords kept as scrypt hashes: a fresh salt per password, the cost parameters
// stored beside the hash so that they can be raised later without breaking old accounts.
#pragma once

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

}  // namespace tamsel::server
