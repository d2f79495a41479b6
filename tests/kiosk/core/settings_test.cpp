/*
 * Checks sanitizeSettings field by field through a table of setters and predicates, then the
 * defaults and how the optional black-and-white price is written to JSON. Each row starts from
 * default Settings, changes one field and asserts only on that field after sanitizing, so rows
 * stay independent. Out-of-range numbers fall back to the field's default rather than being
 * clamped. Text fields are trimmed or not and then cut to a character limit. The gray price keeps
 * free apart from unset.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace tamsel {
namespace {

// what labels the row in failure output; set changes one field of a default Settings; expect
// judges the sanitized copy.
struct BoundCase {
  const char* what;
  std::function<void(Settings&)> set;
  std::function<bool(const Settings&)> expect;
};

class SanitizeTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(SanitizeTest, BringsTheFieldWithinItsRule) {
  Settings in;
  GetParam().set(in);
  EXPECT_TRUE(GetParam().expect(sanitizeSettings(in))) << GetParam().what;
}

// 41 characters, one past the kiosk name limit, with a distinct last letter so a cut in the wrong
// place shows.
const std::string k41 = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnO";
// Forty accented letters take more than 40 bytes in UTF-8, so the row using this shows the name
// limit counts characters, not bytes.
const std::string kAccented40 = "ÁÉÍÓÚáéíóúÂÊÎÔÛâêîôûÃÕãõÇçÀàÈèÌìÒòÙùÄËÏÖ";

// Numbers are not clamped: maxCopies 0 and 51 both become the default 10 while 1 and 50 stay. The
// time limits are not a plain range: idle 30 and 300 stay but 45 becomes 90, and payment 120 and
// 600 stay but 240 becomes 300. A bad colour price becomes 0, a bad gray price kOnePrice, since 0
// is a real gray price. Names are trimmed before the cut, so a cut may end on a space. Wi-Fi
// fields are never trimmed, and an invalid byte becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeTest,
    ::testing::Values(
        BoundCase{"maxCopies 0", [](Settings& s) { s.MaxCopies = 0; },
                  [](const Settings& s) { return s.MaxCopies == 10; }},
        BoundCase{"maxCopies 51", [](Settings& s) { s.MaxCopies = 51; },
                  [](const Settings& s) { return s.MaxCopies == 10; }},
        BoundCase{"maxCopies 50", [](Settings& s) { s.MaxCopies = 50; },
                  [](const Settings& s) { return s.MaxCopies == 50; }},
        BoundCase{"maxCopies 1", [](Settings& s) { s.MaxCopies = 1; },
                  [](const Settings& s) { return s.MaxCopies == 1; }},
        BoundCase{"maxItems 0", [](Settings& s) { s.MaxItems = 0; },
                  [](const Settings& s) { return s.MaxItems == 20; }},
        BoundCase{"maxItems 50", [](Settings& s) { s.MaxItems = 50; },
                  [](const Settings& s) { return s.MaxItems == 50; }},
        BoundCase{"maxItems 51", [](Settings& s) { s.MaxItems = 51; },
                  [](const Settings& s) { return s.MaxItems == 20; }},
        BoundCase{"price -1", [](Settings& s) { s.PricePerPageCents = -1; },
                  [](const Settings& s) { return s.PricePerPageCents == 0; }},
        BoundCase{"price 5000", [](Settings& s) { s.PricePerPageCents = 5000; },
                  [](const Settings& s) { return s.PricePerPageCents == 5000; }},
        BoundCase{"price 5001", [](Settings& s) { s.PricePerPageCents = 5001; },
                  [](const Settings& s) { return s.PricePerPageCents == 0; }},
        BoundCase{"gray price -2", [](Settings& s) { s.GrayPricePerPageCents = -2; },
                  [](const Settings& s) { return s.GrayPricePerPageCents == kOnePrice; }},
        BoundCase{"gray price 0", [](Settings& s) { s.GrayPricePerPageCents = 0; },
                  [](const Settings& s) { return s.GrayPricePerPageCents == 0; }},
        BoundCase{"gray price 5000", [](Settings& s) { s.GrayPricePerPageCents = 5000; },
                  [](const Settings& s) { return s.GrayPricePerPageCents == 5000; }},
        BoundCase{"gray price 5001", [](Settings& s) { s.GrayPricePerPageCents = 5001; },
                  [](const Settings& s) { return s.GrayPricePerPageCents == kOnePrice; }},
        BoundCase{"idle 45", [](Settings& s) { s.IdleTimeoutSeconds = 45; },
                  [](const Settings& s) { return s.IdleTimeoutSeconds == 90; }},
        BoundCase{"idle 300", [](Settings& s) { s.IdleTimeoutSeconds = 300; },
                  [](const Settings& s) { return s.IdleTimeoutSeconds == 300; }},
        BoundCase{"idle 30", [](Settings& s) { s.IdleTimeoutSeconds = 30; },
                  [](const Settings& s) { return s.IdleTimeoutSeconds == 30; }},
        BoundCase{"payment 240", [](Settings& s) { s.PaymentTimeoutSeconds = 240; },
                  [](const Settings& s) { return s.PaymentTimeoutSeconds == 300; }},
        BoundCase{"payment 600", [](Settings& s) { s.PaymentTimeoutSeconds = 600; },
                  [](const Settings& s) { return s.PaymentTimeoutSeconds == 600; }},
        BoundCase{"payment 120", [](Settings& s) { s.PaymentTimeoutSeconds = 120; },
                  [](const Settings& s) { return s.PaymentTimeoutSeconds == 120; }},
        BoundCase{"name spaces", [](Settings& s) { s.KioskName = "   \t "; },
                  [](const Settings& s) { return s.KioskName == "Estação de Impressão"; }},
        BoundCase{"name trimmed", [](Settings& s) { s.KioskName = "  Loja  "; },
                  [](const Settings& s) { return s.KioskName == "Loja"; }},
        BoundCase{"name 41", [](Settings& s) { s.KioskName = k41; },
                  [](const Settings& s) { return s.KioskName == k41.substr(0, 40); }},
        BoundCase{"name accented 40", [](Settings& s) { s.KioskName = kAccented40 + "x"; },
                  [](const Settings& s) { return s.KioskName == kAccented40; }},
        BoundCase{"name cut keeps end space",
                  [](Settings& s) { s.KioskName = std::string(39, 'a') + " b"; },
                  [](const Settings& s) { return s.KioskName == std::string(39, 'a') + " "; }},
        BoundCase{"name invalid utf8", [](Settings& s) { s.KioskName = "Loja\xFF"; },
                  [](const Settings& s) { return s.KioskName == "Loja\xEF\xBF\xBD"; }},
        BoundCase{"email trimmed and cut",
                  [](Settings& s) { s.PayerEmail = " " + std::string(300, 'e') + " "; },
                  [](const Settings& s) { return s.PayerEmail == std::string(254, 'e'); }},
        BoundCase{"email not checked", [](Settings& s) { s.PayerEmail = "sem arroba"; },
                  [](const Settings& s) { return s.PayerEmail == "sem arroba"; }},
        BoundCase{"wifi name keeps space", [](Settings& s) { s.WifiName = " Loja"; },
                  [](const Settings& s) { return s.WifiName == " Loja"; }},
        BoundCase{"wifi name 33", [](Settings& s) { s.WifiName = std::string(33, 'w'); },
                  [](const Settings& s) { return s.WifiName == std::string(32, 'w'); }},
        BoundCase{"wifi password 64", [](Settings& s) { s.WifiPassword = std::string(64, 'p'); },
                  [](const Settings& s) { return s.WifiPassword == std::string(63, 'p'); }},
        BoundCase{"wifi password keeps spaces", [](Settings& s) { s.WifiPassword = " p "; },
                  [](const Settings& s) { return s.WifiPassword == " p "; }}));

TEST(SettingsTest, DefaultsAreWithinBoundsAndUnchanged) {
  Settings d;
  // Sanitizing the defaults changes nothing, and these are the values bad fields fall back to in
  // the table above.
  EXPECT_EQ(sanitizeSettings(d), d);
  EXPECT_EQ(d.KioskName, "Estação de Impressão");
  EXPECT_EQ(d.IdleTimeoutSeconds, 90);
  EXPECT_EQ(d.MaxCopies, 10);
  EXPECT_EQ(d.MaxItems, 20);
  EXPECT_EQ(d.PricePerPageCents, 0);
  EXPECT_EQ(d.PaymentTimeoutSeconds, 300);
}

TEST(SettingsTest, ABlackAndWhitePriceIsWrittenOnlyWhenSet) {
  Settings s;
  s.PricePerPageCents = 200;
  // With only the colour price set, no gray key is written and grayPriceOf falls back to the
  // colour price, 200.
  EXPECT_FALSE(settingsToJSON(s).contains("grayPricePerPageCents"));
  EXPECT_FALSE(hasGrayPrice(s));
  EXPECT_EQ(grayPriceOf(s), 200);
  s.GrayPricePerPageCents = 200;  // equal: still one price
  EXPECT_FALSE(hasGrayPrice(s));
  s.GrayPricePerPageCents = 0;  // free black and white is a price
  EXPECT_TRUE(hasGrayPrice(s));
  EXPECT_EQ(grayPriceOf(s), 0);
  // Both finds agree only if the gray key directly follows pricePerPageCents in compact output,
  // which pins the key order.
  EXPECT_EQ(
      dumpJSON(settingsToJSON(s)).find(R"("pricePerPageCents":200,"grayPricePerPageCents":0,)"),
      dumpJSON(settingsToJSON(s)).find(R"("pricePerPageCents")"));
  Settings back;
  // Reading the JSON back through settingsFields must restore every field, the 0 gray price
  // included.
  ASSERT_TRUE(settingsFields(&back).apply(settingsToJSON(s)));
  EXPECT_EQ(back, s);
}

TEST(SettingsTest, BadFieldGetsTheDefaultNotItsFormerValue) {
  Settings in;
  in.MaxCopies = 7;
  in.MaxItems = 0;
  // Sanitizing is per field: MaxCopies 7 is valid and kept, while the invalid MaxItems 0 gets the
  // default 20.
  Settings out = sanitizeSettings(in);
  EXPECT_EQ(out.MaxCopies, 7);
  EXPECT_EQ(out.MaxItems, 20);
}

}  // namespace
}  // namespace tamsel
