// OpenSSL implementation of the crypto interface.
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "crypto.h"

namespace tamsel::crypto {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without randomness no key, token or secret would be safe; refusing to go on is the only
    // sound answer.
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace tamsel::crypto
