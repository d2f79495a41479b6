/*
 * Serves the staff panel's routes. Each handler reads its JSON body through readJSON, changes the
 * operating system, the Mercado Pago account or the stored State through app.store.Update, and
 * answers with writeJSON. Most successful calls end in infoAnswer, so the panel redraws from one
 * adminInfo object built from a store snapshot, the printer list and the sync error. Refusals come
 * back as status 200 with an "error" field, and only an unreadable settings body gets 400.
 */
#include "admin_console.h"

#include <thread>

#include "api_json.h"
#include "civil_time.h"
#include "cloud.h"
#include "mercado_pago.h"
#include "platform.h"
#include "point.h"
#include "store_codes.h"
#include "token.h"
#include "updater.h"
#include "utf8.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

// Status 200 with an "error" key: the panel reads the refusal from the body, not from the status.
http::Response error(const std::string& message) {
  return writeJSON(200, SortedJson{{"error", message}});
}

http::Response infoAnswer(App& app) {
  return writeJSON(200, adminInfo(app));
}

// "31/12/2025 18:05" in the computer's time zone; "" before the first sync.
std::string formatLastSync(std::int64_t ms) {
  // Zero or a negative value means no sync has been recorded, and milliseconds are cut to whole
  // seconds, so 1999 ms becomes 1 s.
  if (ms < 1) return "";
  std::tm t = platform::localTime(std::time_t(ms / 1000));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", t.tm_mday, t.tm_mon + 1,
                t.tm_year + 1900, t.tm_hour, t.tm_min);
  return buf;
}

// "{message} (31/12 18:05)"; "" when no print has failed.
std::string formatFailure(const PrintFailure& f) {
  if (f.message.empty()) return "";
  std::tm t = platform::localTime(std::time_t(f.atMs / 1000));
  char when[32];
  std::snprintf(when, sizeof when, " (%02d/%02d %02d:%02d)", t.tm_mday, t.tm_mon + 1, t.tm_hour,
                t.tm_min);
  return f.message + when;
}

std::string suffixOf(const std::string& token) {
  // Only the last 6 bytes are shown, and a token of 6 bytes or fewer gives "", so it is never
  // shown whole.
  return token.size() > 6 ? token.substr(token.size() - 6) : "";
}

// A settings record with every field zero or empty, so that fields a body lacks are
// normalised like any other value.
Settings zeroSettings() {
  Settings s;
  s.KioskName.clear();
  s.IdleTimeoutSeconds = s.MaxCopies = s.MaxItems = s.PricePerPageCents = 0;
  s.PaymentTimeoutSeconds = 0;
  return s;
}

std::string withoutWhitespace(const std::string& text) {
  // Decodes first so that removal works on code points and drops spaces anywhere in the text, not
  // only at the ends; e.g. "a b" gives "ab".
  std::u32string kept;
  for (char32_t c : utf8::decode(text)) {
    if (!utf8::isSpace(c)) kept += c;
  }
  return utf8::encode(kept);
}

}  // namespace

OrderedJson adminInfo(App& app) {
  State s = app.store.Read();
  platform::PrinterList printers = platform::listPrinters();
  std::string token = app.token();
  std::string syncError;
  {
    // syncError lives in App under app.mu, so it is copied while the lock is held and used after
    // the lock is released.
    std::lock_guard<std::mutex> lock(app.mu);
    syncError = app.syncError;
  }
  // A map answer: keys in ascending order, the settings record in its field order.
  OrderedJson info = OrderedJson::object();
  info["autostart"] = platform::autostartOn();
  info["dashboard"] = s.DashboardURL.empty() ? dashboardBase() : s.DashboardURL;
  info["dataDir"] = app.dir;
  info["lastSync"] = formatLastSync(s.LastSyncMs);
  info["pairingCode"] = pairingCode(s.SyncSecret);
  info["pending"] = s.Queue.size();
  info["platform"] = platform::platformName();
  info["pointTerminal"] = s.PointTerminal;
  info["printFailure"] = formatFailure(app.printer.lastFailure());
  // When listing failed, printerError carries the reason and printers is null; an empty list also
  // gives null.
  if (!printers.error.empty()) info["printerError"] = printers.error;
  info["printerState"] = printerStateWords(app.printer.status().condition);
  if (printers.error.empty() && !printers.printers.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& p : printers.printers) {
      list.push_back(
          OrderedJson{{"Name", p.Name}, {"Default", p.Default}, {"WorkOffline", p.WorkOffline}});
    }
    info["printers"] = std::move(list);
  } else {
    info["printers"] = nullptr;
  }
  info["settings"] = settingsToJSON(s.Settings);
  info["storeCode"] = storeCode(app.store.storeID());
  info["syncError"] = syncError;
  info["tokenSuffix"] = suffixOf(token);
  info["updateStatus"] = updateLine(app.dir);
  info["version"] = std::string(kVersion);
  return info;
}

