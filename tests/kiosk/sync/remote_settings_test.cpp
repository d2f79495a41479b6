/*
 * Checks applyRemote, which merges a dashboard "config" JSON object into a copy of the current
 * Settings and takes each known key only when its value passes that key's type and range check.
 * The table test parses each case's JSON and builds the expected settings by running the case's
 * lambda over current(). It then compares both results through settingsToJSON and dumpJSON, so a
 * field taken or dropped wrongly shows in the message. Two plain tests cover a null gray price
 * restoring kOnePrice, and non-object JSON leaving the settings unchanged.
 */
#include "remote_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tamsel {
namespace {

// Current settings with no value at its default, so a reset to a default shows.
Settings current() {
  Settings s;
  s.KioskName = "Papelaria Central";
  s.IdleTimeoutSeconds = 120;
  s.MaxCopies = 12;
  s.MaxItems = 7;
  s.PricePerPageCents = 150;
  s.PayerEmail = "loja@example.com";
  s.PaymentTimeoutSeconds = 180;
  s.WifiName = "LojaWifi";
  s.WifiPassword = "senha-antiga";
  return s;
}

// One table row: a label for failure output, the config text, and an optional edit that turns
// current() into what applyRemote should return.
struct RemoteCase {
  const char* what;
  std::string config;                             // the dashboard's "config" object as JSON text
  std::function<void(Settings&)> expectedChange;  // none: the settings stay as they were
};

// GoogleTest calls this to name a parameter, so a failing row shows its label instead of a byte
// dump of the struct and its std::function.
void PrintTo(const RemoteCase& c, std::ostream* os) {
  *os << c.what;
}

class ApplyRemoteTest : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(ApplyRemoteTest, TakesOnlyValuesThatPassTheirCheck) {
  std::optional<OrderedJson> config = parseJSON(GetParam().config, true);
  // A row whose JSON does not parse stops here with its text shown, instead of calling applyRemote
  // on an empty optional.
  ASSERT_TRUE(config) << GetParam().config;
  Settings expected = current();
  // A null expectedChange means every key in the config must be refused, so expected stays equal
  // to current().
  if (GetParam().expectedChange) GetParam().expectedChange(expected);
  Settings got = applyRemote(*config, current());
  // Comparing the serialised forms prints every field on mismatch, so the message shows which key
  // was wrongly taken or left out.
  EXPECT_EQ(dumpJSON(settingsToJSON(got)), dumpJSON(settingsToJSON(expected))) << GetParam().config;
}

// Fifty plain ASCII letters, so byte length and character count agree for the kioskName cut to 40
// and the wifiPassword cut to 63.
const std::string k50 = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx";
// Each of these characters takes two bytes in UTF-8, so the expected wifiName, its first 32
// characters, is 64 bytes; a cut by bytes would keep only 16 characters.
const std::string kAccented45 = "ÁÉÍÓÚáéíóúÂÊÎÔÛâêîôûÃÕãõÇçÀàÈèÌìÒòÙùÄËÏÖÜäëïöü";

// A lambda row expects exactly that change; a nullptr row expects the key refused. Read from the
// rows: prices 0 to 5000 whole, with 5000.0 and 200.0 counted as whole, while fractions, text,
// booleans, null and huge numbers are refused. maxCopies is 1 to 50, idle 60 and 30 pass but 45
// does not, and kioskName is trimmed (a no-break space counts as blank) and cut to 40. payerEmail
// needs an @ or is empty, and keys match case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyRemoteTest,
    ::testing::Values(
        RemoteCase{"gray price 50", R"({"grayPricePerPageCents": 50})",
                   [](Settings& s) { s.GrayPricePerPageCents = 50; }},
        RemoteCase{"gray price 0 is free black and white", R"({"grayPricePerPageCents": 0})",
                   [](Settings& s) { s.GrayPricePerPageCents = 0; }},
        RemoteCase{"gray price 5000", R"({"grayPricePerPageCents": 5000.0})",
                   [](Settings& s) { s.GrayPricePerPageCents = 5000; }},
        RemoteCase{"gray price 5001", R"({"grayPricePerPageCents": 5001})", nullptr},
        RemoteCase{"gray price -1", R"({"grayPricePerPageCents": -1})", nullptr},
        RemoteCase{"gray price as text", R"({"grayPricePerPageCents": "50"})", nullptr},
        RemoteCase{"gray price 50.5", R"({"grayPricePerPageCents": 50.5})", nullptr},
        RemoteCase{"price 5000", R"({"pricePerPageCents": 5000})",
                   [](Settings& s) { s.PricePerPageCents = 5000; }},
        RemoteCase{"price 0 makes printing free", R"({"pricePerPageCents": 0})",
                   [](Settings& s) { s.PricePerPageCents = 0; }},
        RemoteCase{"price 200.0 is whole", R"({"pricePerPageCents": 200.0})",
                   [](Settings& s) { s.PricePerPageCents = 200; }},
        RemoteCase{"price 5001", R"({"pricePerPageCents": 5001})", nullptr},
        RemoteCase{"price -1", R"({"pricePerPageCents": -1})", nullptr},
        RemoteCase{"price 150.5", R"({"pricePerPageCents": 150.5})", nullptr},
        RemoteCase{"price as text", R"({"pricePerPageCents": "200"})", nullptr},
        RemoteCase{"price true", R"({"pricePerPageCents": true})", nullptr},
        RemoteCase{"price null", R"({"pricePerPageCents": null})", nullptr},
        RemoteCase{"price beyond int64", R"({"pricePerPageCents": 1e300})", nullptr},
        RemoteCase{"price 2^64 + 1000", R"({"pricePerPageCents": 18446744073709552616})", nullptr},
        RemoteCase{"maxCopies 50", R"({"maxCopies": 50})", [](Settings& s) { s.MaxCopies = 50; }},
        RemoteCase{"maxCopies 1", R"({"maxCopies": 1})", [](Settings& s) { s.MaxCopies = 1; }},
        RemoteCase{"maxCopies 0", R"({"maxCopies": 0})", nullptr},
        RemoteCase{"maxCopies 51", R"({"maxCopies": 51})", nullptr},
        RemoteCase{"maxItems 50", R"({"maxItems": 50})", [](Settings& s) { s.MaxItems = 50; }},
        RemoteCase{"maxItems 0", R"({"maxItems": 0})", nullptr},
        RemoteCase{"idle 60", R"({"idleTimeoutSeconds": 60})",
                   [](Settings& s) { s.IdleTimeoutSeconds = 60; }},
        RemoteCase{"idle 30.0", R"({"idleTimeoutSeconds": 30.0})",
                   [](Settings& s) { s.IdleTimeoutSeconds = 30; }},
        RemoteCase{"idle 45", R"({"idleTimeoutSeconds": 45})", nullptr},
        RemoteCase{"payment 600", R"({"paymentTimeoutSeconds": 600})",
                   [](Settings& s) { s.PaymentTimeoutSeconds = 600; }},
        RemoteCase{"payment 240", R"({"paymentTimeoutSeconds": 240})", nullptr},
        RemoteCase{"payment 300.5", R"({"paymentTimeoutSeconds": 300.5})", nullptr},
        RemoteCase{"name trimmed", R"({"kioskName": "  Copiadora Sol \t"})",
                   [](Settings& s) { s.KioskName = "Copiadora Sol"; }},
        RemoteCase{"name of white space only", R"({"kioskName": " \u00a0\t "})", nullptr},
        RemoteCase{"name empty", R"({"kioskName": ""})", nullptr},
        RemoteCase{"name 50 characters", (std::string(R"({"kioskName": ")") + k50 + "\"}"),
                   [](Settings& s) { s.KioskName = k50.substr(0, 40); }},
        RemoteCase{"name number", R"({"kioskName": 12})", nullptr},
        RemoteCase{"email without @", R"({"payerEmail": "loja.example.com"})", nullptr},
        RemoteCase{"email empty clears it", R"({"payerEmail": ""})",
                   [](Settings& s) { s.PayerEmail = ""; }},
        RemoteCase{"email kept untrimmed", R"({"payerEmail": " novo@example.com "})",
                   [](Settings& s) { s.PayerEmail = " novo@example.com "; }},
        RemoteCase{"wifi name empty clears it", R"({"wifiName": ""})",
                   [](Settings& s) { s.WifiName = ""; }},
        RemoteCase{"wifi name untrimmed", R"({"wifiName": " Rede "})",
                   [](Settings& s) { s.WifiName = " Rede "; }},
        RemoteCase{"wifi name cut to 32 code points",
                   (std::string(R"({"wifiName": ")") + kAccented45 + "\"}"),
                   [](Settings& s) { s.WifiName = "ÁÉÍÓÚáéíóúÂÊÎÔÛâêîôûÃÕãõÇçÀàÈèÌì"; }},
        RemoteCase{"wifi password cut to 63",
                   (std::string(R"({"wifiPassword": ")") + k50 + k50 + "\"}"),
                   [](Settings& s) { s.WifiPassword = (k50 + k50).substr(0, 63); }},
        RemoteCase{"wifi password number", R"({"wifiPassword": 12345678})", nullptr},
        RemoteCase{"keys match exactly", R"({"MaxItems": 9, "PRICEPERPAGECENTS": 10})", nullptr},
        RemoteCase{"unknown keys ignored", R"({"printer": "HP", "pinHash": "x"})", nullptr},
        RemoteCase{"only maxItems changes only it", R"({"maxItems": 3})",
                   [](Settings& s) { s.MaxItems = 3; }},
        RemoteCase{"each key on its own",
                   R"({"maxItems": 3, "maxCopies": 99, "idleTimeoutSeconds": 30,
                       "pricePerPageCents": "1", "wifiName": "Nova"})",
                   [](Settings& s) {
                     // The same object also holds maxCopies 99 and a text price; those two are
                     // refused while these three are taken, so one bad key does not void the rest.
                     s.MaxItems = 3;
                     s.IdleTimeoutSeconds = 30;
                     s.WifiName = "Nova";
                   }}));

// A JSON null for grayPricePerPageCents sets it to kOnePrice, unlike null for pricePerPageCents,
// which is refused. A config without the gray key keeps the earlier 50.
TEST(ApplyRemoteTest, NullGivesTheShopOnePriceAgain) {
  Settings two = current();
  two.GrayPricePerPageCents = 50;
  EXPECT_EQ(applyRemote(*parseJSON(R"({"grayPricePerPageCents": null})", true), two)
                .GrayPricePerPageCents,
            kOnePrice);
  EXPECT_EQ(
      applyRemote(*parseJSON(R"({"pricePerPageCents": 300})", true), two).GrayPricePerPageCents,
      50);
}

// Arrays, null, numbers and strings all parse, but none is an object, so applyRemote must return
// its input unchanged.
TEST(ApplyRemoteTest, LeavesTheSettingsAloneForANonObject) {
  for (const char* text : {"[]", "null", "5", "\"maxItems\""}) {
    std::optional<OrderedJson> config = parseJSON(text, true);
    ASSERT_TRUE(config);
    EXPECT_TRUE(applyRemote(*config, current()) == current()) << text;
  }
}

}  // namespace
}  // namespace tamsel
