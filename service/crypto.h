// Cryptographic primitives of the kiosk, behind our own interface (OpenSSL underneath).
#pragma once

#include <cstddef>
#include <string>

namespace tamsel::crypto {

// Returns `n` bytes from the operating system's secure random source.
// A source that cannot deliver is a broken invariant: the call aborts the process.
std::string randomBytes(std::size_t n);

}  // namespace tamsel::crypto
