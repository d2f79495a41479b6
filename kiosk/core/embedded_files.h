// The kiosk's web files, built into the executable.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tamsel {

// Returns the bytes of the embedded file at `path` (relative to the ui folder, "/" separated,
// no leading slash), or nullopt when no such file was embedded.
std::optional<std::string_view> findEmbeddedFile(std::string_view path);

// Returns how many files were embedded.
std::size_t embeddedFileCount();

}  // namespace tamsel
