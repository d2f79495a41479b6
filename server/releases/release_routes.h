// The download of a release file by its unguessable name, with byte ranges so that a cut
// download resumes where it stopped.
#pragma once

#include "database.h"
#include "file_store.h"
#include "http_types.h"

namespace tamsel::server {

// Where a release's download lives; the file id follows.
inline constexpr char kReleasePathPrefix[] = "/api/kiosk/release/";

class ReleaseRoutes {
 public:
  // Serves the files of `files` for the releases in `db`.
  ReleaseRoutes(Database& db, FileStore& files);

  // GET or HEAD /api/kiosk/release/<file id>: the whole file (200), a single byte range
  // (206, Content-Range) or 416 past its end; 404 for an unknown name or a stopped release.
  http::Response download(http::Request& req);

 private:
  Database& db_;
  FileStore& files_;
};

}  // namespace tamsel::server
