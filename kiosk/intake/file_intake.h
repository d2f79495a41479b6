// The rules every customer file passes, whichever way it arrives, and the receiver for a
// file sent as the raw body of an HTTP request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app.h"
#include "http_types.h"

namespace tamsel {

// The largest file accepted: 50 MB, inclusive.
inline constexpr std::uint64_t kMaxFileBytes = 52428800;

// Returns "pdf", "image", or "" for a refused file, from its name and content type
// ("" when unknown): PDF by media type or extension, images by media type or extension.
std::string kindOf(std::string_view name, std::string_view contentType);

// Returns a fresh 10-character token from "abcdefghijkmnpqrstuvwxyz23456789".
std::string randomToken();

// Returns the token for `source`, URL-safe base64 text of at least 10 characters: each of
// its first 10 characters picks the alphabet entry at its low five bits.
std::string tokenFrom(std::string_view source);

// Returns the sent name as kept: spaces trimmed, cut to 120 code points, "arquivo" if empty.
std::string normaliseSentName(std::string_view raw);

// Returns the name shown for a sent name: without its extension.
std::string shownName(std::string_view sentName);

// Returns the extension of `name` in lower case without its dot, or "" when it has none
// (no dot, or a "/" or "\" after the last dot).
std::string extensionOf(std::string_view name);

// Returns the JSON upload answer {"message", "ok"} with `status`.
http::Response uploadReply(int status, bool ok, const std::string& message);

// Receives one file from the raw body of `req` (name in the query "name", type in
// Content-Type), stores it in the jobs folder and adds the item. Returns the upload answer;
// a refused or broken upload leaves no file and no item behind.
http::Response receiveFile(App& app, http::Request& req);

}  // namespace tamsel
