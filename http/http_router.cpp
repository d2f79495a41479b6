/*
 * Normalises request paths and dispatches them over a fixed route table. dispatch first redirects
 * any path that cleanPath changes, or a bare subtree name, and only then asks match. match returns
 * an exact route at once, or else the longest subtree prefix.
 */
#include "http_router.h"

namespace tamsel::http {

std::string cleanPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The `<=` bound processes the segment after the last slash, even when it is empty.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string segment = path.substr(i, slash - i);
    if (segment == "..") {
      // A ".." at the root is dropped, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!segment.empty() && segment != ".") {
      parts.push_back(segment);
    }
    i = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) return "/";
  // For example, "/a/./b/" becomes "/a/b/". A path that reduces to nothing returns "/" from the
  // line above.
  if (!path.empty() && path.back() == '/') out += "/";
  return out;
}

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

const Route* Router::match(const std::string& path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    bool subtree = !r.pattern.empty() && r.pattern.back() == '/';
    if (!subtree && r.pattern == path) return &r;
    // Longest prefix wins: for "/files/x", "/files/" beats "/".
    if (subtree && path.compare(0, r.pattern.size(), r.pattern) == 0 &&
        (!best || r.pattern.size() > best->pattern.size())) {
      best = &r;
    }
  }
  return best;
}

Response Router::dispatch(Request& req) const {
  std::string query = req.rawQuery.empty() ? "" : "?" + req.rawQuery;
  std::string clean = cleanPath(req.path);
  // Any difference redirects, for example "//a?x=1" to "/a?x=1".
  if (clean != req.path) return redirect(escapePath(clean) + query);
  // A subtree asked for without its slash ("/files") goes to the subtree itself.
  for (const Route& r : routes_) {
    // "/files" redirects to "/files/" unless a route for "/files" itself exists.
    if (r.pattern.size() > 1 && r.pattern.back() == '/' &&
        r.pattern.compare(0, r.pattern.size() - 1, req.path) == 0 &&
        r.pattern.size() - 1 == req.path.size()) {
      bool exact = false;
      for (const Route& e : routes_) exact = exact || e.pattern == req.path;
      if (!exact) return redirect(r.pattern + query);
    }
  }
  const Route* route = match(req.path);
  if (!route) return plainText(404, "404 page not found");
  return route->handler(req);
}

}  // namespace tamsel::http
