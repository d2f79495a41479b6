// The phone's pages (the upload page and the expired-link page), built into the service from
// the same files the kiosk serves on the shop network.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tamsel::server {

// Returns the bytes of the embedded file at `path` ("upload.html", "expired.html"), or
// nullopt when no such file was embedded.
std::optional<std::string_view> findEmbeddedFile(std::string_view path);

// Returns how many files were embedded.
std::size_t embeddedFileCount();

}  // namespace tamsel::server
