// The kiosk page and the other files of the embedded ui folder.
#pragma once

#include <string>

#include "app.h"
#include "http_types.h"

namespace tamsel {

// Answers every path that no other route takes: "/" is the kiosk page with the kiosk key and
// the documents picker's accepted types filled in (never cached); "/.../index.html" redirects to
// its folder; other paths are embedded files (byte ranges honoured) or 404 "404 page not found".
http::Response serveUi(const App& app, const http::Request& req);

// Returns the media type for the extension of `path`, or "" when it is not one we know.
std::string contentTypeByExtension(const std::string& path);

}  // namespace tamsel
