/*
 * Opens and closes the two ways in for the customer's files (the local upload server and the relay
 * session) and turns their results into JSON for the kiosk screen, each link with its QR code as
 * SVG. openUpload starts the relay opening on an async task, opens the local upload on the calling
 * thread, then joins the task. The Wi-Fi QR answer is built from the stored settings alone.
 */
#include "upload_session.h"

#include <future>

#include "api_json.h"
#include "qr.h"
#include "utf8.h"
#include "wifi_payload.h"

namespace tamsel {
namespace {

// Puts `link` and its QR code under `urlKey` and `svgKey`; a link no QR code can hold gets
// the encoder's message under `errorKey` instead of a code.
void addLink(SortedJson& out, const std::string& link, const char* urlKey, const char* svgKey,
             const char* errorKey) {
  out[urlKey] = link;
  QRResult qr = EncodeQR(link);
  // A link too long for any QR code keeps its URL key, gains the error key and has no SVG key.
  if (qr.code) {
    out[svgKey] = qr.code->SVG();
  } else {
    out[errorKey] = qr.error;
  }
}

}  // namespace

OpenUploadResult openUpload(App& app) {
  // The lambda holds app by reference; relay.get() below waits for the task, so the reference
  // never outlives this call.
  std::future<OpenRelayResult> relay =
      std::async(std::launch::async, [&app] { return openRelay(app); });
  OpenLocalUploadResult local = openLocalUpload(app);
  OpenRelayResult remote = relay.get();
  return {local.upload, local.error, remote.relay, remote.error};
}

void closeUpload(App& app) {
  closeLocalUpload(app);
  closeRelay(app);
}

http::Response apiUploadOpen(App& app) {
  OpenUploadResult opened = openUpload(app);
  SortedJson out = SortedJson::object();
  if (opened.local) {
    addLink(out, opened.local->URL, "url", "svg", "localError");
  } else {
    out["localError"] = opened.localError;
  }
  if (opened.relay) {
    addLink(out, opened.relay->URL, "relayUrl", "relaySvg", "relayError");
  } else {
    out["relayError"] = opened.relayError;
  }
  // Only both ways failing adds this message, and even then the status stays 200 with each way's
  // own error alongside.
  if (!opened.local && !opened.relay) {
    out["error"] =
        "Não foi possível receber arquivos do celular: este aparelho está sem Wi-Fi e sem "
        "internet.";
  }
  return writeJSON(200, out);
}

http::Response apiUploadClose(App& app) {
  closeUpload(app);
  return writeJSON(200, SortedJson{{"ok", true}});
}

http::Response apiWifiQr(App& app) {
  Settings s = app.store.Read().Settings;
  // A name of spaces only counts as no network, but a name that passes is sent untrimmed.
  if (utf8::trimSpace(s.WifiName).empty()) return writeJSON(200, SortedJson::object());
  SortedJson out = SortedJson::object();
  out["name"] = s.WifiName;
  out["password"] = s.WifiPassword;
  QRResult qr = EncodeQR(wifiPayload(s.WifiName, s.WifiPassword));
  // Unlike addLink, a payload no QR code can hold just omits "svg" with no error key.
  if (qr.code) out["svg"] = qr.code->SVG();
  return writeJSON(200, out);
}

}  // namespace tamsel
