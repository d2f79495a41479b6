// Random identifiers: keys, secrets and UUIDs.
#pragma once

#include <cstddef>
#include <string>

namespace tamsel {

// Returns `n` secure random bytes in URL-safe base64 without padding
// (n = 24 gives 32 characters, n = 16 gives 22).
std::string randomB64(std::size_t n);

// Returns a fresh version-4 UUID: 36 characters, lower-case hex in groups 8-4-4-4-12.
std::string newUUID();

}  // namespace tamsel
