/*
 * Table check of wifiPayload: a password selects WPA and none selects nopass; semicolon, comma,
 * colon, quote and backslash are escaped with a backslash; spaces and non-ASCII text are kept as
 * given.
 */
#include "wifi_payload.h"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(WifiPayloadTest, Table) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Loja;Centro", "", "WIFI:T:nopass;S:Loja\\;Centro;;"},
      {"Café", "", "WIFI:T:nopass;S:Café;;"},
      {"Loja", "senha123", "WIFI:T:WPA;S:Loja;P:senha123;;"},
      {"A,B", "a:b\"c", "WIFI:T:WPA;S:A\\,B;P:a\\:b\\\"c;;"},
      {"back\\slash", "x\\", "WIFI:T:WPA;S:back\\\\slash;P:x\\\\;;"},  // doubled once
      {" Loja ", " p ", "WIFI:T:WPA;S: Loja ;P: p ;;"},                // not trimmed
  };
  for (auto [name, password, payload] : cases) {
    EXPECT_EQ(wifiPayload(name, password), payload) << name;
  }
}

}  // namespace
}  // namespace tamsel
