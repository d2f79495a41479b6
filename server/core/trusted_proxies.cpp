/*
 * Parses trusted-proxy networks and client addresses into one 16-byte form and tests membership by
 * leading bits. clientBehind walks X-Forwarded-For from right to left to the first hop outside the
 * trusted networks. Both IPv4 and IPv4-mapped IPv6 become v4 entries with the address in the first
 * four bytes, so either spelling matches the other.
 */
#include "trusted_proxies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

namespace tamsel::server {
namespace {

std::string_view trimmed(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  // An all-blank string trims to an empty view, which no address parse accepts.
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Reads an IPv4 or IPv6 address; an IPv6 address carrying IPv4 (::ffff:a.b.c.d) reads as
// that IPv4 address, as a dual-stack socket reports an IPv4 peer.
std::optional<ProxyNetwork> parseAddress(std::string_view text) {
  std::string s(text);
  ProxyNetwork out;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) != 1) return std::nullopt;
    out.v4 = true;
    out.bits = 32;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, out.bytes.begin())) {
    std::array<std::uint8_t, 16> v4{};
    std::copy(out.bytes.begin() + 12, out.bytes.end(), v4.begin());
    out.bytes = v4;
    out.v4 = true;
    out.bits = 32;
    return out;
  }
  out.bits = 128;
  return out;
}

bool inside(const ProxyNetwork& net, const ProxyNetwork& address) {
  // An IPv4 network never matches an IPv6 address, nor the reverse.
  if (net.v4 != address.v4) return false;
  int full = net.bits / 8;
  for (int i = 0; i < full; ++i) {
    if (net.bytes[i] != address.bytes[i]) return false;
  }
  int rest = net.bits % 8;
  if (rest == 0) return true;
  // For /20, full is 2 and rest is 4, so the mask is 0xf0 and only the top four bits of the third
  // byte are compared.
  std::uint8_t mask = std::uint8_t(0xff << (8 - rest));
  return (net.bytes[full] & mask) == (address.bytes[full] & mask);
}

}  // namespace

std::optional<ProxyNetwork> parseProxyNetwork(std::string_view text) {
  text = trimmed(text);
  std::size_t slash = text.find('/');
  std::optional<ProxyNetwork> net = parseAddress(text.substr(0, slash));
  // Without a slash the bits stay at 32 or 128 from parseAddress, so a bare address names one
  // host.
  if (!net || slash == std::string_view::npos) return net;
  std::string bits(text.substr(slash + 1));
  // Allowing at most three digits keeps atoi from overflowing, and the range check below does the
  // rest.
  if (bits.empty() || bits.size() > 3 ||
      bits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int n = std::atoi(bits.c_str());
  // A mapped IPv4 network is written with IPv6 bits: ::ffff:10.0.0.0/104 is 10.0.0.0/8.
  bool mapped = net->v4 && text.substr(0, slash).find(':') != std::string_view::npos;
  if (mapped) n -= 96;
  if (n < 0 || n > (net->v4 ? 32 : 128)) return std::nullopt;
  net->bits = n;
  return net;
}

bool ProxyTrust::trusts(std::string_view address) const {
  if (networks.empty()) return false;
  std::optional<ProxyNetwork> a = parseAddress(trimmed(address));
  if (!a) return false;
  for (const ProxyNetwork& net : networks) {
    if (inside(net, *a)) return true;
  }
  return false;
}

std::string clientBehind(const ProxyTrust& trust, const std::string& peer,
                         std::string_view forwardedFor) {
  std::string client = peer;
  std::size_t end = forwardedFor.size();
  // Example: the peer is trusted and X-Forwarded-For is "A, B". If B is trusted, the walk moves on
  // to A and stops there whether A is trusted or not, since A is the leftmost entry. If the header
  // is empty, the hop is empty and fails to parse, so the peer stands.
  while (trust.trusts(client) && end != std::string_view::npos) {
    std::size_t comma = end == 0 ? std::string_view::npos : forwardedFor.rfind(',', end - 1);
    std::size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
    std::string_view hop = trimmed(forwardedFor.substr(begin, end - begin));
    if (!parseAddress(hop)) break;  // a broken or missing entry: the last trusted hop stands
    client = std::string(hop);
    end = comma;
  }
  return client;
}

}  // namespace tamsel::server
