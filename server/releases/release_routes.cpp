/*
 * Serves release downloads: download checks the method and the id's form, asks releaseFileSize
 * whether the file is on offer and how long it is, opens its bytes from the file store and passes
 * both to http::serveOpenFile, which answers byte ranges.
 */
#include "release_routes.h"

#include <cstring>

#include "http_content.h"
#include "releases.h"
#include "service_http.h"

namespace tamsel::server {
namespace {

// File ids are randomB64(24): 32 URL-safe base64 characters.
bool isFileId(const std::string& id) {
  // An id of another length, or with '/', '.' or any character outside this alphabet, is answered
  // 404 before the database or the file store sees it.
  if (id.size() != 32) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

ReleaseRoutes::ReleaseRoutes(Database& db, FileStore& files) : db_(db), files_(files) {}

http::Response ReleaseRoutes::download(http::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    return errorAnswer(405, "Método não permitido.");
  }
  std::string id = req.path.substr(std::strlen(kReleasePathPrefix));
  if (!isFileId(id)) return errorAnswer(404, "Não encontrado.");
  std::string error;
  std::optional<std::int64_t> size = releaseFileSize(db_, id, &error);
  // The error is checked before the size, so a storage failure is reported as one and not as a
  // 404.
  if (!error.empty()) return storageFailure(error);
  if (!size) return errorAnswer(404, "Não encontrado.");
  std::shared_ptr<std::FILE> file = files_.open(id, &error);
  if (!file) return storageFailure(error);
  http::Response res = http::serveOpenFile(req, file, std::uint64_t(*size),
                                           "application/octet-stream", std::nullopt);
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace tamsel::server
