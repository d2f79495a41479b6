// The staff routes behind the PIN: settings, token, terminal, printer, autostart, sync, quit.
#pragma once

#include "app.h"
#include "http_types.h"
#include "json_codec.h"

namespace tamsel {

// Returns the admin info: everything the staff panel shows, as one JSON object.
OrderedJson adminInfo(App& app);

// "/api/admin/info": the admin info.
http::Response apiAdminInfo(App& app);
// "/api/admin/settings": stores the normalised settings and starts a sync; 400 for a body
// that cannot be read.
http::Response apiAdminSettings(App& app, http::Request& req);
// "/api/admin/token": seals and stores the access token, or removes it when empty.
http::Response apiAdminToken(App& app, http::Request& req);
// "/api/admin/test-mp": names the Mercado Pago account the token belongs to.
http::Response apiAdminTestMp(App& app);
// "/api/admin/sync": runs one sync exchange, then answers the admin info.
http::Response apiAdminSync(App& app);
// "/api/admin/printer": makes the named printer the default one.
http::Response apiAdminPrinter(App& app, http::Request& req);
// "/api/admin/autostart": switches opening at sign-in on or off.
http::Response apiAdminAutostart(App& app, http::Request& req);
// "/api/admin/point/list": the card terminals of the account.
http::Response apiAdminPointList(App& app);
// "/api/admin/point/set": chooses the card terminal (an empty id switches cards off).
http::Response apiAdminPointSet(App& app, http::Request& req);
// "/api/admin/quit": answers, then ends the program 300 ms later.
http::Response apiAdminQuit(App& app);

}  // namespace tamsel
