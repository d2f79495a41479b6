// Which X-Forwarded-For entry names the client: only hops from trusted proxies are believed,
// read from the right, IPv4 and IPv6 networks alike.
#include <gtest/gtest.h>

#include "trusted_proxies.h"

namespace tamsel::server {
namespace {

ProxyTrust trustOf(std::initializer_list<const char*> networks) {
  ProxyTrust trust;
  for (const char* n : networks) {
    std::optional<ProxyNetwork> net = parseProxyNetwork(n);
    EXPECT_TRUE(net) << n;
    if (net) trust.networks.push_back(*net);
  }
  return trust;
}

TEST(TrustedProxiesTest, NetworksAreParsedOrRefused) {
  for (const char* good :
       {"10.0.0.1", "10.0.0.0/8", "0.0.0.0/0", "192.168.1.0/24", "::1", "2001:db8::/32", "::/0",
        "fd00::/8", " 127.0.0.1/32 ", "::ffff:10.0.0.0/104"}) {
    EXPECT_TRUE(parseProxyNetwork(good)) << good;
  }
  for (const char* bad :
       {"", "10.0.0.1/33", "10.0.0/8", "10.0.0.1/", "10.0.0.1/-1", "2001:db8::/129", "nginx",
        "10.0.0.1/8/8", "1.2.3.4/1a", "::ffff:10.0.0.0/95"}) {
    EXPECT_FALSE(parseProxyNetwork(bad)) << bad;
  }
}

TEST(TrustedProxiesTest, AddressesInsideTheNetworksAreTrusted) {
  ProxyTrust trust = trustOf({"10.0.0.0/8", "192.168.7.128/25", "2001:db8:a::/48", "::1"});
  struct Row {
    const char* address;
    bool trusted;
  };
  const Row rows[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      {"192.168.7.128", true},
      {"192.168.7.255", true},
      {"192.168.7.127", false},
      {"2001:db8:a::1", true},
      {"2001:db8:a:ffff::1", true},
      {"2001:db8:b::1", false},
      {"::1", true},
      {"::2", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:11.1.2.3", false},
      {"", false},
      {"not-an-address", false},
  };
  for (const Row& r : rows) EXPECT_EQ(trust.trusts(r.address), r.trusted) << r.address;
  EXPECT_FALSE(ProxyTrust{}.trusts("10.0.0.1"));
}

TEST(TrustedProxiesTest, TheClientIsTheNearestHopNotTrusted) {
  ProxyTrust trust = trustOf({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
  struct Row {
    const char* peer;
    const char* forwardedFor;
    const char* client;
  };
  const Row rows[] = {
      // Not from a proxy: the header is the client's own word.
      {"203.0.113.9", "198.51.100.7", "203.0.113.9"},
      {"203.0.113.9", "", "203.0.113.9"},
      // From a proxy: its entry for the peer it saw.
      {"127.0.0.1", "198.51.100.7", "198.51.100.7"},
      // A forged entry at the left stays behind the real one.
      {"127.0.0.1", "1.1.1.1, 198.51.100.7", "198.51.100.7"},
      // A chain of trusted hops is walked through.
      {"127.0.0.1", "1.1.1.1, 198.51.100.7, 10.2.3.4", "198.51.100.7"},
      {"127.0.0.1", "2001:db8::5,fd00::1 , 10.0.0.9", "2001:db8::5"},
      // All hops trusted: the farthest one.
      {"127.0.0.1", "10.0.0.7, 10.0.0.8", "10.0.0.7"},
      // No header, or a broken entry: the last trusted hop.
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "unknown, 10.0.0.8", "10.0.0.8"},
      {"127.0.0.1", "198.51.100.7,", "127.0.0.1"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(clientBehind(trust, r.peer, r.forwardedFor), r.client)
        << r.peer << " / " << r.forwardedFor;
  }
}

}  // namespace
}  // namespace tamsel::server
