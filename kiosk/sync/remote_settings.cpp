/*
 * Merges the dashboard's settings object into a copy of the kiosk's Settings, one key at a time.
 * Each small take helper looks up one key and checks its type and bounds. It writes the
 * destination only when the value passes, so a bad or missing key leaves the current value.
 * wholeNumberOf accepts integer JSON numbers and doubles with no fraction, and the range and list
 * checks are built on it.
 */
#include "remote_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>

#include "utf8.h"

namespace tamsel {
namespace {

constexpr std::size_t kKioskNameLimit = 40;
constexpr std::size_t kPayerEmailLimit = 254;
constexpr std::size_t kWifiNameLimit = 32;
constexpr std::size_t kWifiPasswordLimit = 63;

// Returns a pointer into `config`, valid only while `config` lives; nullptr when the key is
// absent.
const OrderedJson* lookUp(const OrderedJson& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

std::optional<std::string> textOf(const OrderedJson& config, const char* key) {
  const OrderedJson* v = lookUp(config, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Returns the value of a JSON number that is an exact integer within int64; a text that
// looks like a number is not one. The dashboard may send 150.0 for 150.
std::optional<std::int64_t> wholeNumberOf(const OrderedJson& config, const char* key) {
  const OrderedJson* v = lookUp(config, key);
  if (!v || !v->is_number()) return std::nullopt;
  // Unsigned values above INT64_MAX, such as 2^63, give nullopt rather than wrapping to a negative
  // number.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  double d = v->get<double>();
  // The 9.0e18 bound keeps the cast below int64's maximum of about 9.22e18. For example, 150.0
  // passes and gives 150; 150.5 fails the trunc test; NaN and infinity fail isfinite.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.0e18) return std::nullopt;
  return std::int64_t(d);
}

void takeWithin(const OrderedJson& config, const char* key, std::int64_t lo, std::int64_t hi,
                std::int64_t* dest) {
  std::optional<std::int64_t> v = wholeNumberOf(config, key);
  if (v && *v >= lo && *v <= hi) *dest = *v;
}

void takeOneOf(const OrderedJson& config, const char* key,
               std::initializer_list<std::int64_t> allowed, std::int64_t* dest) {
  std::optional<std::int64_t> v = wholeNumberOf(config, key);
  if (v && std::find(allowed.begin(), allowed.end(), *v) != allowed.end()) *dest = *v;
}

void takeKioskName(const OrderedJson& config, std::string* dest) {
  std::optional<std::string> v = textOf(config, "kioskName");
  if (!v) return;
  std::string trimmed = utf8::trimSpace(*v);
  // A name made only of spaces is ignored; any other name is trimmed, then cut to kKioskNameLimit
  // by utf8::cut.
  if (!trimmed.empty()) *dest = utf8::cut(trimmed, kKioskNameLimit);
}

void takePayerEmail(const OrderedJson& config, std::string* dest) {
  std::optional<std::string> v = textOf(config, "payerEmail");
  // The empty text is how the shop turns PIX off from the dashboard.
  if (v && (v->empty() || v->find('@') != std::string::npos)) {
    *dest = utf8::cut(*v, kPayerEmailLimit);
  }
}

void takeCutText(const OrderedJson& config, const char* key, std::size_t limit, std::string* dest) {
  std::optional<std::string> v = textOf(config, key);
  if (v) *dest = utf8::cut(*v, limit);
}

// The black-and-white price: a whole number within the colour price's bounds sets it, null
// makes the shop's price one again; anything else leaves it.
void takeGrayPrice(const OrderedJson& config, std::int64_t* dest) {
  const OrderedJson* v = lookUp(config, "grayPricePerPageCents");
  // Null is checked before takeWithin, because wholeNumberOf rejects null and would leave the old
  // price in place.
  if (v && v->is_null()) {
    *dest = kOnePrice;
    return;
  }
  takeWithin(config, "grayPricePerPageCents", 0, 5000, dest);
}

}  // namespace

Settings applyRemote(const OrderedJson& config, const Settings& current) {
  Settings out = current;
  if (!config.is_object()) return out;
  takeKioskName(config, &out.KioskName);
  takeWithin(config, "pricePerPageCents", 0, 5000, &out.PricePerPageCents);
  takeGrayPrice(config, &out.GrayPricePerPageCents);
  takeWithin(config, "maxCopies", 1, 50, &out.MaxCopies);
  takeWithin(config, "maxItems", 1, 50, &out.MaxItems);
  // Idle and payment times accept only the listed values; for example, 45 seconds leaves the
  // current idle time unchanged.
  takeOneOf(config, "idleTimeoutSeconds", {30, 60, 90, 120, 300}, &out.IdleTimeoutSeconds);
  takeOneOf(config, "paymentTimeoutSeconds", {120, 180, 300, 600}, &out.PaymentTimeoutSeconds);
  takePayerEmail(config, &out.PayerEmail);
  takeCutText(config, "wifiName", kWifiNameLimit, &out.WifiName);
  takeCutText(config, "wifiPassword", kWifiPasswordLimit, &out.WifiPassword);
  return out;
}

}  // namespace tamsel
