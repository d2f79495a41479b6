#include "relay.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "document_conversion.h"
#include "file_intake.h"
#include "http_client.h"
#include "json_codec.h"
#include "log.h"
#include "platform.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

constexpr std::uint64_t kOpenAnswerLimit = 65536;
constexpr std::uint64_t kListAnswerLimit = 1048576;
// One byte past the file limit, so that a longer body shows as too long instead of fitting.
constexpr std::uint64_t kDownloadLimit = kMaxFileBytes + 1;

constexpr char kNoInternet[] =
    "Sem conexão com a internet. Confira a internet deste aparelho e tente de novo.";
constexpr char kOpenFailed[] = "Não foi possível abrir o recebimento de arquivos. Tente de novo.";
constexpr char kTooLarge[] = "Arquivo grande demais. O limite é 50 MB.";
constexpr char kItemLimit[] = "Limite de itens atingido no quiosque.";
constexpr char kNoConnection[] = "sem conexão";
constexpr char kCannotStore[] = "O quiosque não conseguiu guardar o arquivo.";
constexpr char kInterrupted[] = "O download foi interrompido.";
constexpr char kSessionClosed[] = "atendimento encerrado";

std::mutex timingMu;
RelayTiming nextTiming;  // guarded by timingMu

// One entry of the relay's file list.
struct RelayFile {
  std::string Pathname;  // the relay's name for the file; names it in later requests
  std::string Name;      // the name the phone gave
  std::int64_t Size = 0;
};

struct OpenAnswer {
  std::string code;
  std::string secret;
  std::string url;
  std::string error;
};

OpenAnswer decodeOpenAnswer(const std::string& body) {
  OpenAnswer answer;
  std::optional<OrderedJson> value = parseJSON(body, false);
  if (!value) return answer;
  JsonFields()
      .text("code", &answer.code)
      .text("secret", &answer.secret)
      .text("url", &answer.url)
      .text("error", &answer.error)
      .apply(*value);
  return answer;
}

std::vector<RelayFile> decodeFileList(const std::string& body) {
  std::vector<RelayFile> files;
  std::optional<OrderedJson> value = parseJSON(body, false);
  if (!value) return files;
  JsonFields()
      .custom("files",
              [&files](const OrderedJson& list) {
                if (!list.is_array()) return false;
                for (const OrderedJson& entry : list) {
                  if (!entry.is_object()) continue;
                  RelayFile file;
                  JsonFields()
                      .text("pathname", &file.Pathname)
                      .text("name", &file.Name)
                      .integer("size", &file.Size)
                      .apply(entry);
                  files.push_back(std::move(file));
                }
                return true;
              })
      .apply(*value);
  return files;
}

// Sends one request of an open session to base + "/api/relay/session/" + code + `suffix`,
// with the path name as query parameter "p" when given. The answer body goes to `into` when
// set; `maxBody` 0 leaves it unread.
http::ClientResponse sendToSession(const RelayUpload& relay, const std::string& method,
                                   const std::string& suffix,
                                   const std::optional<std::string>& pathName,
                                   std::uint64_t maxBody, std::FILE* into = nullptr) {
  http::ClientRequest req;
  req.method = method;
  req.url = relayBase() + "/api/relay/session/" + relay.code + suffix;
  if (pathName) req.url += "?p=" + http::formEncode(*pathName);
  req.headers = {{"Authorization", "Bearer " + relay.secret}};
  req.timeout = relay.timing.requestTimeout;
  req.maxBody = maxBody;
  req.bodyFile = into;
  return http::send(req);
}

void deleteStoredFile(const std::string& path) {
  std::error_code ignored;  // a file that stays is deleted at the next start
  std::filesystem::remove(path, ignored);
}

// Raises the stop signal and tells the relay on a task of its own. The task holds the record,
// never the App, so it may outlive everything else.
void endSession(const std::shared_ptr<RelayUpload>& relay) {
  relay->raiseStop();
  std::thread([relay] { sendToSession(*relay, "DELETE", "", std::nullopt, 0); }).detach();
}

