/*
 * Derives the store code and the pairing code. Both go through an unpadded base32 encoder and gain
 * a dash at a fixed position. The pairing code hashes the secret twice and then keeps the first 40
 * bits of the outer hash.
 */
#include "store_codes.h"

#include <cstdint>

#include "crypto.h"
#include "encoding.h"

namespace tamsel {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kStoreCodeHalf = 4;
constexpr std::size_t kPairingChars = 6;
constexpr std::size_t kPairingHalf = 3;
constexpr std::size_t kPairingBytes = 5;  // 40 bits: eight base32 characters

std::string insertDash(std::string code, std::size_t at) {
  if (code.size() > at) code.insert(at, "-");
  return code;
}

}  // namespace

std::string base32NoPad(std::string_view bytes) {
  std::string out;
  // This is 8 bits per byte divided into 5-bit characters, rounded up.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;  // only the low `bits` bits are pending
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      // Each byte adds 8 pending bits and every full 5 are emitted, so bits stays below 13, and
      // the mask drops the older bits. For a single byte 01 this gives 'A', then the 3 leftover
      // bits padded to 00100 give 'E'.
      out += kBase32Alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string storeCode(std::string_view storeIdBytes) {
  return insertDash(base32NoPad(storeIdBytes), kStoreCodeHalf);
}

std::string pairingCode(std::string_view syncSecret) {
  std::string inner = hexLower(crypto::sha256(syncSecret));
  std::string outer = crypto::sha256(std::string(kPairingTag) + inner);
  std::string code = base32NoPad(std::string_view(outer).substr(0, kPairingBytes));
  // The 5 hash bytes give 8 characters, and only the first 6 are kept.
  return insertDash(code.substr(0, kPairingChars), kPairingHalf);
}

}  // namespace tamsel
