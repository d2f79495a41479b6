// Opening and closing both ways in for the customer's files, and the shop Wi-Fi QR code.
#pragma once

#include <memory>
#include <string>

#include "app.h"
#include "http_types.h"
#include "local_upload.h"
#include "relay.h"

namespace tamsel {

struct OpenUploadResult {
  std::shared_ptr<PhoneUpload> local;  // the local upload server, or none
  std::string localError;              // why it did not open
  std::shared_ptr<RelayUpload> relay;  // the relay session, or none
  std::string relayError;              // why it did not open
};

// Opens the relay session on a task of its own while the local upload opens here; returns
// when both have finished (at most the relay client's time limit).
OpenUploadResult openUpload(App& app);

// Closes the local upload server, then the relay session.
void closeUpload(App& app);

// "/api/upload/open": the links that opened with their QR codes, and the errors.
http::Response apiUploadOpen(App& app);

// "/api/upload/close": closes both ways; {"ok": true}.
http::Response apiUploadClose(App& app);

// "/api/wifi-qr": {} without a network name, else {"name", "password", "svg"}.
http::Response apiWifiQr(App& app);

}  // namespace tamsel
