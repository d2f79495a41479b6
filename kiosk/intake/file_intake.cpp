#include "file_intake.h"

#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "document_conversion.h"
#include "ids.h"
#include "json_codec.h"
#include "platform.h"
#include "utf8.h"

namespace tamsel {
namespace {

constexpr char kTokenAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
constexpr std::size_t kCopyBuffer = 256 * 1024;

// Copies the body into `file`. Returns the bytes written, or nullopt when the body broke off
// or the disk refused.
std::optional<std::uint64_t> copyBody(http::Request& req, std::FILE* file) {
  std::vector<char> buf(kCopyBuffer);
  std::uint64_t total = 0;
  while (total <= kMaxFileBytes) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(buf.size(), kMaxFileBytes + 1 - total));
    std::optional<std::size_t> got = req.readBody(buf.data(), want);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    if (std::fwrite(buf.data(), 1, *got, file) != *got) return std::nullopt;
    total += *got;
  }
  return total;
}

}  // namespace

std::string tokenFrom(std::string_view source) {
  std::string token;
  for (size_t i = 0; i < 10 && i < source.size(); ++i) {
    token += kTokenAlphabet[std::uint8_t(source[i]) % 32];
  }
  return token;
}

std::string randomToken() {
  return tokenFrom(randomB64(16));
}

std::string normaliseSentName(std::string_view raw) {
  std::string name = utf8::cut(utf8::trimSpace(raw), 120);
  return name.empty() ? "arquivo" : name;
}

std::string shownName(std::string_view sentName) {
  return std::string(sentName.substr(0, extensionDot(sentName)));
}

std::optional<ItemPlace> ItemPlace::hold(App& app, std::size_t limit, std::uint64_t bytes) {
  if (!app.holdItemPlace(limit, bytes)) return std::nullopt;
  return ItemPlace(app, bytes);
}

ItemPlace::ItemPlace(ItemPlace&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)), bytes_(other.bytes_) {}

ItemPlace::~ItemPlace() {
  if (app_) app_->releaseItemPlace(bytes_);
}

void ItemPlace::fill(Item item) {
  std::exchange(app_, nullptr)->fillItemPlace(std::move(item), bytes_);
}

bool ItemPlace::fillForRelay(const RelayUpload* session, Item item) {
  if (!app_->fillItemPlaceForRelay(session, std::move(item), bytes_)) return false;
  app_ = nullptr;
  return true;
}

bool diskHasRoomForHeldFiles(App& app) {
  std::optional<std::uint64_t> free = app.freeDiskBytes(app.jobsDir);
  if (!free) return true;  // the copy itself still fails on a full disk
  // Files under way count in full although part of them is on the disk already: the margin
  // errs on the safe side by at most what they have written.
  return *free >= app.heldItemBytes() + kDiskReserveBytes;
}

http::Response uploadReply(int status, bool ok, const std::string& message) {
  OrderedJson body = OrderedJson::object();
  body["message"] = message;
  body["ok"] = ok;
  http::Response res;
  res.status = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.body = dumpJSON(body) + "\n";
  return res;
}

namespace {

// Lists the stored office document as a PDF item being converted, converts it and answers
// with the outcome.
http::Response receiveDocument(App& app, ItemPlace& place, const std::string& token,
                               const std::string& sent, const std::string& extension,
                               const std::string& original,
                               const std::function<bool()>& stillOpen) {
  Item item{token, itemNameOf(sent), "pdf", convertedPathOf(original)};
  item.converting = true;
  place.fill(std::move(item));
  startConversion(app, token, original, extension);
  ConversionOutcome outcome =
      awaitConversion(app, token, [&stillOpen] { return !stillOpen || stillOpen(); });
  if (outcome.converted) return uploadReply(200, true, "Enviado");
  return uploadReply(422, false, outcome.error);
}

}  // namespace

http::Response receiveFile(App& app, http::Request& req, const std::function<bool()>& stillOpen) {
  if (!req.contentLength || *req.contentLength < 1) {
    return uploadReply(411, false, "Envio inválido. Tente de novo.");
  }
  if (*req.contentLength > kMaxFileBytes) {
    return uploadReply(413, false, "Arquivo grande demais. O limite é 50 MB.");
  }
  std::string sent = normaliseSentName(req.query("name").value_or(""));
  std::string contentType = req.header("Content-Type").value_or("");
  std::string kind = acceptedKindOf(sent, contentType);
  if (kind.empty()) return uploadReply(422, false, kRefusedKindText);
  // The place is held from here on, so that uploads under way at once never outnumber the
  // free places; it is given back on every way out but the last.
  std::size_t limit = std::size_t(app.store.Read().Settings.MaxItems);
  std::optional<ItemPlace> place = ItemPlace::hold(app, limit, *req.contentLength);
  if (!place) return uploadReply(422, false, "Limite de itens atingido no quiosque.");
  if (!diskHasRoomForHeldFiles(app)) {
    return uploadReply(500, false, "O quiosque não conseguiu guardar o arquivo.");
  }
  std::string token = randomToken();
  std::string path = (std::filesystem::path(app.jobsDir) / token).string();
  std::FILE* file = platform::createNewPrivateFile(path);
  if (!file) return uploadReply(500, false, "O quiosque não conseguiu guardar o arquivo.");
  std::optional<std::uint64_t> written = copyBody(req, file);
  bool closed = std::fclose(file) == 0;
  if (!written || !closed || *written != *req.contentLength) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return uploadReply(400, false, "O envio foi interrompido. Tente de novo.");
  }
  if (kind == "office") {
    return receiveDocument(app, *place, token, sent, officeExtensionOf(sent, contentType), path,
                           stillOpen);
  }
  place->fill({token, shownName(sent), kind, path});
  return uploadReply(200, true, "Enviado");
}

}  // namespace tamsel
