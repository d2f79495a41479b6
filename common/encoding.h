// Byte-to-text encodings (RFC 4648).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// Returns `bytes` in standard base64 with "=" padding.
std::string base64Std(std::string_view bytes);

// Returns `bytes` in URL-safe base64 ("-", "_") without padding.
std::string base64Url(std::string_view bytes);

// Returns the bytes of standard padded base64 `text`, or nullopt when `text` is not exactly
// that form (wrong alphabet, missing or misplaced padding, non-zero trailing bits allowed).
std::optional<std::string> decodeBase64Std(std::string_view text);

// Returns `bytes` as lower-case hexadecimal.
std::string hexLower(std::string_view bytes);

}  // namespace tamsel
