// The local phone upload server: a small HTTP server on the shop network, open for one visit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "http_server.h"

namespace tamsel {

// One opening of the local upload server. Every opening has its own port and token, so a
// link stops working as soon as the upload is closed or opened again.
struct PhoneUpload {
  App* app = nullptr;
  std::string token;  // 10 characters; the secret part of the link
  std::string URL;    // "http://" address ":" port "/u/" token
  std::unique_ptr<http::Server> server;
};

struct OpenLocalUploadResult {
  std::shared_ptr<PhoneUpload> upload;  // set on success
  std::string error;                    // on failure: the message for the screen
};

// Returns the kiosk's IPv4 address on the shop network in dotted form, or "" when it has
// none: TAMSEL_LAN_IP when set (unchecked), else the private address of the outgoing
// interface, else the first private address of any interface.
std::string localIPv4();

// Returns true for addresses of the private ranges 10/8, 172.16/12 and 192.168/16.
bool isPrivateIPv4(const std::array<std::uint8_t, 4>& address);

// Closes any open local upload, then opens a new one listening on all interfaces.
OpenLocalUploadResult openLocalUpload(App& app);

// Closes the open local upload, if any: the listener and every connection at once, so an
// upload under way breaks off and leaves nothing behind.
void closeLocalUpload(App& app);

// One route of the phone upload server. `path` holds "{token}" where the opening's token goes.
struct PhoneRoute {
  std::string method;
  std::string path;
  http::Response (*answer)(PhoneUpload& upload, http::Request& req);
};

// Returns the routes of the phone upload server; any other request gets the expired-link page.
const std::vector<PhoneRoute>& phoneUploadRoutes();

// Returns the answer of the upload server to `req` (the page, the upload, or the
// expired-link page).
http::Response handlePhoneUpload(PhoneUpload& upload, http::Request& req);

}  // namespace tamsel