// Checks a finished download that got an answer. Returns "" when the stored file holds the
// whole body, else the message.
std::string checkDownload(const http::ClientResponse& res, bool fileClosed) {
  if (res.status != 200) return "servidor respondeu " + std::to_string(res.status);
  if (!fileClosed || !res.bodyComplete || res.bodyBytes == 0 || res.bodyBytes > kMaxFileBytes) {
    return kInterrupted;
  }
  return "";
}

// Returns the message that refuses `file` by its name or listed size, or "".
std::string refuseByListing(const RelayFile& file, const std::string& sentName) {
  if (relayKindOf(sentName, "").empty()) return kRefusedKindText;
  if (file.Size > std::int64_t(kMaxFileBytes)) return kTooLarge;
  return "";
}

// Adds the downloaded file as an item in its place while `relay` is still the visit's open
// session. Returns "" or the message.
std::string addRelayItem(ItemPlace& place, RelayUpload& relay, const std::string& token,
                         const std::string& sentName, const http::ClientResponse& res,
                         const std::string& path) {
  // The answer's type may turn a file named as a picture into a PDF; the name alone has
  // already given a kind, so this never refuses.
  std::string contentType = http::findHeader(res.headers, "Content-Type").value_or("");
  std::string kind = relayKindOf(sentName, contentType);
  // A relay that converts sends a document as a PDF; one that does not sends it as it came,
  // and it is converted here like one from the shop Wi-Fi.
  bool convert = kind == "office";
  Item item{token, itemNameOf(sentName), convert ? "pdf" : kind,
            convert ? convertedPathOf(path) : path};
  item.converting = convert;
  // A reset may have ended the visit after the stop signal was tested: only the open session
  // adds items, so the file never lands among the next customer's.
  if (!place.fillForRelay(&relay, std::move(item))) return kSessionClosed;
  if (convert) {
    startConversion(*relay.app, token, path, officeExtensionOf(sentName, contentType));
  }
  return "";
}

// Applies the acceptance rules to one listed file and downloads it into the jobs folder.
// Returns "" when the item was added, the message otherwise, or nullopt when the download
// request got no answer. The stored file is created before the request because the body
// streams straight into it.
std::optional<std::string> receiveRelayFile(RelayUpload& relay, const RelayFile& file) {
  App& app = *relay.app;
  std::string sent = normaliseSentName(file.Name);
  if (std::string refusal = refuseByListing(file, sent); !refusal.empty()) return refusal;
  // The place is held for the whole download, as for a phone upload. The listed size is the
  // relay's word only: the file may bring anything up to the limit.
  std::size_t limit = std::size_t(app.store.Read().Settings.MaxItems);
  std::optional<ItemPlace> place = ItemPlace::hold(app, limit, kMaxFileBytes);
  if (!place) return kItemLimit;
  if (!diskHasRoomForHeldFiles(app)) return kCannotStore;
  std::string token = randomToken();
  std::string path = (std::filesystem::path(app.jobsDir) / token).string();
  std::FILE* out = platform::createNewPrivateFile(path);
  if (!out) return kCannotStore;
  http::ClientResponse res =
      sendToSession(relay, "GET", "/file", file.Pathname, kDownloadLimit, out);
  bool closed = std::fclose(out) == 0;
  if (!res.answered) {
    deleteStoredFile(path);
    return std::nullopt;
  }
  std::string message = checkDownload(res, closed);
  // The download is never cut short by a close: the file is dropped once it has arrived.
  if (message.empty() && relay.stopRaised()) message = kSessionClosed;
  if (message.empty()) message = addRelayItem(*place, relay, token, sent, res, path);
  if (!message.empty()) deleteStoredFile(path);
  return message;
}

// Handles one listed file that was not seen before. Returns "" when it became an item, else
// the message for the log.
std::string fetchFile(RelayUpload& relay, const RelayFile& file) {
  std::optional<std::string> message = receiveRelayFile(relay, file);
  if (!message) {
    relay.seen.erase(file.Pathname);  // no answer at all: the next list tries it again
    return kNoConnection;
  }
  // Added, refused or failed: the relay need not keep it, and `seen` keeps it from coming back.
  sendToSession(relay, "DELETE", "/file", file.Pathname, 0);
  return *message;
}

