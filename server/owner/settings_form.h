// The form of a kiosk's settings on the dashboard: the fields the kiosk takes from the
// service, with the same bounds it applies, read from a posted form and drawn as HTML.
#pragma once

#include <string>

#include "json_codec.h"

namespace tamsel::server {

struct SettingsForm {
  OrderedJson values = OrderedJson::object();  // every field, as the kiosk takes it
  std::string error;                           // the first field out of bounds; "" when none
};

// Reads the settings from the urlencoded `form`, checking each against its bounds; an empty
// black-and-white price is null (one price).
SettingsForm readSettingsForm(const std::string& form);

// Returns the settings of `wanted` whose values differ from `shown`.
OrderedJson changedSettings(const OrderedJson& wanted, const OrderedJson& shown);

// Returns the form posting to `action` with the values of `shown` (the kiosk's settings).
std::string settingsFormHtml(const std::string& action, const std::string& csrf,
                             const OrderedJson& shown);

}  // namespace tamsel::server
