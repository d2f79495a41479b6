#include "kiosk_state.h"

#include "api_json.h"
#include "payments.h"

namespace tamsel {

http::Response apiState(App& app) {
  State s = app.store.Read();
  // A map answer (keys in ascending order) holding the settings record in its field order.
  OrderedJson out = OrderedJson::object();
  out["pinSet"] = !s.PinHash.empty();
  out["pixReady"] = pixReady(app);
  out["printerReady"] = app.printer.ready();
  out["settings"] = settingsToJSON(s.Settings);
  out["version"] = std::string(kVersion);
  return writeJSON(200, out);
}

}  // namespace tamsel
