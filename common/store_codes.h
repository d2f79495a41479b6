// The codes by which the vendor's dashboard knows a kiosk: the store code, sent with every
// dashboard request, and the pairing code, which staff type into the dashboard to link it.
// The kiosk and the vendor service derive both the same way.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

// The fixed prefix of the pairing derivation. The dashboard derives the same code from the
// secret with the same five characters, so changing it unpairs every kiosk in the field.
inline constexpr char kPairingTag[] = "TPAIR";

// Returns `bytes` in RFC 4648 base32 (upper-case alphabet), without "=" padding.
std::string base32NoPad(std::string_view bytes);

// Returns the store code of the 5 store-ID bytes: their base32 form with "-" after the
// fourth character ("AEBA-GBAF" for 01 02 03 04 05).
std::string storeCode(std::string_view storeIdBytes);

// Returns the pairing code of the sync secret: six base32 characters taken from
// SHA-256(kPairingTag + hex(SHA-256(secret))), with "-" after the third ("XXX-XXX").
std::string pairingCode(std::string_view syncSecret);

}  // namespace tamsel
