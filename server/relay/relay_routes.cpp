/*
 * Serves the relay's HTTP routes. The kiosk opens a session and then, using its bearer secret,
 * lists, downloads and deletes files or ends the session. A phone holding the session's link gets
 * the upload page and posts one file as the raw body. Every session request first passes through
 * enterCounted, which counts misses on the rate limiters. An upload is checked for length, kind,
 * disk space and quotas, recorded with beginFile before its first byte is written, then streamed
 * into a FileWriter and either marked complete with finishFile or undone with dropFile.
 * incomingBytes_ is shared by concurrent uploads so that spaceFor counts bytes still arriving.
 */
#include "relay_routes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

#include "accepted_files.h"
#include "office_upload.h"
#include "phone_pages.h"
#include "secrets.h"
#include "service_http.h"
#include "utf8.h"

namespace tamsel::server {
namespace {

constexpr char kSessionPrefix[] = "/api/relay/session/";
constexpr char kPhonePrefix[] = "/r/";
// Cap on the JSON body of an open request.
constexpr std::size_t kOpenBodyLimit = 65536;
constexpr std::size_t kKioskNameChars = 40;
constexpr std::size_t kSentNameChars = 120;
// One 256 KiB buffer per copy, used by both copyBody and copyFile.
constexpr std::size_t kCopyBuffer = 256 * 1024;

// Returns `raw` trimmed and cut to `limit` code points, invalid bytes and NUL replaced.
std::string cleanText(std::string_view raw, std::size_t limit) {
  // The text is decoded to code points so the limit counts characters, not bytes. For example, "
  // Café  " trims to "Café": 4 points, 5 bytes.
  std::u32string points = utf8::decode(utf8::trimSpace(raw));
  for (char32_t& c : points) {
    // NUL becomes U+FFFD, as invalid bytes already do.
    if (c == 0) c = 0xFFFD;
  }
  // The cut happens after decoding, so no multi-byte character is split.
  if (points.size() > limit) points.resize(limit);
  return utf8::encode(points);
}

std::string sentNameOf(std::string_view raw) {
  // A blank or all-space name falls back to "arquivo".
  std::string name = cleanText(raw, kSentNameChars);
  return name.empty() ? "arquivo" : name;
}

std::int64_t nowUs() {
  using namespace std::chrono;
  // Microseconds become a file's created_at, which list orders by. Session times use nowMs
  // instead.
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The answer the phone page reads: {"message", "ok"}.
http::Response uploadReply(int status, bool ok, const std::string& message) {
  OrderedJson body = OrderedJson::object();
  body["message"] = message;
  body["ok"] = ok;
  http::Response res;
  res.status = status;
  // The phone page reads this as JSON. The trailing newline is only cosmetic.
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.body = dumpJSON(body) + "\n";
  return res;
}

http::Response htmlPage(int status, std::string html) {
  http::Response res;
  res.status = status;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  // The link holds the session code: it must not travel on in a Referer.
  res.setHeader("Referrer-Policy", "no-referrer");
  res.setHeader("X-Frame-Options", "DENY");
  // Allows inline script and style, and lets the page fetch only its own origin.
  res.setHeader("Content-Security-Policy",
                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
                "frame-ancestors 'none'");
  res.body = std::move(html);
  return res;
}

http::Response uploadPage(const std::string& kioskName) {
  // A missing embedded file yields an empty page that still gets status 200.
  std::string page(findEmbeddedFile("upload.html").value_or(""));
  // The kiosk name is HTML-escaped before insertion into the page.
  std::string name = http::escapeHtml(kioskName);
  // The search resumes past the inserted name, so a name containing the marker is not expanded
  // again.
  for (std::size_t at = page.find("{{KIOSK}}"); at != std::string::npos;
       at = page.find("{{KIOSK}}", at + name.size())) {
    // 9 is the length of "{{KIOSK}}".
    page.replace(at, 9, name);
  }
  return htmlPage(200, std::move(page));
}

// Defaults to 404; phoneRequest passes 429 once a client runs out of attempts.
http::Response expiredPage(int status = 404) {
  return htmlPage(status, std::string(findEmbeddedFile("expired.html").value_or("")));
}

// Returns the bearer token of `req`, or "" when it sends none.
std::string bearerOf(const http::Request& req) {
  std::string value = req.header("Authorization").value_or("");
  constexpr std::string_view scheme = "Bearer ";
  // The scheme is matched case-insensitively and at least one character must follow it. "bearer
  // abc" gives "abc"; "Bearer " alone gives "".
  if (value.size() <= scheme.size() || !http::equalsIgnoreCase(value.substr(0, 7), scheme)) {
    return "";
  }
  return value.substr(scheme.size());
}

// Logs why a phone's file could not be stored and tells the phone.
http::Response refuseUnstored(const std::string& error) {
  // The error detail goes only to the log; the phone gets a generic text.
  logLine("{\"event\":\"relay_store_error\",\"error\":" + dumpJSON(SortedJson(error)) + "}");
  return uploadReply(500, false, "O quiosque não conseguiu guardar o arquivo.");
}

// Splits "<code><rest>" after `prefix`: the code runs to the next "/".
std::pair<std::string, std::string> splitCode(const std::string& path, std::string_view prefix) {
  // Assumes `path` starts with `prefix`. For example, "/api/relay/session/AB12/files" gives
  // {"AB12", "/files"} and "/r/AB12" gives {"AB12", ""}.
  std::string tail = path.substr(prefix.size());
  std::size_t slash = tail.find('/');
  if (slash == std::string::npos) return {tail, ""};
  return {tail.substr(0, slash), tail.substr(slash)};
}

// Both markers are negative, so they never collide with a byte count.
constexpr std::int64_t kBodyBroken = -1;
constexpr std::int64_t kStoreFailed = -2;

// Counts an upload's announced length as on its way for as long as it lives.
class Incoming {
 public:
  Incoming(std::atomic<std::int64_t>& total, std::int64_t bytes) : total_(total), bytes_(bytes) {
    // The count is added on construction and subtracted in the destructor, so every return path of
    // upload, refusals included, releases its share.
    total_ += bytes_;
  }
  ~Incoming() { total_ -= bytes_; }
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

 private:
  std::atomic<std::int64_t>& total_;
  std::int64_t bytes_;
};

// Copies the body into `writer`, at most one byte past the limit. Returns the bytes copied,
// kBodyBroken when the body broke off, or kStoreFailed when storing failed.
std::int64_t copyBody(http::Request& req, FileWriter& writer) {
  // Left uninitialised: a phone on a slow link fills only the first pages of it at a time,
  // and thousands of uploads at once must not each touch the whole buffer.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  std::uint64_t total = 0;
  // Reads at most one byte past the limit. When total equals the maximum, want is 1; if that byte
  // arrives, total exceeds the limit, the loop stops, and upload sees a count different from the
  // size.
  while (total <= kMaxRelayFileBytes) {
    std::size_t want =
        std::size_t(std::min<std::uint64_t>(kCopyBuffer, kMaxRelayFileBytes + 1 - total));
    std::optional<std::size_t> got = req.readBody(buf.get(), want);
    if (!got) return kBodyBroken;
    // A read of zero bytes means the body has ended.
    if (*got == 0) break;
    if (std::string error = writer.write(buf.get(), *got); !error.empty()) {
      logLine("{\"event\":\"relay_store_error\",\"error\":" + dumpJSON(SortedJson(error)) + "}");
      return kStoreFailed;
    }
    total += *got;
  }
  return std::int64_t(total);
}

// Copies the file at `path` into `writer`. Returns the bytes copied, or kStoreFailed.
std::int64_t copyFile(const std::filesystem::path& path, FileWriter& writer) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kStoreFailed;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  std::int64_t total = 0;
  while (in) {
    in.read(buf.get(), std::streamsize(kCopyBuffer));
    std::size_t got = std::size_t(in.gcount());
    // The final short read is written before the stream state ends the loop.
    if (got == 0) break;
    if (std::string error = writer.write(buf.get(), got); !error.empty()) {
      logLine("{\"event\":\"relay_store_error\",\"error\":" + dumpJSON(SortedJson(error)) + "}");
      return kStoreFailed;
    }
    total += std::int64_t(got);
  }
  // Reaching end of file sets failbit, which is expected; only badbit marks a read error.
  return in.bad() ? kStoreFailed : total;
}

}  // namespace

// codeFailures_ uses the same limits as failures_. enterCounted feeds it session codes rather than
// client addresses.
RelayRoutes::RelayRoutes(Database& db, FileStore& files, RelayOptions options)
    : sessions_(db, files, options.idleMs),
      files_(files),
      options_(std::move(options)),
      opens_(options_.opensPerWindow, options_.window),
      uploads_(options_.uploadsPerWindow, options_.window),
      failures_(options_.failuresPerWindow, options_.window),
      codeFailures_(options_.failuresPerWindow, options_.window) {}

http::Response RelayRoutes::openSession(http::Request& req) {
  if (req.method != "POST") return errorAnswer(405, "Método não permitido.");
  // The rate limit is checked before the body is read, so a refused client costs no parsing.
  if (!opens_.take(clientAddress(req, options_.trustProxy))) {
    return errorAnswer(429, "Muitas sessões abertas. Aguarde alguns minutos e tente de novo.");
  }
  JsonBody body = readJsonBody(req, kOpenBodyLimit);
  if (!body.value) return body.refusal;
  std::string kioskName;
  JsonFields().text("kioskName", &kioskName).apply(*body.value);
  kioskName = cleanText(kioskName, kKioskNameChars);
  // An absent or blank name (after cleaning) becomes "Quiosque".
  if (kioskName.empty()) kioskName = "Quiosque";
  NewSession session = sessions_.open(kioskName, nowMs());
  if (!session.error.empty()) return storageFailure(session.error);
  // The plain secret is returned only here; the database keeps just its hash. The url is publicURL
  // followed by "/r/" and the code.
  return jsonAnswer(200, {{"code", session.code},
                          {"secret", session.secret},
                          {"url", options_.publicURL + kPhonePrefix + session.code}});
}

std::optional<SessionLookup> RelayRoutes::enterCounted(const std::string& client,
                                                       const std::string& code,
                                                       const std::optional<std::string>& secret) {
  // The kiosk's right secret, or a phone's live code, proves the request: a neighbour on the
  // same address guessing codes must not stop the shop's own kiosk or its customers.
  ProofAttempt attempt(failures_, client, codeFailures_, secret ? code : "");
  SessionLookup found = sessions_.enter(code, secret, nowMs());
  // Storage errors and granted lookups pass through untouched. A miss (refused or not found) is
  // returned only when attempt.failed() is true; otherwise nullopt goes back, which callers answer
  // with 429.
  if (!found.error.empty() || found.access == Access::granted) return found;
  if (!attempt.failed()) return std::nullopt;
  return found;
}

http::Response RelayRoutes::sessionRequest(http::Request& req) {
  // The code is looked up before the method or suffix is checked, so any request under this prefix
  // counts as an attempt.
  auto [code, suffix] = splitCode(req.path, kSessionPrefix);
  std::optional<SessionLookup> found =
      enterCounted(clientAddress(req, options_.trustProxy), code, bearerOf(req));
  if (!found) {
    return errorAnswer(429, "Muitas tentativas. Aguarde alguns minutos e tente de novo.");
  }
  if (!found->error.empty()) return storageFailure(found->error);
  // refused means the code exists but the secret does not match. Anything else that is not granted
  // is a missing or expired session.
  if (found->access == Access::refused) return errorAnswer(401, "Não autorizado.");
  if (found->access != Access::granted) return errorAnswer(404, "Sessão encerrada.");
  // A DELETE on the bare session path ends the session along with its files.
  if (suffix.empty() && req.method == "DELETE") {
    std::string error = sessions_.end(code);
    if (!error.empty()) return storageFailure(error);
    return jsonAnswer(200, {{"ok", true}});
  }
  if (suffix == "/files" && req.method == "GET") return listFiles(code);
  if (suffix == "/file" && req.method == "GET") return download(code, req);
  if (suffix == "/file" && req.method == "DELETE") return deleteFile(code, req);
  return errorAnswer(404, "Não encontrado.");
}

http::Response RelayRoutes::listFiles(const std::string& code) {
  std::string error;
  std::optional<std::vector<RelayFile>> files = sessions_.list(code, &error);
  if (!files) return storageFailure(error);
  SortedJson list = SortedJson::array();
  for (const RelayFile& f : *files) {
    // pathname is the file's id, which the kiosk sends back as the p query parameter.
    list.push_back({{"pathname", f.pathname}, {"name", f.name}, {"size", f.size}});
  }
  return jsonAnswer(200, {{"files", list}});
}

http::Response RelayRoutes::download(const std::string& code, http::Request& req) {
  std::string error;
  // find returns only complete files of this code's session, so one session's code cannot reach
  // another session's file.
  std::optional<RelayFile> file = sessions_.find(code, req.query("p").value_or(""), &error);
  if (!error.empty()) return storageFailure(error);
  if (!file) return errorAnswer(404, "Arquivo não encontrado.");
  std::shared_ptr<std::FILE> bytes = files_.open(file->pathname, &error);
  if (!bytes) return storageFailure(error);
  http::Response res;
  res.setHeader("Content-Type", file->contentType);
  // The file is sent as an attachment with nosniff, so the browser does not display it inline.
  res.setHeader("Content-Disposition", "attachment");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Cache-Control", "no-store");
  // The body is served from offset 0 for the recorded size.
  res.body = http::FileSlice{bytes, 0, std::uint64_t(file->size)};
  return res;
}

http::Response RelayRoutes::deleteFile(const std::string& code, http::Request& req) {
  std::string error;
  bool removed = sessions_.remove(code, req.query("p").value_or(""), &error);
  if (!error.empty()) return storageFailure(error);
  if (!removed) return errorAnswer(404, "Arquivo não encontrado.");
  return jsonAnswer(200, {{"ok", true}});
}

http::Response RelayRoutes::phoneRequest(http::Request& req) {
  std::string client = clientAddress(req, options_.trustProxy);
  auto [code, suffix] = splitCode(req.path, kPhonePrefix);
  // A page request is GET on "/r/<code>" or "/r/<code>/". A send is POST on "/r/<code>/upload".
  bool page = req.method == "GET" && (suffix.empty() || suffix == "/");
  bool send = req.method == "POST" && suffix == "/upload";
  // Other routes count no attempt and skip the lookup. They still answer 429 once the client's
  // failures are exhausted.
  if (!page && !send) return failures_.exhausted(client) ? expiredPage(429) : expiredPage();
  // nullopt means no secret is checked, so a live code alone grants the phone access.
  std::optional<SessionLookup> found = enterCounted(client, code, std::nullopt);
  if (!found) return expiredPage(429);
  if (!found->error.empty()) return storageFailure(found->error);
  // A phone is not told whether the code never existed or has expired.
  if (found->access != Access::granted) {
    if (page) return expiredPage();
    return uploadReply(
        404, false,
        "Este link expirou. Na tela do quiosque, toque em \"Toque para imprimir\" e leia o QR "
        "Code de novo.");
  }
  if (page) return uploadPage(found->kioskName);
  // The upload limiter is consulted only after the session is found.
  if (!uploads_.take(client)) {
    return uploadReply(429, false,
                       "Muitos envios seguidos. Aguarde alguns minutos e tente de novo.");
  }
  return upload(code, req);
}

http::Response RelayRoutes::upload(const std::string& code, http::Request& req) {
  // An absent or zero length is refused before anything is read.
  if (!req.contentLength || *req.contentLength < 1) {
    return uploadReply(411, false, "Envio inválido. Tente de novo.");
  }
  if (*req.contentLength > kMaxRelayFileBytes) {
    return uploadReply(413, false, "Arquivo grande demais. O limite é 50 MB.");
  }
  // The kiosk's own rule for relay files, name first: a file it would refuse after download
  // is refused here, while the phone can still say so. The type stored is the kind's, never
  // the phone's word.
  std::string name = sentNameOf(req.query("name").value_or(""));
  // An office document's name keeps it an office document whatever type the phone claims.
  std::string kind = officeKindOf(name, "").empty()
                         ? relayKindOf(name, req.header("Content-Type").value_or(""))
                         : "office";
  bool office = kind == "office";
  if (kind != "pdf" && kind != "image" && !office) {
    return uploadReply(422, false, kRefusedKindText);
  }
  // Checked before receiving anything. This upload's own Incoming is not yet counted, so spaceFor
  // adds its length separately.
  if (!spaceFor(*req.contentLength)) return uploadReply(503, false, kRelayUnavailable);
  Incoming incoming(incomingBytes_, std::int64_t(*req.contentLength));
  // An office document becomes a PDF before it is stored: the phone hears the outcome, and
  // the kiosk receives the PDF under the document's own name.
  OfficeUpload converted;
  // Starts as the announced length; for office files it is replaced by the size of the converted
  // PDF.
  std::int64_t size = std::int64_t(*req.contentLength);
  if (office) {
    if (!converter_) {
      return uploadReply(503, false, convert::failureText(convert::Failure::unavailable));
    }
    std::string problem = converted.receive(*converter_, req, officeExtensionOf(name, ""),
                                            convertDir_, kMaxRelayFileBytes);
    // "body" means the phone's body broke off; any other problem is a storage error.
    if (problem == "body")
      return uploadReply(400, false, "O envio foi interrompido. Tente de novo.");
    if (!problem.empty()) return refuseUnstored(problem);
    const convert::Outcome& outcome = converted.outcome();
    logLine(dumpJSON(SortedJson{{"event", "relay_convert"},
                                {"failure", convert::failureName(outcome.failure)},
                                {"pages", outcome.pages},
                                {"detail", outcome.detail}}));
    if (outcome.failure != convert::Failure::none) {
      return uploadReply(failureStatus(outcome.failure), false,
                         convert::failureText(outcome.failure));
    }
    std::error_code error;
    // The stored size is the PDF's, not the phone's original.
    size = std::int64_t(std::filesystem::file_size(converted.pdf(), error));
    if (error) return refuseUnstored("read " + converted.pdf().string() + ": " + error.message());
  }
  // A random 16-character id becomes the store pathname. The content type comes from the kind,
  // never from the phone.
  RelayFile file{randomCode(16), name, office ? "application/pdf" : mediaTypeOfKind(name, kind),
                 size};
  // The file is recorded before any byte is stored. removeOrphans relies on this order to tell
  // lost files apart.
  BeginResult begun =
      sessions_.beginFile(code, file, clientAddress(req, options_.trustProxy), nowUs(),
                          options_.maxFiles, {options_.quotaBytes, options_.quotaPerClientBytes});
  if (!begun.error.empty()) return refuseUnstored(begun.error);
  if (begun.begun == Begun::full) {
    return uploadReply(422, false, "Limite de itens atingido no quiosque.");
  }
  if (begun.begun == Begun::gone) {
    return uploadReply(404, false, "O atendimento foi encerrado no quiosque.");
  }
  if (begun.begun == Begun::overQuota) return uploadReply(503, false, kRelayUnavailable);
  if (begun.begun == Begun::overClientQuota) {
    return uploadReply(429, false,
                       "Muitos envios seguidos. Aguarde alguns minutos e tente de novo.");
  }
  std::string error;
  std::unique_ptr<FileWriter> writer = files_.create(file.pathname, &error);
  if (!writer) {
    sessions_.dropFile(file.pathname);
    return refuseUnstored(error);
  }
  std::int64_t written = office ? copyFile(converted.pdf(), *writer) : copyBody(req, *writer);
  // finish runs only after a successful copy. A failed copy leaves `finished` empty and is handled
  // by the checks below.
  std::string finished = written >= 0 ? writer->finish() : "";
  writer.reset();
  if (written == kStoreFailed || !finished.empty()) {
    sessions_.dropFile(file.pathname);
    if (!finished.empty())
      logLine("{\"event\":\"relay_store_error\",\"error\":" + dumpJSON(SortedJson(finished)) + "}");
    return uploadReply(503, false, kRelayUnavailable);
  }
  // kBodyBroken, or a count that differs from the size (e.g. 1000 announced, 600 received), is
  // reported as interrupted.
  if (written < 0 || written != size) {
    sessions_.dropFile(file.pathname);
    return uploadReply(400, false, "O envio foi interrompido. Tente de novo.");
  }
  // false with an empty error means the row was gone, which happens when the session was ended
  // during the upload.
  if (!sessions_.finishFile(file.pathname, written, &error)) {
    sessions_.dropFile(file.pathname);
    if (!error.empty()) return storageFailure(error);
    return uploadReply(404, false, "O atendimento foi encerrado no quiosque.");
  }
  return uploadReply(200, true, "Enviado");
}

void RelayRoutes::useConverter(convert::OfficeConverter* converter, std::filesystem::path workDir) {
  // A null converter makes office uploads answer 503.
  converter_ = converter;
  convertDir_ = std::move(workDir);
}

bool RelayRoutes::spaceFor(std::uint64_t bytes) {
  std::optional<std::uint64_t> free = files_.freeBytes();
  if (!free) return true;  // kept in the database: the quotas alone bound it
  // Free space is capped at INT64_MAX/2 so the signed subtraction cannot overflow. Example: 10 GiB
  // free, 1 GiB incoming and 100 MiB asked leaves about 8.9 GiB, above a 2 GiB reserve, so the
  // answer is true.
  std::int64_t left = std::int64_t(std::min<std::uint64_t>(*free, INT64_MAX / 2)) -
                      incomingBytes_.load() - std::int64_t(bytes);
  return left >= options_.freeSpaceReserveBytes;
}

std::optional<RelayUsage> RelayRoutes::usage(std::string* error) {
  return sessions_.usage(error);
}

std::string RelayRoutes::checkWritable() {
  if (std::string error = files_.probeWrite(); !error.empty()) return error;
  // Asks for room for a file of the largest accepted size.
  if (!spaceFor(kMaxRelayFileBytes)) return "relay folder at its free-space reserve";
  return "";
}

std::int64_t RelayRoutes::sweep() {
  std::string error;
  std::int64_t ended = sessions_.sweep(nowMs(), &error);
  // A negative count means sessions_.sweep set `error`.
  if (ended < 0) {
    logLine("{\"event\":\"relay_sweep_error\",\"error\":" + dumpJSON(SortedJson(error)) + "}");
  }
  return ended;
}

}  // namespace tamsel::server
