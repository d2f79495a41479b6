/*
 * Serves the kiosk's embedded web interface. serveUi sends "/" to servePage, which fills two
 * placeholders in the embedded index.html. A path ending in "/index.html" is redirected to its
 * folder. Any other path is looked up among the embedded files and typed by extension through
 * kTypes, sniffing its first 512 bytes when the extension is not listed.
 */
#include "static_files.h"

#include <utility>

#include "accepted_files.h"
#include "embedded_files.h"
#include "http_content.h"

namespace tamsel {
namespace {

// Module scripts run only when served with a script type, whatever the OS would say.
const std::pair<const char*, const char*> kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".pdf", "application/pdf"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".pfb", "application/x-font-type1"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
};

// Only the first occurrence of each placeholder is replaced; a missing index.html gives an empty
// page.
http::Response servePage(const App& app) {
  std::string_view page = findEmbeddedFile("index.html").value_or("");
  std::string html(page);
  size_t at = html.find("{{KEY}}");
  // 7 is the length of "{{KEY}}".
  if (at != std::string::npos) html.replace(at, 7, app.key);
  // The documents picker offers exactly the kinds the kiosk converts or takes as PDFs.
  at = html.find("{{DOCUMENT_TYPES}}");
  // 18 is the length of "{{DOCUMENT_TYPES}}"; the list is escaped because it lands inside HTML.
  if (at != std::string::npos) html.replace(at, 18, http::escapeHtml(documentPickerTypes()));
  http::Response res;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.body = std::move(html);
  return res;
}

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// A dot before the last slash is not an extension, so "/a.b/file" gives "". The extension keeps
// its dot and is lowercased in ASCII, so ".PNG" matches ".png".
std::string contentTypeByExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "";
}

http::Response serveUi(const App& app, const http::Request& req) {
  if (req.path == "/") return servePage(app);
  // "/docs/index.html" with query "x=1" redirects to "/docs/?x=1"; the folder keeps its trailing
  // slash.
  if (endsWith(req.path, "/index.html")) {
    std::string folder =
        req.path.substr(0, req.path.size() - std::string_view("index.html").size());
    return http::redirect(http::escapePath(folder) +
                          (req.rawQuery.empty() ? "" : "?" + req.rawQuery));
  }
  // Embedded names have no leading slash, so "/app.js" looks up "app.js".
  std::optional<std::string_view> file = findEmbeddedFile(req.path.substr(1));
  if (!file) return http::plainText(404, "404 page not found");
  std::string type = contentTypeByExtension(req.path);
  if (type.empty()) type = http::sniffContentType(file->substr(0, 512));
  return http::serveBytes(req, *file, type, std::nullopt);
}

}  // namespace tamsel
