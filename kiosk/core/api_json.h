// The only way handlers of the local API answer JSON and read JSON bodies.
#pragma once

#include "http_types.h"
#include "json_codec.h"

namespace tamsel {

// The most a JSON request body may take.
inline constexpr std::size_t kJsonBodyLimit = 65536;

// Returns a JSON answer with `status`: compact text and one newline, "no-store".
// Records keep their field order; maps (SortedJson) come with keys in ascending order.
http::Response writeJSON(int status, const OrderedJson& value);
http::Response writeJSON(int status, const SortedJson& value);

// Reads at most kJsonBodyLimit body bytes and fills `target` from the first JSON value in
// them. Returns false for an empty, malformed or too long body (nothing filled) and for a
// field of the wrong type (only that field left alone).
bool readJSON(http::Request& req, const JsonFields& target);

}  // namespace tamsel
