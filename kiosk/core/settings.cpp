/*
 * Brings the kiosk settings within their bounds, compares them, and maps them to and from JSON.
 * sanitizeSettings rebuilds every field through two small helpers that fall back to a default
 * rather than clamping. settingsFields only binds keys to fields, so decoded values can be out of
 * range; OpenStore runs sanitizeSettings right after decoding.
 */
#include "settings.h"

#include <algorithm>
#include <initializer_list>

#include "utf8.h"

namespace tamsel {
namespace {

// Returns v only when it equals one of the allowed values, else def: 45 against {30, 60, 90, 120,
// 300} gives 90.
std::int64_t oneOf(std::int64_t v, std::initializer_list<std::int64_t> allowed, std::int64_t def) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end() ? v : def;
}

// Inclusive bounds, out-of-range values get the default rather than the nearest bound: within(51,
// 1, 50, 10) gives 10, within(50, 1, 50, 10) gives 50.
std::int64_t within(std::int64_t v, std::int64_t lo, std::int64_t hi, std::int64_t def) {
  return v >= lo && v <= hi ? v : def;
}

}  // namespace

// Compares every field; a field added to Settings but not here would let two different settings
// compare equal.
bool Settings::operator==(const Settings& o) const {
  return KioskName == o.KioskName && IdleTimeoutSeconds == o.IdleTimeoutSeconds &&
         MaxCopies == o.MaxCopies && MaxItems == o.MaxItems &&
         PricePerPageCents == o.PricePerPageCents && PayerEmail == o.PayerEmail &&
         PaymentTimeoutSeconds == o.PaymentTimeoutSeconds && WifiName == o.WifiName &&
         WifiPassword == o.WifiPassword && GrayPricePerPageCents == o.GrayPricePerPageCents;
}

// A gray price of 20 with a colour price of 20 counts as one price, as does any negative value
// such as kOnePrice.
bool hasGrayPrice(const Settings& s) {
  return s.GrayPricePerPageCents >= 0 && s.GrayPricePerPageCents != s.PricePerPageCents;
}

std::int64_t grayPriceOf(const Settings& s) {
  return hasGrayPrice(s) ? s.GrayPricePerPageCents : s.PricePerPageCents;
}

Settings sanitizeSettings(const Settings& in) {
  Settings out;
  out.KioskName = utf8::cut(utf8::trimSpace(in.KioskName), 40);
  // A name that is empty after trimming, or only spaces, gets the default name.
  if (out.KioskName.empty()) out.KioskName = kDefaultKioskName;
  out.IdleTimeoutSeconds = oneOf(in.IdleTimeoutSeconds, {30, 60, 90, 120, 300}, 90);
  out.MaxCopies = within(in.MaxCopies, 1, 50, 10);
  out.MaxItems = within(in.MaxItems, 1, 50, 20);
  // A price above 5000 or below 0 becomes 0, not 5000.
  out.PricePerPageCents = within(in.PricePerPageCents, 0, 5000, 0);
  out.PayerEmail = utf8::cut(utf8::trimSpace(in.PayerEmail), 254);
  out.PaymentTimeoutSeconds = oneOf(in.PaymentTimeoutSeconds, {120, 180, 300, 600}, 300);
  // The Wi-Fi name and password are cut but not trimmed, so leading and trailing spaces survive.
  out.WifiName = utf8::cut(in.WifiName, 32);
  out.WifiPassword = utf8::cut(in.WifiPassword, 63);
  // kOnePrice (-1) is itself outside 0 to 5000 and so maps back to kOnePrice.
  out.GrayPricePerPageCents = within(in.GrayPricePerPageCents, 0, 5000, kOnePrice);
  return out;
}

OrderedJson settingsToJSON(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  j["kioskName"] = s.KioskName;
  j["idleTimeoutSeconds"] = s.IdleTimeoutSeconds;
  j["maxCopies"] = s.MaxCopies;
  j["maxItems"] = s.MaxItems;
  j["pricePerPageCents"] = s.PricePerPageCents;
  // A one-price shop writes no gray key; decoding such JSON leaves the field at its default
  // kOnePrice.
  if (s.GrayPricePerPageCents != kOnePrice) j["grayPricePerPageCents"] = s.GrayPricePerPageCents;
  j["payerEmail"] = s.PayerEmail;
  j["paymentTimeoutSeconds"] = s.PaymentTimeoutSeconds;
  j["wifiName"] = s.WifiName;
  j["wifiPassword"] = s.WifiPassword;
  return j;
}

// The returned list holds pointers into *s, so s must stay alive until the list is applied.
JsonFields settingsFields(Settings* s) {
  JsonFields f;
  f.text("kioskName", &s->KioskName)
      .integer("idleTimeoutSeconds", &s->IdleTimeoutSeconds)
      .integer("maxCopies", &s->MaxCopies)
      .integer("maxItems", &s->MaxItems)
      .integer("pricePerPageCents", &s->PricePerPageCents)
      .integer("grayPricePerPageCents", &s->GrayPricePerPageCents)
      .text("payerEmail", &s->PayerEmail)
      .integer("paymentTimeoutSeconds", &s->PaymentTimeoutSeconds)
      .text("wifiName", &s->WifiName)
      .text("wifiPassword", &s->WifiPassword);
  return f;
}

}  // namespace tamsel
