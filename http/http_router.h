// Dispatch of requests by path: exact paths, subtrees ("/files/") and the catch-all "/".
#pragma once

#include <string>
#include <vector>

#include "http_types.h"

namespace tamsel::http {

struct Route {
  std::string pattern;  // ends in "/": the whole subtree; otherwise: exactly this path
  Handler handler;
};

// Returns `path` cleaned: one leading "/", no empty, "." or ".." segments, a trailing "/"
// kept when `path` had one.
std::string cleanPath(const std::string& path);

class Router {
 public:
  // The table is fixed at construction; "/" should be in it to catch every other path.
  explicit Router(std::vector<Route> routes);

  // Answers `req`: 301 to the cleaned path when the path needs cleaning or names a subtree
  // without its trailing "/"; else the handler of the exact path or of the longest subtree
  // that holds it; 404 when nothing matches.
  Response dispatch(Request& req) const;

 private:
  const Route* match(const std::string& path) const;
  std::vector<Route> routes_;
};

}  // namespace tamsel::http
