// Routes of the visit's items: list, remove, reset, add from the kiosk computer, serve.
#pragma once

#include "app.h"
#include "http_types.h"
#include "json_codec.h"

namespace tamsel {

// Returns the visit's items as [{"id", "name", "kind"}, ...] in arrival order; a document
// being converted also has "converting": true.
OrderedJson listItemsJSON(App& app);

// "/api/items": {"items": [...]} as listItemsJSON gives them, with "failed": [{"id", "name",
// "error"}, ...] (the documents whose conversion failed) when there is any.
http::Response apiItems(App& app);

// "/api/items/remove": removes the item or failed document whose id the body names and
// deletes its file; always {"ok": true}.
http::Response apiItemsRemove(App& app, http::Request& req);

// "/api/reset": closes the upload paths and clears the items; {"ok": true}.
http::Response apiReset(App& app);

// "/api/local/add": a file picked on the kiosk computer, received like a phone upload;
// 405 for any method but POST.
http::Response apiLocalAdd(App& app, http::Request& req);

// "/files/<id>?k=<key>": the stored file of an item (ranges, conditional requests), or 404
// for a wrong key, an unknown id or a vanished file.
http::Response serveItemFile(App& app, const http::Request& req);

}  // namespace tamsel
