// Settings that the shop changed on the vendor's dashboard, merged into the kiosk's own.
#pragma once

#include "json_codec.h"
#include "settings.h"

namespace tamsel {

// Returns `current` with each key of the dashboard's `config` object merged in when its value
// passes that key's check; a key that is missing, mistyped or out of bounds keeps the current
// value. Numbers must be whole (150 and 150.0, never 150.5 nor "150"); "grayPricePerPageCents"
// null gives the shop one price again. No side effects.
Settings applyRemote(const OrderedJson& config, const Settings& current);

}  // namespace tamsel