// Lists the session's files and fetches the new ones in the relay's order. Returns false when
// the relay has ended the session.
bool listAndFetch(RelayUpload& relay) {
  http::ClientResponse res = sendToSession(relay, "GET", "/files", std::nullopt, kListAnswerLimit);
  if (!res.answered) return true;
  if (res.status == 404) return false;
  for (const RelayFile& file : decodeFileList(res.body)) {
    if (relay.stopRaised()) return true;
    if (!relay.seen.insert(file.Pathname).second) continue;
    std::string message = fetchFile(relay, file);
    if (!message.empty()) {
      logLine("arquivo do celular recusado (" + withoutControls(file.Name) + "): " + message);
    }
  }
  return true;
}

// Returns the first tick after now: ticks that fell due while files arrived are dropped.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point tick,
                                               std::chrono::milliseconds period) {
  auto now = std::chrono::steady_clock::now();
  do tick += period;
  while (tick <= now);
  return tick;
}

void pollRelay(const std::shared_ptr<RelayUpload>& relay) {
  auto tick = std::chrono::steady_clock::now() + relay->timing.pollPeriod;
  while (!relay->waitForStop(tick) && listAndFetch(*relay)) {
    tick = nextTick(tick, relay->timing.pollPeriod);
  }
  relay->markPollerEnded();
}

}  // namespace

RelayTiming relayTiming() {
  std::lock_guard<std::mutex> lock(timingMu);
  return nextTiming;
}

void setRelayTiming(const RelayTiming& timing) {
  std::lock_guard<std::mutex> lock(timingMu);
  nextTiming = timing;
}

void RelayUpload::raiseStop() {
  std::call_once(once, [this] {
    std::lock_guard<std::mutex> lock(signalMu);
    stop = true;
    signalChanged.notify_all();
  });
}

bool RelayUpload::stopRaised() {
  std::lock_guard<std::mutex> lock(signalMu);
  return stop;
}

bool RelayUpload::waitForStop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(signalMu);
  return signalChanged.wait_until(lock, deadline, [this] { return stop; });
}

void RelayUpload::markPollerEnded() {
  std::lock_guard<std::mutex> lock(signalMu);
  pollerEnded = true;
  signalChanged.notify_all();
}

bool RelayUpload::waitForPollerEnd(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(signalMu);
  return signalChanged.wait_for(lock, limit, [this] { return pollerEnded; });
}

OpenRelayResult openRelay(App& app) {
  closeRelay(app);
  RelayTiming timing = relayTiming();
  OrderedJson body = OrderedJson::object();
  body["kioskName"] = app.store.Read().Settings.KioskName;
  http::ClientRequest req;
  req.method = "POST";
  req.url = relayBase() + "/api/relay/session";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = dumpJSON(body);
  req.timeout = timing.requestTimeout;
  req.maxBody = kOpenAnswerLimit;
  http::ClientResponse res = http::send(req);
  if (!res.answered) return {nullptr, kNoInternet};

  OpenAnswer answer = decodeOpenAnswer(res.body);
  if (res.status != 200 || answer.code.empty() || answer.secret.empty() || answer.url.empty()) {
    return {nullptr, answer.error.empty() ? std::string(kOpenFailed) : answer.error};
  }
  auto relay = std::make_shared<RelayUpload>();
  relay->app = &app;
  relay->code = std::move(answer.code);
  relay->secret = std::move(answer.secret);
  relay->URL = std::move(answer.url);
  relay->timing = timing;
  std::shared_ptr<RelayUpload> replaced;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    replaced = std::exchange(app.relay, relay);
  }
  // Only when two openings raced: the loser's session must not keep polling unseen.
  if (replaced) endSession(replaced);
  std::thread([relay] { pollRelay(relay); }).detach();
  return {relay, ""};
}

void closeRelay(App& app) {
  std::shared_ptr<RelayUpload> open;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    open.swap(app.relay);
  }
  if (open) endSession(open);
}

}  // namespace tamsel
