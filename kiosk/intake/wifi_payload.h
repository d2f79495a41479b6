// The text that joins a phone to the shop Wi-Fi when its camera reads it as a QR code.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

// Returns "WIFI:T:WPA;S:<name>;P:<password>;;", or "WIFI:T:nopass;S:<name>;;" when the
// password is empty; backslash, semicolon, comma, colon and double quote are escaped with a
// backslash in one pass.
std::string wifiPayload(std::string_view name, std::string_view password);

}  // namespace tamsel
