// Answers with stored content the way browsers expect: byte ranges, conditional requests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_types.h"

namespace tamsel::http {

// Returns the answer to `req` for `content`, of media type `contentType`, last changed at
// `modified` (nullopt: unknown). A single byte range gives 206 (416 when it lies past the
// end); If-Modified-Since not older than `modified` gives 304. Other requests get 200.
Response serveBytes(const Request& req, std::string_view content, const std::string& contentType,
                    std::optional<std::time_t> modified);

// Same for the file at `path`, opened here; nullopt when it cannot be opened. `contentType`
// "" means: sniff it from the first bytes of the file (see sniffContentType).
std::optional<Response> serveFile(const Request& req, const std::string& path,
                                  const std::string& contentType);

// Same for `file`, open for reading, seekable and `size` bytes long.
Response serveOpenFile(const Request& req, std::shared_ptr<std::FILE> file, std::uint64_t size,
                       const std::string& contentType, std::optional<std::time_t> modified);

// Returns the media type of `head`, the first bytes of a file, by its signature: PDF, JPEG,
// PNG, GIF, WebP, BMP; "text/plain; charset=utf-8" for text without control bytes;
// otherwise "application/octet-stream".
std::string sniffContentType(std::string_view head);

// Returns `t` as an HTTP date, e.g. "Tue, 15 Dec 2026 11:48:31 GMT".
std::string formatHttpDate(std::time_t t);

// Returns the instant of HTTP date `text` (IMF-fixdate), or nullopt when malformed.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace tamsel::http