http::Response apiAdminInfo(App& app) {
  return infoAnswer(app);
}

http::Response apiAdminSettings(App& app, http::Request& req) {
  Settings in = zeroSettings();
  // A body that cannot be read or does not fit the settings fields stores nothing and answers 400.
  if (!readJSON(req, settingsFields(&in))) {
    return writeJSON(400, SortedJson{{"error", "Dados inválidos."}});
  }
  Settings stored = sanitizeSettings(in);
  // The normalised copy is stored and echoed back, so the panel shows the values as kept, not as
  // sent, and the sync starts only after the store holds them.
  app.store.Update([&stored](State& s) { s.Settings = stored; });
  startSync(app);
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["settings"] = settingsToJSON(stored);
  return writeJSON(200, out);
}

http::Response apiAdminToken(App& app, http::Request& req) {
  std::string token;
  // The read's result is ignored: an unreadable body leaves token empty, which removes the stored
  // token below.
  readJSON(req, JsonFields().text("Token", &token));
  token = withoutWhitespace(token);
  // This runs after whitespace removal, so "Bearer abc123" has already become "Bearerabc123" and
  // loses its first 6 bytes, leaving "abc123".
  if (token.size() >= 6 && token.compare(0, 6, "Bearer") == 0) token.erase(0, 6);
  std::string sealed;
  if (!token.empty()) {
    SealedTokenResult r = sealToken(token);
    // On a sealing failure nothing is stored, so the previous sealed token stays.
    if (!r.error.empty()) {
      return error("Não foi possível guardar o token com segurança neste computador.");
    }
    sealed = r.sealed;
  }
  app.store.Update([&sealed](State& s) { s.SealedToken = sealed; });
  return writeJSON(200, SortedJson{{"ok", true}});
}

http::Response apiAdminTestMp(App& app) {
  std::string token = app.token();
  if (token.empty()) return error("Salve o token primeiro.");
  MpText name = mpAccountName(token);
  if (!name.ok()) return error(name.error);
  return writeJSON(200, SortedJson{{"message", "Conectado à conta " + name.value + "."}});
}

http::Response apiAdminSync(App& app) {
  Sync(app);
  return infoAnswer(app);
}

http::Response apiAdminPrinter(App& app, http::Request& req) {
  std::string name;
  readJSON(req, JsonFields().text("Name", &name));
  // The system default changes first, and the name is stored only when that succeeded, so
  // State.Printer never names a printer the system refused.
  std::string err = platform::setDefaultPrinter(name);
  if (!err.empty()) return error(err);
  app.store.Update([&name](State& s) { s.Printer = name; });
  return infoAnswer(app);
}

http::Response apiAdminAutostart(App& app, http::Request& req) {
  bool on = false;
  readJSON(req, JsonFields().boolean("On", &on));
  if (!platform::setAutostart(on).empty()) {
    return error("Não foi possível mudar a abertura automática.");
  }
  return infoAnswer(app);
}

http::Response apiAdminPointList(App& app) {
  PointTerminals list = pointTerminals(app.token());
  if (!list.ok()) return error(list.error);
  OrderedJson terminals = OrderedJson::array();
  for (const PointTerminal& t : list.terminals) {
    terminals.push_back(OrderedJson{{"id", t.ID}, {"operating_mode", t.OperatingMode}});
  }
  return writeJSON(200, OrderedJson{{"terminals", std::move(terminals)}});
}

http::Response apiAdminPointSet(App& app, http::Request& req) {
  std::string id;
  readJSON(req, JsonFields().text("ID", &id));
  id = utf8::trimSpace(id);
  // An empty id skips the account call and stores "", which switches card payments off.
  if (!id.empty()) {
    std::string err = pointSetPDV(app.token(), id);
    if (!err.empty()) return error(err);
  }
  app.store.Update([&id](State& s) { s.PointTerminal = id; });
  return infoAnswer(app);
}

http::Response apiAdminQuit(App& app) {
  // The answer is returned while the background task waits. app is captured by reference, so App
  // must outlive that task.
  app.runInBackground([&app] {
    // Long enough for the answer to reach the screen before the process goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app.quit();
  });
  return writeJSON(200, SortedJson{{"ok", true}});
}

}  // namespace tamsel
