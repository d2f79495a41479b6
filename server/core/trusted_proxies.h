// The reverse proxies whose X-Forwarded-For the service believes: networks of IPv4 or IPv6
// addresses, and the client address of a request that came through them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::server {

// One network: an address and the number of leading bits that must match.
struct ProxyNetwork {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
  bool v4 = false;
  int bits = 0;  // 0..32 for IPv4, 0..128 for IPv6
};

// Returns the network written as ADDRESS or ADDRESS/BITS (IPv4 or IPv6; a bare address is
// the address alone), or nullopt when it is not one.
std::optional<ProxyNetwork> parseProxyNetwork(std::string_view text);

// The trusted proxies; none by default, and then X-Forwarded-For is never read.
struct ProxyTrust {
  std::vector<ProxyNetwork> networks;

  // Returns true when `address` (IPv4, IPv6, or IPv6 carrying IPv4) is inside a network.
  bool trusts(std::string_view address) const;
};

// Returns the client's address: `peer` unless `peer` is a trusted proxy, then the addresses of
// `forwardedFor` from right to left, skipping trusted ones, up to the first that is not
// trusted (or, when all are, the leftmost). A malformed entry ends the walk at the last
// trusted hop.
std::string clientBehind(const ProxyTrust& trust, const std::string& peer,
                         std::string_view forwardedFor);

}  // namespace tamsel::server
